#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first letters of the probe's log lines, in order.
std::string levelLetters(const std::optional<std::string>& env_value) {
  const auto result = zktest::runProcess({ZK_NATIVE_PROBE, "log"}, {{"ZKRUNTIME_LOG_LEVEL", env_value}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::string letters;
  for (const auto& line : lines(result.out)) letters += line.substr(0, 1);
  return letters;
}

TEST(SharedLibraryTest, NativeProgramRunsWithoutPython) {
  const auto result = zktest::runProcess({ZK_NATIVE_PROBE, "api"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "v1.5.0 Model_CacheNotFound 2\n");
}

TEST(SharedLibraryTest, LoadTimeLogLevelComesFromTheEnvironment) {
  // The probe logs debug, info, warning, error and critical, in that order.
  const struct {
    std::optional<std::string> value;
    const char* letters;
  } cases[] = {
      {std::nullopt, "IWEC"}, {"", "IWEC"},      {"0", "IWEC"},     {"debug", "DIWEC"}, {"D", "DIWEC"},
      {"1", "DIWEC"},         {"info", "IWEC"},  {"warn", "WEC"},   {"w", "WEC"},       {"e", "EC"},
      {"ERR", "EC"},          {"fatal", "C"},    {"5", "C"},        {"off", ""},        {"O", ""},
      {"6", ""},              {"verbose", "IWEC"}, {"warning", "IWEC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(levelLetters(c.value), c.letters) << "ZKRUNTIME_LOG_LEVEL=" << c.value.value_or("<unset>");
}

TEST(SharedLibraryTest, LogLinesFollowThePattern) {
  const auto result = zktest::runProcess({ZK_NATIVE_PROBE, "log"}, {{"ZKRUNTIME_LOG_LEVEL", "debug"}});
  const auto out = lines(result.out);
  ASSERT_EQ(out.size(), 5u) << result.out;
  // Level letter, month and day, local time with milliseconds, thread id,
  // file:line, "] ", message. Standard output is a pipe, so no colours.
  const std::regex pattern(R"(^([DIWEC])(\d\d)(\d\d) \d\d:\d\d:\d\d\.\d{3} (\d+) ([\w.]+):(\d+)\] (.*)$)");
  const char* expected[][3] = {
      {"D", "native_probe.cpp", "probe debug"},
      {"I", "native_probe.cpp", "probe info"},
      {"W", "native_probe.cpp", "probe warning"},
      {"E", "status_code.cpp",
       "Unhandled StatusCode value (raw = 1f): reached unreachable code path. StatusCode enum may be incomplete or "
       "corrupted."},
      {"C", "native_probe.cpp", "probe critical"},
  };
  for (size_t i = 0; i < out.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[i], m, pattern)) << out[i];
    EXPECT_EQ(m[1], expected[i][0]);
    EXPECT_EQ(m[5], expected[i][1]);
    EXPECT_EQ(m[7], expected[i][2]);
  }
}

// Only the native interface and the Python entry point leave the library.
TEST(SharedLibraryTest, ExportsOnlyTheNativeInterface) {
  const auto result = zktest::runProcess({ZK_NM, "-D", "--defined-only", "-C", ZK_SHARED_LIBRARY});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  int quenlark_symbols = 0;
  const std::regex line(R"(^[0-9a-f]+ \w (.*)$)");
  for (const auto& l : lines(result.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const std::string name = m[1];
    if (name == "PyInit_zkruntime") continue;
    const bool ours = name.rfind("quenlark::", 0) == 0 || name.rfind("typeinfo for quenlark::", 0) == 0 ||
                      name.rfind("typeinfo name for quenlark::", 0) == 0 ||
                      name.rfind("vtable for quenlark::", 0) == 0;
    EXPECT_TRUE(ours) << "exported: " << name;
    quenlark_symbols += ours;
  }
  EXPECT_GT(quenlark_symbols, 10);
  EXPECT_NE(result.out.find("quenlark::statusCodeToString"), std::string::npos);
  EXPECT_NE(result.out.find("quenlark::setLogLevel"), std::string::npos);
}

}  // namespace
