// Every transpose kernel at every element width against a naive loop, over
// shapes smaller than a tile, exact tile multiples and one row or column
// past them, in marker-filled guards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "simd/x86_64/transpose_kernels.h"
#include "simd_test_support.h"

namespace transpose_test {
namespace {

using namespace quenlark::simd;
using zktest::GuardedBuffer;

using TransposeFn = void (*)(void*, const void*, int32_t, int32_t);

struct Kernel {
  const char* name;
  int width;
  TransposeFn fn;
  bool avx512;
};

const Kernel kKernels[] = {
    {"Sse2Block4<1>", 1, transposeSse2Block4<1>, false},     {"Sse2Block4<2>", 2, transposeSse2Block4<2>, false},
    {"Sse2Block4<4>", 4, transposeSse2Block4<4>, false},     {"Sse2Block8<1>", 1, transposeSse2Block8<1>, false},
    {"Sse2Block8<2>", 2, transposeSse2Block8<2>, false},     {"Avx2Block4<1>", 1, transposeAvx2Block4<1>, false},
    {"Avx2Block4<2>", 2, transposeAvx2Block4<2>, false},     {"Avx2Block4<4>", 4, transposeAvx2Block4<4>, false},
    {"Avx2Block8<1>", 1, transposeAvx2Block8<1>, false},     {"Avx2Block8<2>", 2, transposeAvx2Block8<2>, false},
    {"Avx2Block8<4>", 4, transposeAvx2Block8<4>, false},     {"Avx512Block4<1>", 1, transposeAvx512Block4<1>, true},
    {"Avx512Block4<2>", 2, transposeAvx512Block4<2>, true},  {"Avx512Block4<4>", 4, transposeAvx512Block4<4>, true},
    {"Avx512Block8<1>", 1, transposeAvx512Block8<1>, true},  {"Avx512Block8<2>", 2, transposeAvx512Block8<2>, true},
    {"Avx512Block8<4>", 4, transposeAvx512Block8<4>, true},  {"Avx512Block16<1>", 1, transposeAvx512Block16<1>, true},
    {"Avx512Block16<2>", 2, transposeAvx512Block16<2>, true}, {"Avx512Block16<4>", 4, transposeAvx512Block16<4>, true},
};

// Source (r, k) at r * cols + k goes to (k, r) at k * rows + r.
std::vector<uint8_t> naiveTranspose(const std::vector<uint8_t>& src, int rows, int cols, int width) {
  std::vector<uint8_t> dst(src.size());
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < cols; ++k)
      std::memcpy(&dst[(static_cast<size_t>(k) * rows + r) * width], &src[(static_cast<size_t>(r) * cols + k) * width],
                  width);
  return dst;
}

const std::pair<int, int> kShapes[] = {
    {1, 1},   {1, 37},  {37, 1},  {3, 5},   {4, 4},   {7, 7},   {8, 8},    {15, 63},  {16, 16}, {16, 32},
    {16, 64}, {17, 65}, {9, 33},  {5, 17},  {12, 20}, {31, 31}, {33, 100}, {100, 33}, {64, 70}, {2, 129},
    {24, 48}, {40, 3},  {3, 40},  {0, 5},   {5, 0},   {0, 0},   {20, 130}, {130, 20}, {48, 96}, {8, 16},
};

class TransposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quenlark::detectCpuFeatures().avx2) GTEST_SKIP() << "the kernels need AVX2";
    avx512_ = quenlark::detectCpuFeatures().avx512;
  }
  bool avx512_ = false;
};

TEST_F(TransposeTest, EveryKernelGivesExactlyTheTransposeForEveryShape) {
  for (const Kernel& kernel : kKernels) {
    if (kernel.avx512 && !avx512_) continue;
    for (auto [rows, cols] : kShapes)
      for (size_t offset : {size_t{0}, static_cast<size_t>(kernel.width == 1 ? 3 : kernel.width)}) {
        SCOPED_TRACE(std::string(kernel.name) + " " + std::to_string(rows) + " x " + std::to_string(cols) +
                     ", offset " + std::to_string(offset));
        const size_t bytes = static_cast<size_t>(rows) * cols * kernel.width;
        const auto random = zktest::randomBytes(bytes, rows * 1000 + cols);
        const std::vector<uint8_t> src(random.begin(), random.end());
        GuardedBuffer in(bytes, offset), out(bytes, offset);
        zktest::copyBytes(in.data(), src.data(), bytes);
        kernel.fn(out.data(), in.data(), rows, cols);
        ASSERT_EQ(zktest::firstDifference(out.all(), out.expectedAll(naiveTranspose(src, rows, cols, kernel.width))),
                  -1);
      }
  }
}

