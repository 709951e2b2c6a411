// A small tour of the runtime through its exported interface only. It grows
// with the runtime until it runs a model on the emulated card.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlark/accelerator.h"
#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/summary.h"
#include "quenlark/version.h"

using namespace quenlark;

namespace {

const char* toText(CoreMode mode) {
  switch (mode) {
    case CoreMode::Single: return "Single";
    case CoreMode::Multi: return "Multi";
    case CoreMode::Global: return "Global";
    case CoreMode::Global4: return "Global4";
    case CoreMode::Global8: return "Global8";
    case CoreMode::Auto: return "Auto";
    case CoreMode::Error: return "Error";
  }
  return "?";
}

void printConfig(const char* title, const ModelConfig& config) {
  std::printf("%-34s mode=%-7s policy=%s cores=%d slots=%d core_ids=[", title, toText(config.getCoreMode()),
              config.getCoreAllocationPolicy() == CoreAllocationPolicy::Auto ? "Auto" : "Manual",
              config.getNumCores(), config.getActivationSlots());
  for (const CoreId& id : config.getCoreIds())
    std::printf(" (%x,%x)", static_cast<unsigned>(id.cluster), static_cast<unsigned>(id.core));
  std::printf(" ] clusters=%zu\n", config.getClusters().size());
}

// The cards this machine has, and the one "auto" opens.
void printDevices() {
  std::printf("\nNPU devices:\n");
  const std::vector<std::string> devices = getAvailableDevices();
  if (devices.empty()) std::printf("  (none found)\n");
  for (const std::string& name : devices) {
    std::printf("  %s: device numbers [", name.c_str());
    for (int number : getAvailableDeviceNumbers(name)) std::printf(" %d", number);
    std::printf(" ]\n");
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Accelerator> acc = Accelerator::create(status);
  if (acc == nullptr) {
    std::printf("  no accelerator opened: %s\n", statusCodeToString(status).c_str());
    return;
  }
  std::printf("  opened %s, device number 0\n", acc->getDeviceName().c_str());
}

}  // namespace

// The whole tour; the emulated-card launcher calls it after putting its card
// in place.
int runDemo(int argc, char** argv) {
  std::printf("zkruntime %s (git %s)\n\n", getZkRuntimeVersion().c_str(), getZkRuntimeGitVersion().c_str());

  std::printf("Model configurations:\n");
  ModelConfig config;
  printConfig("default", config);
  config.setSingleCoreMode({{Cluster::Cluster1, Core::Core2}, {Cluster::Cluster0, Core::Core3}});
  printConfig("single-core on two cores", config);
  config.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  printConfig("multi-core on both clusters", config);
  config.setGlobal8CoreMode();
  printConfig("global-8", config);

  std::printf("\nStatus codes:\n");
  for (uint32_t code = 0; code <= 74; ++code) {
    if (code == 31) continue;  // unused value
    std::printf("  %2u %s\n", code, statusCodeToString(static_cast<StatusCode>(code)).c_str());
  }

  printDevices();

  // The model file written at build time by the project's own writer, or
  // the one named on the command line.
  const std::string modelPath = argc > 1 ? argv[1] : ZK_DEMO_MODEL_PATH;
  std::printf("\nModel summary of %s:\n", modelPath.c_str());
  const std::string summary = getModelSummary(modelPath);
  if (summary.empty()) {
    std::printf("  (no summary: the file could not be read)\n");
    return 1;
  }
  std::fputs(summary.c_str(), stdout);
  return 0;
}

#ifndef ZK_DEMO_CUSTOM_MAIN
int main(int argc, char** argv) { return runDemo(argc, argv); }
#endif
