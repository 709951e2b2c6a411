#include "emu/sparse_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using emu::SparseMemory;

TEST(SparseMemoryTest, RegionsMustNotOverlapOrWrap) {
  SparseMemory memory;
  ASSERT_TRUE(memory.addRegion("a", 0x1000, 0x1000));
  const struct {
    uint64_t base, size;
    bool accepted;
  } cases[] = {
      {0x2000, 0x1000, true},         // adjacent after
      {0x0, 0x1000, true},            // adjacent before
      {0x1FFF, 1, false},             // last byte of "a"
      {0x800, 0x900, false},          // reaches into "a"
      {0x500, 0x10000, false},        // covers everything
      {0x10000, 0, false},            // empty
      {UINT64_MAX, 2, false},         // wraps
      {UINT64_MAX - 0xFF, 0x100, true},  // ends exactly at the top
  };
  for (const auto& c : cases) EXPECT_EQ(memory.addRegion("b", c.base, c.size), c.accepted) << std::hex << c.base;
  EXPECT_EQ(memory.regionName(0x1800), "a");
  EXPECT_EQ(memory.regionName(0x3000), "");
}

TEST(SparseMemoryTest, AccessesComposeBytewiseAcrossAdjacentRegions) {
  SparseMemory memory;
  ASSERT_TRUE(memory.addRegion("low", 0x1000, 0x100));
  ASSERT_TRUE(memory.addRegion("high", 0x1100, 0x100));

  std::vector<uint8_t> out(0x200, 0xEE);
  ASSERT_TRUE(memory.read(0x1000, out.data(), out.size()));
  for (uint8_t b : out) ASSERT_EQ(b, 0) << "untouched memory reads as zero";

  std::vector<uint8_t> pattern(0x40);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(memory.write(0x10E0, pattern.data(), pattern.size()));  // straddles the boundary
  const uint8_t patch[2] = {0xAA, 0xBB};
  ASSERT_TRUE(memory.write(0x10FF, patch, 2));  // overwrites one byte on each side

  ASSERT_TRUE(memory.read(0x1000, out.data(), out.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    uint8_t expected = 0;
    if (i >= 0xE0 && i < 0x120) expected = pattern[i - 0xE0];
    if (i == 0xFF) expected = 0xAA;
    if (i == 0x100) expected = 0xBB;
    ASSERT_EQ(out[i], expected) << std::hex << i;
  }
  EXPECT_TRUE(memory.faults().empty());
}

TEST(SparseMemoryTest, AccessTouchingAnyUncoveredByteFailsWholeAndIsRecorded) {
  SparseMemory memory;
  ASSERT_TRUE(memory.addRegion("a", 0x1000, 0x100));
  ASSERT_TRUE(memory.addRegion("b", 0x1200, 0x100));  // a gap of 0x100 in between
  const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    uint64_t address, size;
  } outside[] = {
      {0x0FFF, 2},    // starts before "a"
      {0x10F8, 16},   // runs from "a" into the gap
      {0x1100, 1},    // inside the gap
      {0x12F8, 16},   // runs past "b"
      {UINT64_MAX, 16},  // wraps
  };
  for (const auto& o : outside) {
    memory.clearFaults();
    EXPECT_FALSE(memory.write(o.address, data, o.size));
    uint8_t out[16];
    EXPECT_FALSE(memory.read(o.address, out, o.size));
    EXPECT_EQ(memory.hostPointer(o.address, o.size), nullptr);
    const auto faults = memory.faults();
    ASSERT_EQ(faults.size(), 3u) << std::hex << o.address;
    EXPECT_EQ(faults[0].address, o.address);
    EXPECT_EQ(faults[0].size, o.size);
    EXPECT_TRUE(faults[0].write);
    EXPECT_FALSE(faults[1].write);
  }
  // Nothing of a refused write landed in the covered part.
  uint8_t tail[8];
  ASSERT_TRUE(memory.read(0x10F8, tail, 8));
  for (uint8_t b : tail) EXPECT_EQ(b, 0);
}

TEST(SparseMemoryTest, HostPointerAliasesTheRegion) {
  SparseMemory memory;
  ASSERT_TRUE(memory.addRegion("a", 0x800000000, 0x100000000));  // 4 GiB costs nothing untouched
  ASSERT_TRUE(memory.addRegion("b", 0x900000000, 0x1000));
  uint8_t* p = memory.hostPointer(0x800000010, 0x10);
  ASSERT_NE(p, nullptr);
  p[0] = 0x5A;
  uint8_t back = 0;
  ASSERT_TRUE(memory.read(0x800000010, &back, 1));
  EXPECT_EQ(back, 0x5A);
  const uint8_t v = 0x77;
  ASSERT_TRUE(memory.write(0x8FFFFFFFF, &v, 1));
  EXPECT_EQ(memory.hostPointer(0x8FFFFFFFF, 1)[0], 0x77);
  EXPECT_EQ(memory.hostPointer(0x8FFFFFFFF, 2), nullptr) << "a host pointer never spans two regions";
}

