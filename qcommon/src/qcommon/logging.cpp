#include "qcommon/logging.h"

#include <spdlog/spdlog.h>

namespace qcommon {

// LogLevel's numbers are spdlog's, so these are plain casts.
void setLogLevel(quenlark::LogLevel level) {
  spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

quenlark::LogLevel getLogLevel() {
  return static_cast<quenlark::LogLevel>(spdlog::default_logger_raw()->level());
}

void setLogPattern(const std::string& pattern) {
  spdlog::set_pattern(pattern, spdlog::pattern_time_type::local);
}

}  // namespace qcommon
