// Loads zkruntime.so like an application and reports what the library set
// up at load time. `log` writes one line at each level: debug, info and
// warning through the shared default logger, error through the library.
#include <cstdio>
#include <cstring>

#include <spdlog/spdlog.h>

#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/version.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "log") == 0) {
    SPDLOG_DEBUG("probe debug");
    SPDLOG_INFO("probe info");
    SPDLOG_WARN("probe warning");
    quenlark::statusCodeToString(static_cast<quenlark::StatusCode>(31));
    SPDLOG_CRITICAL("probe critical");
    return 0;
  }
  if (std::strcmp(argv[1], "api") == 0) {
    quenlark::ModelConfig config;
    config.setGlobal8CoreMode();
    std::printf("%s %s %d\n", quenlark::getZkRuntimeVersion().c_str(),
                quenlark::statusCodeToString(quenlark::StatusCode::Model_CacheNotFound).c_str(),
                config.getActivationSlots());
    return 0;
  }
  return 2;
}