TEST(SparseMemoryTest, WindowJoinsItsRegionsIntoOneBacking) {
  SparseMemory memory;
  ASSERT_TRUE(memory.addRegion("a", 0x10000, 0x1000));
  ASSERT_TRUE(memory.addRegion("b", 0x12000, 0x1000));  // a gap of 0x1000 before it
  const uint8_t before[2] = {0x11, 0x22};
  ASSERT_TRUE(memory.write(0x10FFF, before, 1));
  ASSERT_TRUE(memory.write(0x12000, before + 1, 1));

  ASSERT_TRUE(memory.addWindow(0x10000, 0x3000));
  uint8_t* p = memory.hostPointer(0x10000, 0x3000);
  ASSERT_NE(p, nullptr) << "one pointer across both regions and the gap";
  EXPECT_EQ(p[0xFFF], 0x11) << "what a region held moved into the window";
  EXPECT_EQ(p[0x2000], 0x22);
  p[0x10] = 0x33;
  uint8_t back = 0;
  ASSERT_TRUE(memory.read(0x10010, &back, 1));
  EXPECT_EQ(back, 0x33);
  // The gap stays outside every region for transfers.
  EXPECT_FALSE(memory.write(0x11000, before, 1));

  // A region added later inside the window shares it.
  ASSERT_TRUE(memory.addRegion("gap", 0x11000, 0x800));
  p[0x1004] = 0x44;
  ASSERT_TRUE(memory.read(0x11004, &back, 1));
  EXPECT_EQ(back, 0x44);

  const struct {
    uint64_t base, size;
  } refused[] = {
      {0x12800, 0x1000},  // overlaps the window
      {0x12FFF, 2},       // still overlaps its last byte
      {0x0, 0},           // empty
      {UINT64_MAX, 2},    // wraps
  };
  for (const auto& r : refused) EXPECT_FALSE(memory.addWindow(r.base, r.size)) << std::hex << r.base;
  EXPECT_FALSE(memory.addRegion("across", 0x12F00, 0x200)) << "a region may not cross the window's edge";
  EXPECT_TRUE(memory.addRegion("after", 0x13000, 0x100));

  // A window may not move a region whose bytes were handed out.
  SparseMemory other;
  ASSERT_TRUE(other.addRegion("r", 0x1000, 0x1000));
  ASSERT_NE(other.hostPointer(0x1000, 4), nullptr);
  EXPECT_FALSE(other.addWindow(0x0, 0x10000));
}

// A region that reaches across a window's edges is cut there: the part
// inside joins the window, the parts outside stay regions with their
// bytes, and an access still runs across all of them.
TEST(SparseMemoryTest, AWindowCutsARegionAcrossItsEdges) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "backed before" : "untouched before");
    SparseMemory memory;
    ASSERT_TRUE(memory.addRegion("long", 0x10000, 0x8000));
    std::vector<uint8_t> bytes(0x8000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    if (written) {
      ASSERT_TRUE(memory.write(0x10000, bytes.data(), bytes.size()));
    }
    ASSERT_TRUE(memory.addWindow(0x12000, 0x3000));
    if (!written) {
      ASSERT_TRUE(memory.write(0x10000, bytes.data(), bytes.size())) << "one write across the three parts";
    }
    uint8_t* p = memory.hostPointer(0x12000, 0x3000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 0x3000),
              std::vector<uint8_t>(bytes.begin() + 0x2000, bytes.begin() + 0x5000));
    std::vector<uint8_t> back(bytes.size());
    ASSERT_TRUE(memory.read(0x10000, back.data(), back.size()));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(memory.regionName(0x11000), "long");
    EXPECT_EQ(memory.regionName(0x16000), "long");
    EXPECT_TRUE(memory.faults().empty());
  }
  // Backing given back in pages cannot be cut inside one; a shared region's
  // file cannot be cut at all.
  SparseMemory other;
  ASSERT_TRUE(other.addRegion("backed", 0x10000, 0x4000));
  const uint8_t one = 1;
  ASSERT_TRUE(other.write(0x10000, &one, 1));
  EXPECT_FALSE(other.addWindow(0x10800, 0x1000));
  ASSERT_TRUE(other.addSharedRegion("shared", 0x20000, 0x2000));
  EXPECT_FALSE(other.addWindow(0x21000, 0x2000));
}

}  // namespace
