#include "base/logger.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include "base/env_var.h"
#include "qcommon/logging.h"

namespace quenlark {

// The exported levels map onto the common library's by number: both carry
// the logging library's own.
static_assert(static_cast<int>(LogLevel::Debug) == static_cast<int>(qcommon::LogLevel::Debug) &&
                  static_cast<int>(LogLevel::Info) == static_cast<int>(qcommon::LogLevel::Info) &&
                  static_cast<int>(LogLevel::Warn) == static_cast<int>(qcommon::LogLevel::Warn) &&
                  static_cast<int>(LogLevel::Err) == static_cast<int>(qcommon::LogLevel::Err) &&
                  static_cast<int>(LogLevel::Fatal) == static_cast<int>(qcommon::LogLevel::Fatal) &&
                  static_cast<int>(LogLevel::Off) == static_cast<int>(qcommon::LogLevel::Off),
              "LogLevel and qcommon::LogLevel number their levels alike");

LogLevel parseLogLevel(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Spelling {
    std::array<std::string_view, 3> names;
    LogLevel level;
  };
  static constexpr std::array<Spelling, 6> kSpellings{{
      {{"DEBUG", "D", "1"}, LogLevel::Debug},
      {{"INFO", "I", "2"}, LogLevel::Info},
      {{"WARN", "W", "3"}, LogLevel::Warn},
      {{"ERR", "E", "4"}, LogLevel::Err},
      {{"FATAL", "F", "5"}, LogLevel::Fatal},
      {{"OFF", "O", "6"}, LogLevel::Off},
  }};
  for (const auto& spelling : kSpellings)
    for (std::string_view name : spelling.names)
      if (upper == name) return spelling.level;
  return LogLevel::Info;
}

void initializeLogger() {
  qcommon::setLogPattern(kLogPattern);
  // "0" and empty mean unset, so the level stays info.
  if (!getEnvBool("ZKRUNTIME_LOG_LEVEL")) return;
  setLogLevel(parseLogLevel(std::getenv("ZKRUNTIME_LOG_LEVEL")));
}

void setLogLevel(LogLevel level) { qcommon::setLogLevel(static_cast<qcommon::LogLevel>(level)); }

LogLevel getLogLevel() { return static_cast<LogLevel>(qcommon::getLogLevel()); }

namespace {
// Linked as a whole archive into the shared library, so this runs at load.
[[maybe_unused]] const bool kLoggerInitialized = (initializeLogger(), true);
}  // namespace

}  // namespace quenlark
