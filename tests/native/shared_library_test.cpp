#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// What the library exports, by name: a class brings its members, type
// information and virtual table. A new exported function or class is added
// here on purpose; anything else that leaves the library fails the test, and
// so does a name here that no longer does.
const std::set<std::string> kExported = {
    "quenlark::Accelerator",
    "quenlark::Future<float>",
    "quenlark::Future<signed char>",
    "quenlark::Model",
    "quenlark::ModelVariantHandle",
    "quenlark::NPUData",
    "quenlark::PinnedMemory<float>",
    "quenlark::PinnedMemory<unsigned char>",
    "quenlark::ModelConfig",
    "quenlark::internal::NDArrayData",
    "quenlark::getAvailableDeviceNumbers",
    "quenlark::getAvailableDevices",
    "quenlark::getModelSummary",
    "quenlark::getZkRuntimeGitVersion",
    "quenlark::getZkRuntimeProduct",
    "quenlark::getZkRuntimeVendor",
    "quenlark::getZkRuntimeVersion",
    "quenlark::setLogLevel",
    "quenlark::startTracingEvents",
    "quenlark::statusCodeToString",
    "quenlark::stopTracingEvents",
};

// The entity a demangled symbol belongs to: the class of type information
// or a virtual table, else the qualified name without ABI tags, return type
// and parameters (a member's name then starts with its class's).
std::string entityOf(std::string symbol) {
  const std::string abi_tag = "[abi:cxx11]";
  for (size_t at; (at = symbol.find(abi_tag)) != std::string::npos;) symbol.erase(at, abi_tag.size());
  for (const std::string_view prefix : {"typeinfo name for ", "typeinfo for ", "vtable for "}) {
    if (symbol.starts_with(prefix)) return symbol.substr(prefix.size());
  }
  std::string name = symbol.substr(0, symbol.find('('));
  // A function template's instantiation comes with its return type in
  // front: the name is what follows the last space outside angle brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (name[i] == ' ' && depth == 0) start = i + 1;
  }
  return name.substr(start);
}

// The allowed name an entity falls under, if any.
std::optional<std::string> allowedAs(const std::string& entity) {
  for (const std::string& name : kExported) {
    if (entity == name || entity.starts_with(name + "::")) return name;
  }
  return std::nullopt;
}

TEST(SharedLibraryTest, ExportsExactlyTheAllowedInterface) {
  const auto result = zktest::runProcess({ZK_NM, "-D", "--defined-only", "-C", ZK_SHARED_LIBRARY});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> seen;
  bool python_entry = false;
  const std::regex line(R"(^[0-9a-f]+ (\w) (.*)$)");
  for (const auto& l : lines(result.out)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    const std::string type = m[1], symbol = m[2];
    if (symbol == "PyInit_zkruntime") {
      python_entry = true;
      continue;
    }
    // Clang gives a standard function template's instantiation for one of
    // the exported types (std::addressof<quenlark::NPUData>) the type's
    // visibility, and without optimisation it is not inlined away: a weak
    // copy of the standard library's, not a name of this library's.
    if (type == "W" && entityOf(symbol).starts_with("std::")) continue;
    const std::optional<std::string> name = allowedAs(entityOf(symbol));
    EXPECT_TRUE(name.has_value()) << "exported but not allowed: " << symbol;
    if (name) seen.insert(*name);
  }
  EXPECT_EQ(python_entry, ZK_WITH_PYTHON_ENTRY != 0);
  for (const std::string& name : kExported) EXPECT_TRUE(seen.count(name)) << "allowed but not exported: " << name;
}

}  // namespace
