// The three-plane int8 quantise-and-interleave kernel at every level this
// processor runs: pixel counts below, at and above each block width, planes
// apart by more than a plane, unaligned marker-guarded outputs, and the
// values where rounding, saturation and NaN show.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <string>
#include <vector>

#include "simd/x86_64/channel_interleave.h"
#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/floor_form.h"
#include "simd/x86_64/quantize_interleave.h"
#include "simd_test_support.h"

namespace quantize_interleave_test {
namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::GuardedBuffer;

using zktest::refInt8;
using zktest::UniformScale;
constexpr const auto& kScales = zktest::kUniformScales;

// Pixel counts around the 16-, 32- and 64-pixel blocks, and a 224-pixel
// image row (three blocks of 64 and a tail of 32).
constexpr int32_t kPixels[] = {0, 1, 5, 15, 16, 17, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 224, 300};

TEST(QuantizeInterleaveTest, MatchesTheFormulaPerPixelAndChannel) {
  const auto levels = zktest::runnableLevels();
  if (levels.empty()) GTEST_SKIP() << "the kernels need AVX2";
  // The 256-bit kernel floors in either form the plain int8 loop may take.
  struct Run {
    SimdLevel level;
    FloorForm form;
  };
  std::vector<Run> runs;
  for (SimdLevel level : levels) {
    runs.push_back({level, FloorForm::Round});
    if (level == SimdLevel::Avx2) runs.push_back({level, FloorForm::ModeSwitch});
  }
  // The control bits of MXCSR; the low six are sticky exception flags.
  const unsigned callerMode = _mm_getcsr() & ~0x3Fu;
  for (const auto& [level, form] : runs)
    for (const UniformScale& s : kScales)
      for (int32_t n : kPixels)
        for (size_t dstOffset : {size_t{0}, size_t{1}, size_t{61}}) {
          SCOPED_TRACE(zktest::describe(level, n, dstOffset) + ", scale " + std::to_string(s.scale) +
                       (form == FloorForm::ModeSwitch ? ", mode switch" : ""));
          const ScopedFloorForm scoped(form);
          // Planes 7 floats further apart than a plane: the kernel must
          // take the stride, not the pixel count.
          const int64_t stride = n + 7;
          const auto in = zktest::quantizationInputs(static_cast<size_t>(3 * stride), s.scale, 128,
                                                     static_cast<uint32_t>(n * 13 + dstOffset));
          GuardedBuffer src(in.size() * 4, dstOffset % 2 ? 4 : 0);
          zktest::copyBytes(src.data(), in.data(), in.size() * 4);
          GuardedBuffer dst(static_cast<size_t>(3 * n), dstOffset);
          quantizeInterleave3ToInt8At(level)(dst.as<int8_t>(), src.as<float>(), stride, n, s.zeroPoint, s.asymmetric,
                                             s.scale);
          std::vector<uint8_t> expected(static_cast<size_t>(3 * n));
          for (int32_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c)
              expected[3 * i + c] =
                  static_cast<uint8_t>(refInt8(in[c * stride + i], s.scale, s.asymmetric ? s.zeroPoint : 0));
          ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
          ASSERT_EQ(_mm_getcsr() & ~0x3Fu, callerMode);  // the rounding mode handed back
        }
}

// The rows kernel where a level has it: rows apart in the planes and in the
// output by more than a row, the bytes between output rows left alone, and
// row lengths that are no whole number of blocks (the row's last block is
// written twice).
TEST(QuantizeInterleaveTest, RowsMatchTheFormulaAndLeaveTheGaps) {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : zktest::runnableLevels())
    if (quantizeInterleave3RowsToInt8At(level) != nullptr) levels.push_back(level);
  if (levels.empty()) GTEST_SKIP() << "no level of this processor has the kernel";
  constexpr int32_t kRowPixels[] = {1, 5, 31, 32, 33, 63, 64, 65, 100, 224};
  const unsigned callerMode = _mm_getcsr() & ~0x3Fu;
  for (SimdLevel level : levels)
    for (FloorForm form : {FloorForm::Round, FloorForm::ModeSwitch})
      for (int32_t n : kRowPixels)
        for (int32_t rows : {0, 1, 3})
          for (int32_t gap : {0, 5, 48})
            for (const UniformScale& s : kScales)
              for (size_t dstOffset : {size_t{0}, size_t{1}, size_t{61}}) {
                SCOPED_TRACE(zktest::describe(level, n, dstOffset) + ", " + std::to_string(rows) + " rows, gap " +
                             std::to_string(gap) + ", scale " + std::to_string(s.scale) +
                             (form == FloorForm::ModeSwitch ? ", mode switch" : ""));
                const ScopedFloorForm scoped(form);
                const int64_t srcRowStride = n + 3, planeStride = rows * srcRowStride + 7;
                const int64_t dstRowStride = 3 * n + gap;
                const auto in = zktest::quantizationInputs(static_cast<size_t>(3 * planeStride), s.scale, 128,
                                                           static_cast<uint32_t>(n * 5 + rows + gap));
                GuardedBuffer src(in.size() * 4, dstOffset % 2 ? 4 : 0);
                zktest::copyBytes(src.data(), in.data(), in.size() * 4);
                // The last row ends the buffer: its gap lies past it.
                const size_t bytes = rows == 0 ? 0 : static_cast<size_t>((rows - 1) * dstRowStride + 3 * n);
                GuardedBuffer dst(bytes, dstOffset);
                quantizeInterleave3RowsToInt8At(level)(dst.as<int8_t>(), dstRowStride, src.as<float>(), planeStride,
                                                       srcRowStride, rows, n, s.zeroPoint, s.asymmetric, s.scale);
                std::vector<uint8_t> expected(bytes, zktest::kMarker);
                for (int32_t r = 0; r < rows; ++r)
                  for (int32_t i = 0; i < n; ++i)
                    for (int c = 0; c < 3; ++c)
                      expected[static_cast<size_t>(r * dstRowStride + 3 * i + c)] = static_cast<uint8_t>(
                          refInt8(in[static_cast<size_t>(c * planeStride + r * srcRowStride + i)], s.scale,
                                  s.asymmetric ? s.zeroPoint : 0));
                ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
                ASSERT_EQ(_mm_getcsr() & ~0x3Fu, callerMode);
              }
}

