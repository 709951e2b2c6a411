/*
 * Decides once per process which vector width the conversion kernels use. resolve() combines what
 * detectCpuFeatures() reads from the processor and operating system with the ZKRUNTIME_SIMD_LEVEL
 * variable, and keeps the answer in a static that isAvx512() and isAvx2() compare against. VBMI is
 * kept apart from the level: its detection is cached too, but a flag can switch it off later.
 */
#include "simd/x86_64/simd_level.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "qcommon/unreachable.h"

namespace quenlark {

namespace {

// Whole-string comparison ignoring ASCII letter case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes are what keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

SimdLevel automaticLevel(CpuFeatures features) {
  if (features.avx512) return SimdLevel::Avx512;
  if (features.avx2) return SimdLevel::Avx2;
  return SimdLevel::Sse2;
}

// The xgetbv instruction without a target attribute on the caller.
uint64_t readXcr0() {
  uint32_t eax = 0, edx = 0;
  // Register 0, selected through ecx, is XCR0, returned in edx:eax. The instruction faults unless
  // the OSXSAVE bit is set, so that bit must be tested first.
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

}  // namespace

const char* toString(SimdLevel level) {
  switch (level) {
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx512: return "avx512";
  }
  QCOMMON_LOG_UNHANDLED_ENUM("SimdLevel", static_cast<uint8_t>(level));
  return qcommon::kUnreachableText;
}

// Starts with every feature false and returns that as soon as a prerequisite is missing.
CpuFeatures detectCpuFeatures() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  // The processor may report AVX while the operating system does not save
  // the wide registers; then the instructions fault, so both must agree.
  constexpr unsigned kOsxsave = 1u << 27;
  if ((ecx & kOsxsave) == 0) return features;
  const uint64_t xcr0 = readXcr0();
  // An xcr0 of 0x7, for example, passes this test but not the next, so AVX2 can be offered while
  // AVX-512 is not.
  const bool osYmm = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool osZmm = (xcr0 & 0xe6) == 0xe6;  // plus opmask and both ZMM halves
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return features;
  constexpr unsigned kAvx2 = 1u << 5, kAvx512F = 1u << 16, kAvx512Dq = 1u << 17, kAvx512Bw = 1u << 30,
                     kAvx512Vl = 1u << 31;
  constexpr unsigned kAvx512All = kAvx512F | kAvx512Dq | kAvx512Bw | kAvx512Vl;
  features.avx2 = osYmm && (ebx & kAvx2) != 0;
  features.avx512 = osZmm && (ebx & kAvx512All) == kAvx512All;
  constexpr unsigned kAvx512Vbmi = 1u << 1;  // in ecx
  // ecx still holds the result of leaf 7. Tying the bit to avx512 means VBMI is not reported
  // without the base set.
  features.avx512Vbmi = features.avx512 && (ecx & kAvx512Vbmi) != 0;
  return features;
}

SimdLevel resolveSimdLevel(const char* requested, CpuFeatures features) {
  // An empty variable counts as unset.
  if (requested == nullptr || requested[0] == '\0') return automaticLevel(features);
  const std::string_view value(requested);
  if (equalsIgnoringCase(value, "avx512")) {
    if (features.avx512) return SimdLevel::Avx512;
    SPDLOG_ERROR(
        "ZKRUNTIME_SIMD_LEVEL=avx512 requested, but AVX-512 is not available (either not built into this binary "
        "or not supported by this CPU). Aborting.");
    std::abort();
  }
  if (equalsIgnoringCase(value, "avx2")) {
    if (features.avx2) return SimdLevel::Avx2;
    SPDLOG_ERROR(
        "ZKRUNTIME_SIMD_LEVEL=avx2 requested, but AVX2 is not available (either not built into this binary or "
        "not supported by this CPU). Aborting.");
    std::abort();
  }
  // Needs no feature test, unlike the two levels above.
  if (equalsIgnoringCase(value, "sse2")) return SimdLevel::Sse2;
  // A misspelt value only warns and takes the automatic level, whereas a known level that cannot
  // run aborts.
  if (!equalsIgnoringCase(value, "auto"))
    SPDLOG_WARN("Unknown ZKRUNTIME_SIMD_LEVEL='{}'; falling back to auto.", value);
  return automaticLevel(features);
}

SimdLevel resolve() {
  // Initialised once even with concurrent first callers; later changes to the environment have no
  // effect.
  static const SimdLevel level = resolveSimdLevel(std::getenv("ZKRUNTIME_SIMD_LEVEL"), detectCpuFeatures());
  return level;
}

bool isAvx512() { return resolve() == SimdLevel::Avx512; }

bool isAvx2() { return resolve() == SimdLevel::Avx2; }

namespace {
std::atomic<bool> vbmiAvoided{false};
}  // namespace

bool hasAvx512Vbmi() {
  static const bool has = detectCpuFeatures().avx512Vbmi;
  // Relaxed order is enough, as the flag publishes no other data.
  return has && !vbmiAvoided.load(std::memory_order_relaxed);
}

void avoidAvx512Vbmi() { vbmiAvoided.store(true, std::memory_order_relaxed); }

}  // namespace quenlark
