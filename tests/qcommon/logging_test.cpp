// The common library's logger level: each of its levels reaches the logging
// library as the level of the same meaning, and reads back as itself.

#include "qcommon/logging.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

namespace {

TEST(LoggingTest, EachLevelIsTheLoggingLibrarysOwn) {
  const struct {
    qcommon::LogLevel level;
    spdlog::level::level_enum expected;
  } cases[] = {
      {qcommon::LogLevel::Debug, spdlog::level::debug}, {qcommon::LogLevel::Info, spdlog::level::info},
      {qcommon::LogLevel::Warn, spdlog::level::warn},   {qcommon::LogLevel::Err, spdlog::level::err},
      {qcommon::LogLevel::Fatal, spdlog::level::critical}, {qcommon::LogLevel::Off, spdlog::level::off},
  };
  const qcommon::LogLevel saved = qcommon::getLogLevel();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    qcommon::setLogLevel(c.level);
    EXPECT_EQ(spdlog::get_level(), c.expected);  // the level later loggers take
    EXPECT_EQ(spdlog::default_logger_raw()->level(), c.expected);
    EXPECT_EQ(qcommon::getLogLevel(), c.level);
  }
  qcommon::setLogLevel(saved);
}

}  // namespace
