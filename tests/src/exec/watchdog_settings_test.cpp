#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exec/npu_watchdog.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using quenlark::DumpSetting;
using quenlark::NPUWatchdog;
using zktest::ScopedEnv;

TEST(WatchdogTimeout, TheVariableGivesMillisecondsUpToTheLastThatFitInNanoseconds) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
    bool overridden;
    uint64_t ns;
  };
  const Case cases[] = {
      {std::nullopt, true, false, 0},
      {"", true, false, 0},
      {"abc", true, false, 0},  // refused by the reader, which logs it
      {"0", true, true, 0},
      {"1500", true, true, 1'500'000'000},
      {"18446744073709", true, true, 18'446'744'073'709'000'000ull},
      {"000000000000000000000000001500", true, true, 1'500'000'000},  // long, yet small
      {"18446744073710", false, false, 0},
      {"0018446744073710", false, false, 0},
      {"18446744073709551615", false, false, 0},  // the largest 64-bit number
      // Beyond 64 bits: as much too large, not a text the default stands in for.
      {"18446744073709551616", false, false, 0},
      {"99999999999999999999999", false, false, 0},
      {"99999999999999999999999x", true, false, 0},  // not a number at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env("ZKRUNTIME_NPU_TIMEOUT_MS", c.value);
    zktest::LogCapture log;
    uint64_t ns = 0;
    bool overridden = true;
    EXPECT_EQ(NPUWatchdog::parseTimeoutOverrideNS(ns, overridden), c.accepted);
    EXPECT_EQ(overridden, c.overridden);
    if (c.overridden) {
      EXPECT_EQ(ns, c.ns);
    }
    const std::string refusal =
        c.value.value_or("") + " ms overflows uint64_t when converted to nanoseconds (max 18446744073709 ms)";
    EXPECT_EQ(log.contains(spdlog::level::critical, refusal), !c.accepted);
    EXPECT_EQ(log.count(spdlog::level::critical), c.accepted ? 0u : 1u);
  }
  EXPECT_EQ(NPUWatchdog::kMaxTimeoutMs, 18446744073709ull);
}

TEST(WatchdogDump, TheVariableGivesADelayAndADirectoryThatEndsInASlash) {
  struct Case {
    std::string value;
    bool enabled;
    int32_t delay;
    std::string directory;
  };
  const std::string longDelay(32, '1');
  const Case cases[] = {
      {"", false, 0, ""},
      {"0", false, 0, ""},
      {"500;/tmp/dump", true, 500, "/tmp/dump/"},
      {"0;out/", true, 0, "out/"},
      {"x;d", true, 0, "d/"},
      {"  +25ms;d;e", true, 25, "d;e/"},  // strtol's reading; the first ";" separates
      {"-7;d", true, 0, "d/"},            // a negative delay does not sleep
      {"99999999999;d", true, INT32_MAX, "d/"},
      {std::string(30, '0') + "5;d", true, 5, "d/"},  // the longest delay part
      // Not of the form: no dump rather than a guess.
      {"500", false, 0, ""},
      {longDelay + ";d", false, 0, ""},
      // An empty directory would name the root.
      {"500;", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env("ZKRUNTIME_DEV_DUMP_DDR_BIN", c.value);
    const DumpSetting setting = NPUWatchdog::parseDumpSetting();
    EXPECT_EQ(setting.enabled, c.enabled);
    EXPECT_EQ(setting.delayMs, c.delay);
    EXPECT_EQ(setting.directory, c.directory);
  }
}

TEST(WatchdogDump, FilesAreNamedByBundleAndPartInsideTheDirectory) {
  EXPECT_EQ(NPUWatchdog::dumpFilePath("/tmp/dump/", 0, 0), "/tmp/dump/bundle_0_0.bin");
  EXPECT_EQ(NPUWatchdog::dumpFilePath("out/", 12, 3), "out/bundle_12_3.bin");
}

TEST(WatchdogSleepOnTimeout, AnyValueOfTheVariableAsksForTheSleep) {
  {
    ScopedEnv env("ZKRUNTIME_DEV_SLEEP_ON_TIMEOUT", std::nullopt);
    EXPECT_FALSE(NPUWatchdog::sleepOnTimeoutRequested());
  }
  for (const char* value : {"", "0", "1"}) {
    ScopedEnv env("ZKRUNTIME_DEV_SLEEP_ON_TIMEOUT", std::string(value));
    EXPECT_TRUE(NPUWatchdog::sleepOnTimeoutRequested()) << '"' << value << '"';
  }
}

}  // namespace
