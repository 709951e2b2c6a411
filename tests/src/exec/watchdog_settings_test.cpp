#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "exec/npu_watchdog.h"
#include "log_capture.h"
#include "scoped_env.h"

namespace {

using quenlark::DumpSetting;
using quenlark::NPUWatchdog;
using zktest::ScopedEnv;

// Milliseconds up to the last whose nanoseconds fit 64 bits; any longer
// time-out, however many digits it has, waits the longest 64 bits of
// nanoseconds hold, with a warning: neither wrapped around nor refused, and
// never the default in its place. Anything but digits is the reader's to
// refuse, and the default stays.
TEST(WatchdogTimeout, TheVariableGivesMillisecondsAndLongerOnesWaitTheLongestThatFits) {
  constexpr uint64_t kLongest = UINT64_MAX;
  struct Case {
    std::optional<std::string> value;
    bool overridden;
    uint64_t ns;
    bool warned;  // past the clock
  };
  const Case cases[] = {
      {std::nullopt, false, 0, false},
      {"", false, 0, false},
      {"abc", false, 0, false},  // refused by the reader, which logs it
      {"0", true, 0, false},
      {"1500", true, 1'500'000'000, false},
      {"18446744073709", true, 18'446'744'073'709'000'000ull, false},
      {"000000000000000000000000001500", true, 1'500'000'000, false},  // long, yet small
      {"18446744073710", true, kLongest, true},
      {"0018446744073710", true, kLongest, true},
      {"18446744073709551615", true, kLongest, true},  // the largest 64-bit number
      // Beyond 64 bits: as long a time-out, not a text the default stands in for.
      {"18446744073709551616", true, kLongest, true},
      {"99999999999999999999999", true, kLongest, true},
      {std::string(400, '9'), true, kLongest, true},
      {"99999999999999999999999x", false, 0, false},  // not a number at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)").substr(0, 40));
    ScopedEnv env("ZKRUNTIME_NPU_TIMEOUT_MS", c.value);
    zktest::LogCapture log;
    uint64_t ns = 7;
    bool overridden = !c.overridden;
    NPUWatchdog::parseTimeoutOverrideNS(ns, overridden);
    EXPECT_EQ(overridden, c.overridden);
    EXPECT_EQ(ns, c.overridden ? c.ns : 7u) << "the default stays unless a time-out is given";
    const std::string longest = c.value.value_or("") +
                                " ms overflows uint64_t when converted to nanoseconds (max 18446744073709 ms); every "
                                "wait lasts 18446744073709551615 ns.";
    EXPECT_EQ(log.contains(spdlog::level::warn, longest), c.warned);
    EXPECT_EQ(log.count(spdlog::level::warn), c.warned ? 1u : 0u);
    EXPECT_EQ(log.count(spdlog::level::critical), 0u);
    // Only what is no number at all is refused, by the reader.
    EXPECT_EQ(log.count(spdlog::level::err), c.value && !c.value->empty() && !c.overridden ? 1u : 0u);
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
