/*
 * Checks how level names are parsed, how a level set through the library reaches spdlog's loggers,
 * and what the version functions return. The level is process-wide state, so the tests that change
 * it read the old value first and set it again at the end; a new test has to do the same, or later
 * tests would run under its level.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "quenlark/version.h"

using quenlark::LogLevel;

namespace {

TEST(LoggerTest, ParseLogLevelMatchesWholeTextsCaseInsensitively) {
  const struct {
    const char* text;
    LogLevel expected;
  } cases[] = {
      {"DEBUG", LogLevel::Debug}, {"debug", LogLevel::Debug}, {"Debug", LogLevel::Debug}, {"d", LogLevel::Debug},
      {"1", LogLevel::Debug},     {"INFO", LogLevel::Info},   {"i", LogLevel::Info},      {"2", LogLevel::Info},
      {"warn", LogLevel::Warn},   {"W", LogLevel::Warn},      {"3", LogLevel::Warn},      {"err", LogLevel::Err},
      {"e", LogLevel::Err},       {"4", LogLevel::Err},       {"fatal", LogLevel::Fatal}, {"F", LogLevel::Fatal},
      {"5", LogLevel::Fatal},     {"off", LogLevel::Off},     {"O", LogLevel::Off},       {"6", LogLevel::Off},
      // Anything else is info: no trimming, no prefixes, no other spellings.
      {"warning", LogLevel::Info}, {"ERROR", LogLevel::Info}, {" 3", LogLevel::Info},     {"3 ", LogLevel::Info},
      {"0", LogLevel::Info},       {"7", LogLevel::Info},     {"verbose", LogLevel::Info}, {"", LogLevel::Info},
      {"de", LogLevel::Info},
  };
  // An unknown text falls back to info silently, so even the rows with a wrong spelling must leave
  // the capture empty.
  zktest::LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(quenlark::parseLogLevel(c.text), c.expected) << "'" << c.text << "'";
  EXPECT_TRUE(logs.records().empty());
}

TEST(LoggerTest, SetLogLevelReachesEveryLoggerAndLaterOnes) {
  const LogLevel saved = quenlark::getLogLevel();
  // Created before the level is set, to show that loggers already registered are updated as well.
  // spdlog refuses a second logger of the same name, so the name is dropped at the end to let the
  // test run again in one process.
  auto other = spdlog::stdout_logger_mt("zk-logger-test-other");
  quenlark::setLogLevel(LogLevel::Warn);
  EXPECT_EQ(quenlark::getLogLevel(), LogLevel::Warn);
  EXPECT_EQ(other->level(), spdlog::level::warn);
  EXPECT_EQ(spdlog::get_level(), spdlog::level::warn);  // the level later loggers take

  quenlark::setLogLevel(LogLevel::Off);
  EXPECT_EQ(other->level(), spdlog::level::off);
  spdlog::drop("zk-logger-test-other");
  quenlark::setLogLevel(saved);
}

TEST(LoggerTest, WarnLevelDropsInfoButKeepsWarnings) {
  const LogLevel saved = quenlark::getLogLevel();
  zktest::LogCapture logs;  // lowers the level to debug...
  // A capture created after this call would lower the level again, and the info line would then be
  // recorded.
  quenlark::setLogLevel(LogLevel::Warn);  // ...and this raises it again
  SPDLOG_INFO("an info line");
  SPDLOG_WARN("a warning line");
  EXPECT_FALSE(logs.contains(spdlog::level::info, "an info line"));
  EXPECT_TRUE(logs.contains(spdlog::level::warn, "a warning line"));
  quenlark::setLogLevel(saved);
}

TEST(VersionTest, VersionTexts) {
  EXPECT_EQ(quenlark::getZkRuntimeVersion(), "v1.5.0");
  EXPECT_EQ(quenlark::getZkRuntimeVendor(), "");
  EXPECT_EQ(quenlark::getZkRuntimeProduct(), "");
  const std::string git = quenlark::getZkRuntimeGitVersion();
  // The size check stops the test on failure. It is needed beside the character check, because an
  // empty text contains no wrong character and would pass that one.
  ASSERT_EQ(git.size(), 8u) << git;
  EXPECT_EQ(git.find_first_not_of("0123456789abcdef"), std::string::npos) << git;
}

}  // namespace