// The one kernel stands for two: the uniform kernel over each plane and the
// three-channel interleave of the result, at the same level.
TEST(QuantizeInterleaveTest, WritesTheBytesOfQuantisationThenInterleave) {
  const auto levels = zktest::runnableLevels();
  if (levels.empty()) GTEST_SKIP() << "the kernels need AVX2";
  constexpr int32_t kWidth = 224, kHeight = 5;
  constexpr int32_t n = kWidth * kHeight;
  const auto in = zktest::quantizationInputs(3 * n, 0.37f, 128, 99);
  for (SimdLevel level : levels) {
    SCOPED_TRACE(quenlark::toString(level));
    std::vector<int8_t> planar(3 * n), twoSteps(3 * n), oneKernel(3 * n);
    for (int c = 0; c < 3; ++c) levels::quantizeToInt8.at(level)(planar.data() + c * n, in.data() + c * n, n, -3, true, 0.37f);
    interleaveChannelsAt<1>(level, twoSteps.data(), planar.data(), kHeight, kWidth, 3);
    // Row by row, as the image rows of a buffer are written.
    for (int32_t h = 0; h < kHeight; ++h)
      quantizeInterleave3ToInt8At(level)(oneKernel.data() + 3 * h * kWidth, in.data() + h * kWidth, n, kWidth, -3,
                                         true, 0.37f);
    EXPECT_EQ(oneKernel, twoSteps);
  }
}

}  // namespace
}  // namespace quantize_interleave_test
