/*
 * Checks how the relocation records of a model's bundles become one map of blocks keyed by base
 * address, and how that map is used. Collecting merges overlapping blocks of type 0 and assigns
 * each record's addresses to the blocks that contain them. Lookups then find the block around an
 * address, and a placement must cover the collected blocks before addresses can be translated or
 * bundles relocated. Most tests build models in memory; the last one writes and reads its model
 * and follows the whole path.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kpx_model_builder.h"
#include "log_capture.h"
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"
#include "relocation_test_support.h"

namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using AddressSet = std::set<uint64_t>;
using Strings = std::vector<std::string>;

constexpr uint64_t kBase = 0x40000000;

// A model of one bundle per list of relocation records, in memory.
kpx::Model modelOf(const std::vector<std::vector<kpx::RelocationInfo>>& bundles) {
  std::vector<kpx::Bundle> list;
  for (const auto& infos : bundles) {
    kpx::Bundle bundle = makeBundle({makeCore(kpx::kCluster0, kpx::kCore0)});
    bundle.setRelocationInfo(infos);
    list.push_back(bundle);
  }
  return makeModel(list);
}

// Each address gets a minimal patch entry, index 0 in the first set, because these tests look at
// the addresses and not at the words to be patched.
kpx::RelocationInfo infoOf(const std::vector<kpx::RelocationBlock>& blocks, const AddressSet& addresses = {}) {
  kpx::RelocationInfo info = makeRelocation(blocks);
  for (uint64_t address : addresses) info.relocAddrs[address] = {{0}, {}, {}};
  return info;
}

// The order of the fields matters, as the cases fill this in by position.
struct Collected {
  uint64_t address;
  uint64_t size;
  uint8_t type;
  AddressSet relocAddresses;
};

// The map is walked in key order, so expected blocks must be listed by ascending address. The size
// assertion leaves the helper before the index could run past the end of the list.
void expectBlocks(const RelocatableBlocks& blocks, const std::vector<Collected>& expected) {
  ASSERT_EQ(blocks.size(), expected.size());
  size_t i = 0;
  for (const auto& [key, block] : blocks) {
    const Collected& e = expected[i++];
    EXPECT_EQ(key, e.address);
    EXPECT_EQ(block.address, e.address);
    EXPECT_EQ(block.size, e.size) << std::hex << key;
    EXPECT_EQ(block.blockType, e.type) << std::hex << key;
    EXPECT_EQ(block.relocAddresses, e.relocAddresses) << std::hex << key;
  }
}

TEST(CollectRelocationBlocks, OverlappingOrdinaryBlocksBecomeOne) {
  struct Case {
    const char* name;
    std::vector<kpx::RelocationInfo> infos;
    std::vector<Collected> expected;
  };
  // Ends are exclusive, so touching blocks stay apart and an address on the seam belongs to the
  // upper one. A merged block reaches to the furthest end: [0, 0x2000) and [0x1000, 0x4000)
  // relative to kBase give size 0x4000. In the chain, the block at 0x1f00 lies past the first
  // block's end at 0x1800 and joins only because the second has stretched the union to 0x2000; the
  // result ends at 0x2100.
  const Case cases[] = {
      {"overlapping, in two records",
       {infoOf({{kBase, 0x2000, 0}}, {kBase + 0x10}), infoOf({{kBase + 0x1000, 0x3000, 0}}, {kBase + 0x3000})},
       {{kBase, 0x4000, 0, {kBase + 0x10, kBase + 0x3000}}}},
      {"touching", {infoOf({{kBase, 0x1000, 0}, {kBase + 0x1000, 0x1000, 0}}, {kBase + 0x1000})},
       {{kBase, 0x1000, 0, {}}, {kBase + 0x1000, 0x1000, 0, {kBase + 0x1000}}}},
      {"one base, two sizes: the larger",
       {infoOf({{kBase, 0x1000, 0}}), infoOf({{kBase, 0x3000, 0}}, {kBase + 0x2000})},
       {{kBase, 0x3000, 0, {kBase + 0x2000}}}},
      {"nested", {infoOf({{kBase, 0x4000, 0}, {kBase + 0x1000, 0x100, 0}}, {kBase + 0x1080})},
       {{kBase, 0x4000, 0, {kBase + 0x1080}}}},
      {"a chain",
       {infoOf({{kBase, 0x1800, 0},
                {kBase + 0x1000, 0x1000, 0},
                {kBase + 0x1f00, 0x200, 0},
                {kBase + 0x3000, 0x10, 0}})},
       {{kBase, 0x2100, 0, {}}, {kBase + 0x3000, 0x10, 0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectBlocks(collectRelocationBlocks(modelOf({c.infos})), c.expected);
  }
}

TEST(CollectRelocationBlocks, OtherTypesKeepTheFirstBlockOfABaseAndNeverMerge) {
  // AddressSet of every record of every bundle count, wherever their block
  // was listed.
  const kpx::Model model =
      modelOf({{infoOf({{kBase, 0x1000, 3}, {kBase + 0x800, 0x1100, 1}}, {kBase + 0x900})},
               {infoOf({{kBase, 0x2000, 3}, {kBase + 0x4000, 0x100, 0}}, {kBase + 0x1800, kBase + 0x4000}),
                infoOf({{kBase, 0x10, 5}})}});
  // kBase + 0x900 lies in two overlapping blocks and is listed in both. kBase + 0x1800 comes from
  // the second bundle but falls in the block of the first that ends at 0x1900. The block at kBase
  // does not get it, since its first size, 0x1000, was kept over the later 0x2000.
  expectBlocks(collectRelocationBlocks(model), {{kBase, 0x1000, 3, {kBase + 0x900}},
                                                {kBase + 0x800, 0x1100, 1, {kBase + 0x900, kBase + 0x1800}},
                                                {kBase + 0x4000, 0x100, 0, {kBase + 0x4000}}});
}

TEST(CollectRelocationBlocks, SizesThatRunPastTheAddressSpaceDoNotWrap) {
  // This is 0xfffffffffffff000, so a block of 0x2000 bytes would end at 0x1000 after wrapping,
  // right where the small block begins.
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max() - 0xfff;
  const kpx::Model model = modelOf({{infoOf({{top, 0x2000, 0}, {top + 0x800, 0x100000, 0}, {0x1000, 0x10, 0}},
                                            {top + 0x10, 0x1000})}});
  const RelocatableBlocks blocks = collectRelocationBlocks(model);
  // The end is cut to the largest 64-bit value, which leaves 0xfff bytes. As ends are exclusive,
  // top + 0xffe is the last address inside.
  expectBlocks(blocks, {{0x1000, 0x10, 0, {0x1000}}, {top, 0xfff, 0, {top + 0x10}}});
  EXPECT_EQ(findContainingBlock(blocks, top + 0xffe), &blocks.at(top));
  EXPECT_EQ(findContainingBlock(blocks, 0x1010), nullptr);
}

TEST(FindContainingBlock, ANestedBlockDoesNotHideTheOneAroundIt) {
  // Types 3 and 1 are needed here: two nested blocks of type 0 would be merged, and no inner block
  // would be left to find.
  const RelocatableBlocks blocks =
      collectRelocationBlocks(modelOf({{infoOf({{kBase, 0x4000, 3}, {kBase + 0x1000, 0x100, 1}})}}));
  // Where blocks nest, the one with the nearest base below the address wins. The result points
  // into the map, so it is valid only while the map keeps that entry.
  EXPECT_EQ(findContainingBlock(blocks, kBase + 0x1080), &blocks.at(kBase + 0x1000));
  // Past the inner block the nearest base below is the inner one; the
  // address still lies in the outer block.
  EXPECT_EQ(findContainingBlock(blocks, kBase + 0x2000), &blocks.at(kBase));
  EXPECT_EQ(findContainingBlock(blocks, kBase - 1), nullptr);
  EXPECT_EQ(findContainingBlock(blocks, kBase + 0x4000), nullptr);
  EXPECT_EQ(findContainingBlock({}, kBase), nullptr);
}

TEST(CheckBlockPlacement, ThePlacementMustNameExactlyTheCollectedBlocksWithRoomForEach) {
  // Two overlapping ordinary blocks and an input block.
  const RelocatableBlocks blocks =
      collectRelocationBlocks(modelOf(
          {{infoOf({{kBase, 0x2000, 0}, {kBase + 0x1000, 0x3000, 0}, {kBase + 0x8000, 0x100, 1}})}}));
  // The two ordinary blocks have become one of 0x4000 bytes at kBase, so a placement has to name
  // kBase and kBase + 0x8000 and nothing else.
  ASSERT_EQ(blocks.size(), 2u);
  struct Case {
    const char* name;
    BlockPlacement placement;
    Strings errors;
  };
  const Case cases[] = {
      {"every block with its size", {{kBase, {0x1000000, 0x4000}}, {kBase + 0x8000, {0x2000000, 0x100}}}, {}},
      {"more room than needed", {{kBase, {0x1000000, 0x5000}}, {kBase + 0x8000, {0x2000000, 0x1000}}}, {}},
      {"a block of the file that was merged away",
       {{kBase, {0x1000000, 0x4000}}, {kBase + 0x1000, {0x1004000, 0x3000}}, {kBase + 0x8000, {0x2000000, 0x100}}},
       {"[RELOCATION] Placed block 0x40001000 is not a relocation block of the model."}},
      {"the merged block placed with the first listed size",
       {{kBase, {0x1000000, 0x2000}}, {kBase + 0x8000, {0x2000000, 0x100}}},
       {"[RELOCATION] Block 0x40000000 needs 0x4000 bytes but was placed in 0x2000."}},
      {"a block left out", {{kBase, {0x1000000, 0x4000}}},
       {"[RELOCATION] Relocation block 0x40008000 was not placed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(checkBlockPlacement(blocks, c.placement), c.errors.empty());
    EXPECT_EQ(buildAddressTranslation(blocks, c.placement).has_value(), c.errors.empty());
    // Building the translation repeats the placement check, so a bad placement is reported once by
    // each of the two calls.
    const Strings twice = c.errors.empty() ? Strings{} : Strings{c.errors[0], c.errors[0]};
    EXPECT_EQ(log.messages(err), twice);
  }
}

// The accelerator's side of the contract: placing the blocks as the model
// file lists them (first block of each base) cannot relocate a model with
// overlapping ordinary blocks, placing the collected ones can, and then
// addresses of both listed blocks move together.
TEST(CheckBlockPlacement, OnlyTheMergedBlocksCanBePlaced) {
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0);
  kpx::Bundle bundle = makeBundle({core});
  bundle.setRelocationInfo({infoOf({{kBase, 0x2000, 0}, {kBase + 0x1000, 0x3000, 0}}, {kBase + 0x10, kBase + 0x3000})});
  bundle.setSectionBinaries(
      {makeSection(kpx::SectionIdentifier::DDR_weight, 0x10, {makeTarget(core, kBase + 0x3800)})});
  const kpx::Model model = writeAndRead(makeModel({bundle}));

  BlockPlacement asListed;
  uint64_t next = 0x7000000;
  for (const auto& [base, block] : model.getBundles()[0].getRelocationInfo()[0].blocks) {
    asListed[base] = {next, block.size};
    // The listed blocks go to 0x7000000 and 0x7010000, which tears their overlap apart: kBase +
    // 0x1800 lies in both and would have two destinations.
    next += 0x10000;
  }
  {
    LogCapture log;
    EXPECT_FALSE(relocateBundles(model, asListed));
  }

  const RelocatableBlocks blocks = collectRelocationBlocks(model);
  // One base is enough for the merged block. Every address in it keeps its distance from kBase, so
  // the weight target at kBase + 0x3800 must arrive at 0x7003800.
  const auto result = relocateBundles(model, RelocatableFixture::place(blocks, {{kBase, 0x7000000}}));
  ASSERT_TRUE(result);
  const kpx::RelocationInfo& moved = result->bundles[0].getRelocationInfo()[0];
  EXPECT_EQ(moved.relocAddrs.begin()->first, 0x7000010u);
  EXPECT_EQ(moved.relocAddrs.rbegin()->first, 0x7003000u);
  EXPECT_EQ(moved.blocks.rbegin()->first, 0x7001000u);  // the second listed block moved inside the merged one
  EXPECT_EQ(result->bundles[0].getSectionBinaries()[0].targets[0].address, 0x7003800u);
}

}  // namespace
