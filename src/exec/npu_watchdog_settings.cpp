#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/env_var.h"
#include "exec/npu_watchdog.h"

namespace quenlark {

namespace {

constexpr const char* kTimeoutVariable = "ZKRUNTIME_NPU_TIMEOUT_MS";
constexpr const char* kDumpVariable = "ZKRUNTIME_DEV_DUMP_DDR_BIN";
constexpr const char* kSleepVariable = "ZKRUNTIME_DEV_SLEEP_ON_TIMEOUT";
// The delay part is at most this long; a longer one is not a delay.
constexpr size_t kMaxDelayLength = 31;

// strtol's reading of a delay: blanks and a sign, digits up to the first
// other character, 0 without digits. A negative delay does not sleep; a
// delay beyond 32 bits sleeps as long as 32 bits allow.
int32_t readDelay(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value <= 0) return 0;
  return value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
}

// Whether the text is a number of milliseconds, digits only, whose
// nanoseconds do not fit 64 bits: above the largest timeout, however many
// digits it has, also more than 64 bits hold.
bool beyondLargestTimeout(std::string_view text, uint64_t largest) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint64_t ms = 0;
  const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), ms);
  return read.ec == std::errc::result_out_of_range || ms > largest;
}

}  // namespace

void NPUWatchdog::parseTimeoutOverrideNS(uint64_t& timeoutNs, bool& overridden) {
  overridden = false;
  // A wait longer than the nanoseconds hold is one nobody means to see end:
  // it waits the longest they hold (some 584 years), as a wait for a
  // Future past the clock lasts as long as needed. Wrapped, it could be
  // any length; and the launch does not fail on a time-out the user made
  // generous. A number too large for the reader is as long a time-out asked
  // for as one it reads.
  if (const char* text = std::getenv(kTimeoutVariable); text != nullptr && beyondLargestTimeout(text, kMaxTimeoutMs)) {
    SPDLOG_WARN("{} ms overflows uint64_t when converted to nanoseconds (max {} ms); every wait lasts {} ns.", text,
                kMaxTimeoutMs, kLongestTimeoutNs);
    timeoutNs = kLongestTimeoutNs;
    overridden = true;
    return;
  }
  uint64_t ms = 0;
  if (!getEnvUInt64(kTimeoutVariable, ms)) return;
  timeoutNs = ms * 1'000'000;
  overridden = true;
}

DumpSetting NPUWatchdog::parseDumpSetting() {
  if (!getEnvBool(kDumpVariable)) return {};
  const std::string value = std::getenv(kDumpVariable);
  const size_t separator = value.find(';');
  if (separator == std::string::npos || separator > kMaxDelayLength) {
    SPDLOG_WARN("{}='{}' is not '<delay ms>;<directory>' with a delay of at most {} characters; no dump is written.",
                kDumpVariable, value, kMaxDelayLength);
    return {};
  }
  DumpSetting setting;
  setting.directory = value.substr(separator + 1);
  if (setting.directory.empty()) {
    // "" would become "/", the root directory, which nobody named.
    SPDLOG_WARN("{}='{}' names no directory; no dump is written.", kDumpVariable, value);
    return {};
  }
  if (setting.directory.back() != '/') setting.directory += '/';
  setting.delayMs = readDelay(value.substr(0, separator));
  setting.enabled = true;
  return setting;
}

std::string NPUWatchdog::dumpFilePath(const std::string& directory, int32_t bundle, int32_t part) {
  return directory + "bundle_" + std::to_string(bundle) + "_" + std::to_string(part) + ".bin";
}

bool NPUWatchdog::sleepOnTimeoutRequested() { return std::getenv(kSleepVariable) != nullptr; }

}  // namespace quenlark
