// The kernel that quantises float32 rows to int8 rows at a stride, at every
// level this processor runs that has one: row lengths below, at and above
// each block (16, 32 and 64 elements) and a padded image row; rows of one
// slot packed and with gaps, and of several slots spread over planes (the
// pixels of channel blocks); the gaps between slots and planes and the
// guards around the buffer keep their marker.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/quantize_rows.h"
#include "simd_test_support.h"

namespace quantize_rows_test {
namespace {

using namespace quenlark::simd;
using quenlark::SimdLevel;
using zktest::GuardedBuffer;

using zktest::refInt8;
using zktest::UniformScale;
constexpr const auto& kScales = zktest::kUniformScales;

std::vector<SimdLevel> levelsWithTheKernel() {
  std::vector<SimdLevel> found;
  for (SimdLevel level : zktest::runnableLevels())
    if (quantizeRowsToInt8At(level) != nullptr) found.push_back(level);
  return found;
}

TEST(QuantizeRowsTest, MatchesTheFormulaSlotBySlotAndLeavesTheGaps) {
  const auto levels = levelsWithTheKernel();
  if (levels.empty()) GTEST_SKIP() << "no level of this processor has the kernel";
  struct Shape {
    const char* what;
    int32_t planes;
    int32_t gap;       // bytes after each destination slot
    int32_t planeGap;  // bytes after each plane
  };
  const Shape shapes[] = {{"packed rows", 1, 0, 0},       {"rows with gaps", 1, 5, 0},
                          {"image rows", 1, 48, 0},       {"two planes", 2, 0, 0},
                          {"three planes, gaps", 3, 3, 9}};
  constexpr int32_t kLengths[] = {1, 7, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 127, 128, 129, 672};
  for (SimdLevel level : levels)
    for (const Shape& shape : shapes)
      for (int32_t length : kLengths)
        for (int32_t rows : {0, 1, 3})
          for (const UniformScale& s : kScales)
            for (size_t dstOffset : {size_t{0}, size_t{1}, size_t{61}}) {
              SCOPED_TRACE(zktest::describe(level, length, dstOffset) + ", " + shape.what + ", " +
                           std::to_string(rows) + " rows, scale " + std::to_string(s.scale));
              const int32_t planes = shape.planes;
              const int64_t srcStride = int64_t{length} * planes + 3;  // rows apart by more than their slots
              const int64_t dstStride = length + shape.gap, planeStride = rows * dstStride + shape.planeGap;
              const auto in = zktest::quantizationInputs(static_cast<size_t>(rows * srcStride), s.scale, 128,
                                                         static_cast<uint32_t>(length * 7 + rows));
              GuardedBuffer src(in.size() * 4, dstOffset % 2 ? 4 : 0);
              zktest::copyBytes(src.data(), in.data(), in.size() * 4);
              // The last slot ends the buffer: its gap lies past it.
              const size_t bytes =
                  rows == 0 ? 0 : static_cast<size_t>((planes - 1) * planeStride + (rows - 1) * dstStride + length);
              GuardedBuffer dst(bytes, dstOffset);
              quantizeRowsToInt8At(level)(dst.as<int8_t>(), dstStride, planeStride, src.as<float>(), srcStride, rows,
                                          planes, length, s.zeroPoint, s.asymmetric, s.scale);
              std::vector<uint8_t> expected(bytes, zktest::kMarker);
              for (int32_t r = 0; r < rows; ++r)
                for (int32_t k = 0; k < planes; ++k)
                  for (int32_t i = 0; i < length; ++i)
                    expected[static_cast<size_t>(k * planeStride + r * dstStride + i)] =
                        static_cast<uint8_t>(refInt8(in[static_cast<size_t>(r * srcStride + k * length + i)], s.scale,
                                                     s.asymmetric ? s.zeroPoint : 0));
              ASSERT_EQ(zktest::firstDifference(dst.all(), dst.expectedAll(expected)), -1);
            }
}

// A row is the uniform kernel of the same level over the row.
TEST(QuantizeRowsTest, WritesTheBytesOfTheUniformKernelPerRow) {
  const auto levels = levelsWithTheKernel();
  if (levels.empty()) GTEST_SKIP() << "no level of this processor has the kernel";
  constexpr int32_t kRows = 56, kLength = 224 * 3, kStride = 240 * 3;
  const auto in = zktest::quantizationInputs(kRows * kLength, 0.37f, 128, 11);
  for (SimdLevel level : levels) {
    SCOPED_TRACE(quenlark::toString(level));
    std::vector<int8_t> perRow(kRows * kStride, 0), oneCall(kRows * kStride, 0);
    for (int32_t r = 0; r < kRows; ++r)
      levels::quantizeToInt8.at(level)(perRow.data() + r * kStride, in.data() + r * kLength, kLength, -3, true, 0.37f);
    quantizeRowsToInt8At(level)(oneCall.data(), kStride, 0, in.data(), kLength, kRows, 1, kLength, -3, true, 0.37f);
    EXPECT_EQ(oneCall, perRow);
  }
}

}  // namespace
}  // namespace quantize_rows_test
