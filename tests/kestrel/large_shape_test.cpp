// Tensors past 2^31 bytes: strides, runs, merged sizes and views are 64-bit,
// so nothing wraps. External memory lets the layouts be checked without
// allocating the bytes; nothing here touches an element.

#include <gtest/gtest.h>

#include "kestrel_test_util.h"

namespace {

using namespace kt;

TEST(LargeShapeTest, StridesAndRunsDoNotWrap) {
  alignas(8) static char placeholder[8];
  const Tensor big(placeholder, {3, 1LL << 30}, kF32);  // 12 GiB, never read
  ASSERT_TRUE(big.defined());
  EXPECT_EQ(vec(big.strides()), (std::vector<int64_t>{1LL << 32, 4}));
  EXPECT_EQ(big.numel(), 3LL << 30);
  EXPECT_TRUE(big.is_contiguous());
  EXPECT_FALSE(hasGapsOrOverlaps(big));
  const ChunkInfo c = innerContiguousChunk(big, true);
  EXPECT_EQ(c.outerDims, 0);
  EXPECT_EQ(c.chunkBytes, 3LL << 32);
  // The end of the walk is found by pointer, not by a wrapped byte count.
  const IterImpl<float> it(big);
  EXPECT_EQ(reinterpret_cast<char*>(it.chunkEnd) - placeholder, 3LL << 32);

  const Tensor flat = big.reshape({-1});
  EXPECT_EQ(vec(flat.sizes()), std::vector<int64_t>{3LL << 30});
  EXPECT_EQ(vec(flat.strides()), std::vector<int64_t>{4});
  const Tensor tr = big.transpose(0, 1);
  EXPECT_EQ(vec(tr.view({1LL << 30, 3}).strides()), (std::vector<int64_t>{4, 1LL << 32}));
  EXPECT_EQ(vec(big.view({3, 1LL << 20, 1LL << 10}).strides()), (std::vector<int64_t>{1LL << 32, 1LL << 12, 4}));
  EXPECT_EQ(vec(contiguousStrides({1LL << 20, 1LL << 20, 2}, 8)), (std::vector<int64_t>{1LL << 24, 16, 8}));
}

TEST(LargeShapeTest, BroadcastViewsFlattenWithoutCopying) {
  Tensor one = f32({1, 1}, {2.5f});
  const Tensor wide = one.expand({1LL << 20, 1LL << 20});
  ASSERT_TRUE(wide.defined());
  const Tensor flat = wide.flatten();
  ASSERT_TRUE(flat.defined());
  EXPECT_EQ(vec(flat.sizes()), std::vector<int64_t>{1LL << 40});
  EXPECT_EQ(vec(flat.strides()), std::vector<int64_t>{0});
  EXPECT_TRUE(sharesStorage(flat, one));
  EXPECT_TRUE(hasGapsOrOverlaps(flat));
}

}  // namespace