// Matrices of a mebibyte and more go in one pass per group of pixels,
// streamed out of a stage, after a head that aligns the output (as far as
// the destination's offset asks for one) and before a tail; or, where the
// planes cannot all come aligned, in strips across their longer side. The
// shapes leave a part-group, a part-strip and a fringe of every tile size.
TEST_F(TransposeTest, LargeMatricesGiveExactlyTheTransposeInEitherOrientation) {
  for (int width : {1, 2, 4}) {
    const int longSide = (1 << 20) / width / 17 + 333;
    const int linedSide = (longSide + 63) / 64 * 64;  // planes whole lines apart
    const struct {
      int rows, cols;
      size_t offset;
    } cases[] = {{17, longSide, 0},
                 {17, longSide, static_cast<size_t>(3 * width)},
                 {longSide, 17, 0},
                 {linedSide, 17, 0},
                 {linedSide, 17, static_cast<size_t>(5 * width)},
                 {1031, (1 << 20) / width / 1031 + 7, 0}};
    for (const auto& c : cases) {
      const size_t bytes = static_cast<size_t>(c.rows) * c.cols * width;
      const auto random = zktest::randomBytes(bytes, c.rows + c.cols);
      const std::vector<uint8_t> src(random.begin(), random.end());
      GuardedBuffer in(bytes, 0);
      zktest::copyBytes(in.data(), src.data(), bytes);
      const std::vector<uint8_t> expected = naiveTranspose(src, c.rows, c.cols, width);
      for (const Kernel& kernel : kKernels) {
        if (kernel.width != width || (kernel.avx512 && !avx512_)) continue;
        SCOPED_TRACE(std::string(kernel.name) + " " + std::to_string(c.rows) + " x " + std::to_string(c.cols) +
                     ", offset " + std::to_string(c.offset));
        GuardedBuffer out(bytes, c.offset);
        kernel.fn(out.data(), in.data(), c.rows, c.cols);
        const auto got = out.all(), want = out.expectedAll(expected);
        if (got != want) FAIL() << "first difference at " << zktest::firstDifference(got, want);
      }
    }
  }
}

using RegionFn = void (*)(void*, const void*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

TEST_F(TransposeTest, RegionFormsTouchOnlyTheirRegionAtAbsoluteIndices) {
  if (!avx512_) GTEST_SKIP() << "no AVX-512 on this processor";
  const struct {
    const char* name;
    int width;
    RegionFn fn;
  } kernels[] = {
      {"Avx512Block4Region<1>", 1, transposeAvx512Block4Region<1>}, {"Avx512Block4Region<2>", 2, transposeAvx512Block4Region<2>},
      {"Avx512Block4Region<4>", 4, transposeAvx512Block4Region<4>}, {"Avx512Block8Region<1>", 1, transposeAvx512Block8Region<1>},
      {"Avx512Block8Region<2>", 2, transposeAvx512Block8Region<2>}, {"Avx512Block8Region<4>", 4, transposeAvx512Block8Region<4>},
  };
  const int rows = 45, cols = 77;
  const struct {
    int r0, c0, r1, c1;
  } regions[] = {{0, 0, 45, 77}, {3, 5, 40, 70}, {8, 32, 16, 64}, {1, 1, 2, 2}, {10, 10, 10, 20}, {44, 0, 45, 77}};
  for (const auto& kernel : kernels)
    for (const auto& region : regions) {
      SCOPED_TRACE(std::string(kernel.name) + " rows [" + std::to_string(region.r0) + ", " + std::to_string(region.r1) +
                   ") cols [" + std::to_string(region.c0) + ", " + std::to_string(region.c1) + ")");
      const size_t bytes = static_cast<size_t>(rows) * cols * kernel.width;
      const auto random = zktest::randomBytes(bytes, region.r0 * 100 + region.c1);
      GuardedBuffer in(bytes, 0), out(bytes, 0);
      zktest::copyBytes(in.data(), random.data(), bytes);
      kernel.fn(out.data(), in.data(), rows, cols, region.r0, region.c0, region.r1, region.c1);
      std::vector<uint8_t> expected(bytes, zktest::kMarker);
      for (int r = region.r0; r < region.r1; ++r)
        for (int k = region.c0; k < region.c1; ++k)
          std::memcpy(&expected[(static_cast<size_t>(k) * rows + r) * kernel.width],
                      &random[(static_cast<size_t>(r) * cols + k) * kernel.width], kernel.width);
      ASSERT_EQ(zktest::firstDifference(out.all(), out.expectedAll(expected)), -1);
    }
}

}  // namespace
}  // namespace transpose_test
