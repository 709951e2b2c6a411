// The SIMD level: the pure choice in-process, and the process-wide,
// once-only resolution (with its refusals, which abort) in child processes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "log_capture.h"
#include "simd/x86_64/simd_level.h"
#include "subprocess.h"

namespace {

using quenlark::CpuFeatures;
using quenlark::SimdLevel;

constexpr CpuFeatures kAll{true, true};
constexpr CpuFeatures kAvx2Only{true, false};
constexpr CpuFeatures kNone{false, false};

TEST(SimdLevelTest, ResolvesRequestsAgainstTheProcessorFeatures) {
  const struct {
    const char* requested;  // nullptr: unset
    CpuFeatures features;
    SimdLevel expected;
    bool warns;
  } cases[] = {
      {nullptr, kAll, SimdLevel::Avx512, false},     {"", kAll, SimdLevel::Avx512, false},
      {"AUTO", kAll, SimdLevel::Avx512, false},      {"auto", kAvx2Only, SimdLevel::Avx2, false},
      {nullptr, kNone, SimdLevel::Sse2, false},      {"Sse2", kAll, SimdLevel::Sse2, false},
      {"sse2", kNone, SimdLevel::Sse2, false},       {"AVX2", kAll, SimdLevel::Avx2, false},
      {"avx2", kAvx2Only, SimdLevel::Avx2, false},   {"Avx512", kAll, SimdLevel::Avx512, false},
      {"avx-512", kAll, SimdLevel::Avx512, true},    {"avx512 ", kAvx2Only, SimdLevel::Avx2, true},
      {"avx512f", kAll, SimdLevel::Avx512, true},    {"avx", kAvx2Only, SimdLevel::Avx2, true},
      {"sse", kNone, SimdLevel::Sse2, true},
  };
  for (const auto& c : cases) {
    zktest::LogCapture logs;
    EXPECT_EQ(quenlark::resolveSimdLevel(c.requested, c.features), c.expected)
        << "'" << (c.requested ? c.requested : "<unset>") << "'";
    if (c.warns) {
      EXPECT_TRUE(logs.contains(spdlog::level::warn, std::string("Unknown ZKRUNTIME_SIMD_LEVEL='") + c.requested +
                                                         "'; falling back to auto."));
      EXPECT_EQ(logs.records().size(), 1u);
    } else {
      EXPECT_TRUE(logs.records().empty()) << "'" << (c.requested ? c.requested : "<unset>") << "'";
    }
  }
}

TEST(SimdLevelTest, LevelNamesPrint) {
  EXPECT_STREQ(quenlark::toString(SimdLevel::Sse2), "sse2");
  EXPECT_STREQ(quenlark::toString(SimdLevel::Avx2), "avx2");
  EXPECT_STREQ(quenlark::toString(SimdLevel::Avx512), "avx512");
  zktest::LogCapture logs;
  EXPECT_STREQ(quenlark::toString(static_cast<SimdLevel>(7)), "Unreachable");
  EXPECT_TRUE(logs.contains(spdlog::level::err,
                            "Unhandled SimdLevel value (raw = 7): reached unreachable code path. SimdLevel enum may "
                            "be incomplete or corrupted."));
}

TEST(SimdLevelTest, IsAvx2IsFalseAtTheAvx512Level) {
  const SimdLevel level = quenlark::resolve();
  EXPECT_EQ(quenlark::isAvx512(), level == SimdLevel::Avx512);
  EXPECT_EQ(quenlark::isAvx2(), level == SimdLevel::Avx2);
}

std::string automaticName() {
  const auto features = quenlark::detectCpuFeatures();
  return features.avx512 ? "avx512" : features.avx2 ? "avx2" : "sse2";
}

zktest::ProcessResult probe(std::vector<std::string> args, std::optional<std::string> value) {
  args.insert(args.begin(), ZK_SIMD_LEVEL_PROBE);
  return zktest::runProcess(args, {{"ZKRUNTIME_SIMD_LEVEL", value}, {"ZKRUNTIME_LOG_LEVEL", std::nullopt}});
}

TEST(SimdLevelProcessTest, TheProcessLevelFollowsTheVariable) {
  if (!quenlark::detectCpuFeatures().avx2) GTEST_SKIP() << "the kernels need AVX2";
  const std::string automatic = automaticName();
  const struct {
    std::optional<std::string> value;
    std::string level;
    bool warns;
  } cases[] = {
      {std::nullopt, automatic, false}, {"", automatic, false},    {"AUTO", automatic, false},
      {"Sse2", "sse2", false},          {"avx2", "avx2", false},   {"avx-512", automatic, true},
  };
  for (const auto& c : cases) {
    const auto result = probe({}, c.value);
    SCOPED_TRACE("'" + c.value.value_or("<unset>") + "': " + result.out + result.err);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("level=" + c.level + "\n"), std::string::npos);
    EXPECT_EQ((result.out + result.err).find("Unknown ZKRUNTIME_SIMD_LEVEL='" + c.value.value_or("") +
                                             "'; falling back to auto.") != std::string::npos,
              c.warns);
  }
  if (quenlark::detectCpuFeatures().avx512) {
    const auto result = probe({}, "AVX512");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("level=avx512\n"), std::string::npos);
  }
}

TEST(SimdLevelProcessTest, TheLevelIsFixedAtTheFirstConversion) {
  if (!quenlark::detectCpuFeatures().avx2) GTEST_SKIP() << "the kernels need AVX2";
  const auto result = probe({"--set-after", "avx2"}, "sse2");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "level=sse2\nlevel=sse2\n");
}

TEST(SimdLevelProcessTest, ALevelTheProcessorLacksAborts) {
  const struct {
    const char* flag;
    const char* value;
    const char* message;
  } cases[] = {
      {"--without-avx512", "avx512",
       "ZKRUNTIME_SIMD_LEVEL=avx512 requested, but AVX-512 is not available (either not built into this binary or "
       "not supported by this CPU). Aborting."},
      {"--without-avx512", "AVX512",
       "ZKRUNTIME_SIMD_LEVEL=avx512 requested, but AVX-512 is not available (either not built into this binary or "
       "not supported by this CPU). Aborting."},
      {"--without-avx2", "avx2",
       "ZKRUNTIME_SIMD_LEVEL=avx2 requested, but AVX2 is not available (either not built into this binary or not "
       "supported by this CPU). Aborting."},
  };
  for (const auto& c : cases) {
    const auto result = probe({c.flag}, c.value);
    SCOPED_TRACE(std::string(c.flag) + " " + c.value + ": " + result.out + result.err);
    EXPECT_EQ(result.exit_code, -1);  // ended by a signal
    EXPECT_NE((result.out + result.err).find(c.message), std::string::npos);
    EXPECT_EQ(result.out.find("level="), std::string::npos);
  }
  // Without the flag's request the same processor just falls back.
  const auto fallback = probe({"--without-avx512"}, "auto");
  EXPECT_EQ(fallback.exit_code, 0);
  EXPECT_EQ(fallback.out, quenlark::detectCpuFeatures().avx2 ? "level=avx2\n" : "level=sse2\n");
}

}  // namespace
