/*
 * Fixes the numeric values, widths and arithmetic of the public types, so that a change to a
 * checked number, a comparison or an integer width shows up here. Each test builds its own small
 * values; nothing is shared between them.
 */
#include "quenlark/type.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace quenlark;

namespace {

TEST(TypeTest, EnumeratorValuesAndWidths) {
  // Widths are checked while compiling, so a changed underlying size stops the build instead of
  // failing a test.
  static_assert(sizeof(Cluster) == 4 && sizeof(Core) == 4 && sizeof(CoreAllocationPolicy) == 4);
  static_assert(sizeof(CoreMode) == 1 && sizeof(DataType) == 1 && sizeof(CacheType) == 1);
  EXPECT_EQ(static_cast<uint32_t>(Cluster::Cluster0), 0x10000u);
  EXPECT_EQ(static_cast<uint32_t>(Cluster::Cluster1), 0x20000u);
  EXPECT_EQ(static_cast<uint32_t>(Cluster::Error), 0x7fff0000u);
  EXPECT_EQ(static_cast<uint32_t>(Core::Core0), 1u);
  EXPECT_EQ(static_cast<uint32_t>(Core::Core3), 4u);
  EXPECT_EQ(static_cast<uint32_t>(Core::All), 0xfffcu);
  EXPECT_EQ(static_cast<uint32_t>(Core::GlobalCore), 0xfffeu);
  EXPECT_EQ(static_cast<uint32_t>(Core::Error), 0xffffu);
  EXPECT_EQ(static_cast<int>(CoreMode::Global8), 4);
  EXPECT_EQ(static_cast<int>(CoreMode::Auto), 14);
  EXPECT_EQ(static_cast<int>(DataType::BInt16), 4);
  EXPECT_EQ(static_cast<int>(CacheType::FixedTailCache), 2);
}

TEST(TypeTest, CoreIdOrdersByClusterThenCore) {
  const CoreId c0_3{Cluster::Cluster0, Core::Core3}, c1_0{Cluster::Cluster1, Core::Core0},
      c1_1{Cluster::Cluster1, Core::Core1};
  // Core3 is the higher core, yet Cluster0 puts it first: cores decide only within one cluster.
  EXPECT_TRUE(c0_3 < c1_0);
  EXPECT_TRUE(c1_0 < c1_1);
  EXPECT_FALSE(c1_0 < c0_3);
  const CoreId same{Cluster::Cluster1, Core::Core0};
  EXPECT_TRUE(c1_0 == same);
  // Equal ids must be less in neither direction, as ordered containers require.
  EXPECT_FALSE(c1_0 < same);
  EXPECT_FALSE(same < c1_0);
  EXPECT_FALSE(c1_0 == c1_1);
  // Signed comparison: Error clusters and cores sort after the real ones.
  EXPECT_TRUE((CoreId{Cluster::Cluster1, Core::Core3} < CoreId{Cluster::Error, Core::Core0}));
  EXPECT_TRUE((CoreId{Cluster::Cluster0, Core::GlobalCore} < CoreId{Cluster::Cluster0, Core::Error}));
}

TEST(TypeTest, ScaleIndexing) {
  Scale uniform;
  uniform.is_uniform = true;
  uniform.scale = 0.5f;
  EXPECT_EQ(uniform[0], 0.5f);
  EXPECT_EQ(uniform[7], 0.5f);  // uniform answers without a list

  Scale per_channel;
  per_channel.scale_list = {1.0f, 2.0f, 3.0f};
  // A value absent from the list, so an answer taken from scale instead would show.
  per_channel.scale = 9.0f;
  EXPECT_EQ(per_channel[0], 1.0f);
  EXPECT_EQ(per_channel[2], 3.0f);
}

TEST(TypeTest, BufferInfoSizesAre32BitProducts) {
  BufferInfo info;
  info.height = 2;
  info.width = 3;
  info.channel = 4;
  EXPECT_EQ(info.size(), 24u);
  info.original_height = 65536;
  info.original_width = 65536;
  info.original_channel = 3;
  EXPECT_EQ(info.original_size(), 0u);  // 3 * 2^32 wraps to 0
  // 65537 squared is 2^32 + 2^17 + 1; dropping 2^32 leaves 131072 + 1.
  info.reshaped_height = 65537;
  info.reshaped_width = 65537;
  info.reshaped_channel = 1;
  EXPECT_EQ(info.reshaped_size(), 131073u);  // (2^16+1)^2 mod 2^32
}

}  // namespace
