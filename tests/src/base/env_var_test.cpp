/*
 * Runs three environment variable readers, for a boolean, an unsigned 64-bit integer and a list of
 * device ids, over tables of texts and expected results. Each case sets or unsets the variable
 * through a ScopedEnv, calls the reader while that object lives, and checks the result together
 * with the captured log. The readers differ in strictness: the integer reader refuses a text such
 * as "5ms" outright, while the list reader keeps the numbers before the first malformed part and
 * still reports OK.
 */
#include "base/env_var.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "scoped_env.h"

using quenlark::StatusCode;

namespace {

constexpr const char* kVar = "ZKRUNTIME_TEST_VARIABLE";

TEST(EnvVarTest, BoolIsFalseOnlyWhenUnsetEmptyOrExactlyZero) {
  const struct {
    std::optional<std::string> value;
    bool expected;
  } cases[] = {
      {std::nullopt, false}, {"", false}, {"0", false}, {"00", true}, {"1", true},
      {"true", true},        {"0x", true}, {"false", true}, {"no", true}, {" 0", true}, {"0 ", true},
  };
  zktest::LogCapture logs;
  for (const auto& c : cases) {
    zktest::ScopedEnv env(kVar, c.value);
    EXPECT_EQ(quenlark::getEnvBool(kVar), c.expected) << "value '" << c.value.value_or("<unset>") << "'";
  }
  EXPECT_TRUE(logs.records().empty());
}

TEST(EnvVarTest, UInt64ReadsWholeDecimalTextsOnly) {
  const struct {
    std::optional<std::string> value;
    std::optional<uint64_t> expected;  // nullopt: refused
    bool logs_error;
  } cases[] = {
      {"10000", 10000, false},
      {"0", 0, false},
      {"007", 7, false},
      {"18446744073709551615", 18446744073709551615ull, false},
      {"18446744073709551616", std::nullopt, true},
      {"99999999999999999999999", std::nullopt, true},
      {"+5", std::nullopt, true},
      {" 5", std::nullopt, true},
      {"5 ", std::nullopt, true},
      {"5ms", std::nullopt, true},
      {"-1", std::nullopt, true},
      {"1e3", std::nullopt, true},
      {"0x10", std::nullopt, true},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
  };
  // Unset and empty are refused silently, while a text that is present but unusable also logs an
  // error. The range ends at 2^64 - 1: 18446744073709551615 is accepted and the next number is
  // refused instead of wrapping to 0.
  for (const auto& c : cases) {
    const std::string shown = c.value.value_or("<unset>");
    zktest::ScopedEnv env(kVar, c.value);
    zktest::LogCapture logs;
    // No row expects 4242, so it reveals whether the reader wrote its output; refused rows compare
    // against it through value_or(4242).
    uint64_t value = 4242;
    const bool ok = quenlark::getEnvUInt64(kVar, value);
    EXPECT_EQ(ok, c.expected.has_value()) << shown;
    EXPECT_EQ(value, c.expected.value_or(4242)) << shown << ": a refused value leaves the output untouched";
    if (c.logs_error) {
      EXPECT_EQ(logs.messages(spdlog::level::err),
                std::vector<std::string>{"Failed to parse ZKRUNTIME_TEST_VARIABLE='" + *c.value +
                                         "' as an unsigned integer"})
          << shown;
    } else {
      EXPECT_TRUE(logs.records().empty()) << shown;
    }
  }
}

TEST(EnvVarTest, VisibleDevicesListStopsAtTheFirstMalformedPart) {
  const struct {
    std::string value;
    std::vector<int> expected;
  } cases[] = {
      {"0,1,2", {0, 1, 2}}, {"2,0", {2, 0}},        {"1,2,", {1, 2}}, {"0, 1", {0}},
      {"1;2", {1}},         {"1,,2", {1}},          {",1", {}},       {"x", {}},
      {"", {}},             {"-1", {-1}},           {"-", {}},        {"+1", {}},
      {"2147483647", {2147483647}}, {"-2147483648", {-2147483648}}, {"2147483648", {}},
      {"1,99999999999", {1}}, {"3,-3", {3, -3}},
  };
  // "0, 1" gives {0} because the space before the 1 ends the parse, and "1,99999999999" gives {1}
  // because the second number does not fit an int.
  for (const auto& c : cases) {
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", c.value);
    zktest::LogCapture logs;
    // Starts as a failure, so OK has to come from the call even when the returned list is empty.
    StatusCode sc = StatusCode::InternalError;
    EXPECT_EQ(quenlark::getVisibleDevicesFromEnv(sc), c.expected) << "'" << c.value << "'";
    EXPECT_EQ(sc, StatusCode::OK) << "'" << c.value << "'";
    EXPECT_TRUE(logs.records().empty()) << "'" << c.value << "'";
  }
}

TEST(EnvVarTest, VisibleDevicesRefusesDuplicatesWithTheWholeValue) {
  // In "0,1,0,x" the repeated 0 comes before the malformed x, so the duplicate is still reported,
  // and the message quotes the text with the x included.
  for (const std::string value : {"1,1", "3,1,3", "0,1,0,x"}) {
    zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", value);
    zktest::LogCapture logs;
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(quenlark::getVisibleDevicesFromEnv(sc).empty()) << value;
    EXPECT_EQ(sc, StatusCode::InternalError) << value;
    EXPECT_EQ(logs.messages(spdlog::level::err),
              std::vector<std::string>{"Duplicate device IDs found in ZKRUNTIME_VISIBLE_DEVICES='" + value + "'"});
  }
}

TEST(EnvVarTest, VisibleDevicesUnsetIsAnInternalErrorWithoutALogLine) {
  // Unset is not the same as set but empty: the empty text in the list table above yields OK with
  // no devices.
  zktest::ScopedEnv env("ZKRUNTIME_VISIBLE_DEVICES", std::nullopt);
  zktest::LogCapture logs;
  StatusCode sc = StatusCode::OK;
  EXPECT_TRUE(quenlark::getVisibleDevicesFromEnv(sc).empty());
  EXPECT_EQ(sc, StatusCode::InternalError);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
