/*
 * Checks how device addresses are rewritten when a model's memory blocks are placed elsewhere.
 * Blocks are collected from a model, paired with a placement and given to relocateBundles or
 * relocateModelCopy, which return moved bundles together with patch records keyed by program
 * address. Many cases share a fixture whose four blocks go to fixed places, so results are
 * compared with literal addresses; a seeded random case covers other layouts. Others check that a
 * launch leaves the model and its descriptors alone, also when it fails, and the last follows one
 * record down to the instruction words it patches.
 */
#include <gtest/gtest.h>

#include <random>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"
#include "relocation/instruction_patch.h"
#include "relocation/npu_instruction.h"
#include "relocation/relocation.h"
#include "relocation/relocation_blocks.h"
#include "relocation_test_support.h"

namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using Strings = std::vector<std::string>;
using Indices = std::set<uint32_t>;

constexpr uint64_t B = 0x40000000;
// The two bases lie 0x50000000 apart, so a correctly moved address in the first test is the old
// one plus that distance.
constexpr uint64_t N = 0x90000000;

class Relocation : public ::testing::Test, protected RelocatableFixture {
 protected:
  const Platform platform{"bellmir-ra"};
  // Members are initialised in declaration order, and each of these needs the one before it:
  // blocks come from original, placement from blocks. The map moves sits in the base class, so it
  // is ready by then.
  const kpx::Model original = model();
  const RelocatableBlocks blocks = collectRelocationBlocks(original);
  const BlockPlacement placement = place(blocks, moves);
};

// One input block [B, B + 0x100) whose program encodes B + 0x40, placed at N.
TEST(BuildAddressTranslation, MovesBlockBasesAndTheAddressesInsideThem) {
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0);
  kpx::RelocationInfo info = makeRelocation({{B, 0x100, 1}});
  info.relocAddrs[B + 0x40] = {{0}, {}, {}};
  kpx::Bundle bundle = makeBundle({core});
  bundle.setRelocationInfo({info});
  const RelocatableBlocks blocks = collectRelocationBlocks(makeModel({bundle}));
  const auto translation = buildAddressTranslation(blocks, {{B, {N, 0x100}}});
  ASSERT_TRUE(translation);
  // The table holds exactly the block base and the encoded address, each moved by the block's
  // distance: 0x40000040 - 0x40000000 + 0x90000000 = 0x90000040.
  EXPECT_EQ(*translation, (AddressTranslation{{B, N}, {B + 0x40, N + 0x40}}));

  // B + 0x80 is no key of the translation, so its new address has to come from the block around
  // it. B itself is a key, and the order of the targets must be kept.
  const auto moved = relocateTargets({makeTarget(core, B + 0x80), makeTarget(core, B)}, blocks, *translation);
  ASSERT_TRUE(moved);
  EXPECT_EQ(addressesOf(*moved), (std::vector<uint64_t>{N + 0x80, N}));
  EXPECT_EQ((*moved)[0].coreConfig, core);

  // An address in no block would keep an address nobody allocated.
  for (uint64_t outside : {B - 0x10, B + 0x100}) {
    // A block's end is exclusive: B + 0x100 is the first address past it and is refused like B -
    // 0x10. One such target fails the whole call, though the target before it is fine.
    LogCapture log;
    EXPECT_FALSE(relocateTargets({makeTarget(core, B), makeTarget(core, outside)}, blocks, *translation));
    EXPECT_EQ(log.messages(err),
              Strings{fmt::format("[RELOCATION] Device address 0x{:x} lies in no placed block.", outside)});
  }
}

TEST_F(Relocation, EveryDeviceAddressMovesWithItsBlock) {
  // A copy taken before the call, compared at the end to show that relocation did not write into
  // its source.
  const kpx::Model before = original;
  const auto result = relocateBundles(original, placement);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->bundles.size(), 1u);
  const kpx::Bundle& moved = result->bundles[0];
  const kpx::Bundle& source = original.getBundles()[0];

  // The input, at its block's base 0x20000000, takes the base's new place. The output had the
  // higher address before the move and has the lower one after it.
  EXPECT_EQ(addressesOf(moved.getInputs()[0].targets), std::vector<uint64_t>{0x150002000});
  EXPECT_EQ(addressesOf(moved.getOutputs()[0].targets), std::vector<uint64_t>{0x150000000});
  const auto& sections = moved.getSectionBinaries();
  EXPECT_EQ(addressesOf(sections[0].targets), std::vector<uint64_t>{0x140000000});  // DDR IMEM
  EXPECT_EQ(addressesOf(sections[1].targets), std::vector<uint64_t>{0x160000000});  // DDR weight
  // An on-chip section stays, even where a block covers its address.
  EXPECT_EQ(addressesOf(sections[2].targets), std::vector<uint64_t>{kWeights + 0x3000});
  const kpx::CacheDesignation& cache = moved.getCacheDesignations()[0];
  // The designation's own targets keep the model's address 0x30002000, while those of its batches
  // move: 0x30002000 - 0x30000000 + 0x160000000 = 0x160002000.
  EXPECT_EQ(cache.targets, source.getCacheDesignations()[0].targets);
  EXPECT_EQ(addressesOf(cache.batches[0].targets), std::vector<uint64_t>{0x160002000});
  EXPECT_EQ(addressesOf(cache.batches[1].targets), std::vector<uint64_t>{0x160002800});
  EXPECT_EQ(cache.name, "kv");
  EXPECT_EQ(cache.size, 0x800u);

  ASSERT_EQ(moved.getRelocationInfo().size(), 1u);
  const kpx::RelocationInfo& info = moved.getRelocationInfo()[0];
  // Both the map key and the address inside the entry change; size and type stay. As the map sorts
  // by new address, the output (type 2) now comes before the input (type 1).
  const std::map<uint64_t, kpx::RelocationBlock> expectedBlocks = {{0x140000000, {0x140000000, kProgramSize, 0}},
                                                                   {0x150000000, {0x150000000, 0x100, 2}},
                                                                   {0x150002000, {0x150002000, 0x100, 1}},
                                                                   {0x160000000, {0x160000000, kWeightsSize, 4}}};
  EXPECT_EQ(info.blocks, expectedBlocks);
  // Only the keys move, the index sets under them stay as they were. The address inside the output
  // goes from 0x20001040 to 0x150000040, the one inside the weights from 0x30000010 to
  // 0x160000010.
  const std::map<uint64_t, kpx::RelocAddrSets> expectedAddresses = {
      {0x150000040, {{3}, {}, {}}}, {0x150002000, {{1}, {}, {2}}}, {0x160000010, {{5}, {6}, {}}}};
  EXPECT_EQ(info.relocAddrs, expectedAddresses);
  // The program's own address is relocated too. It later serves as the key of its patch record.
  EXPECT_EQ(info.values, std::vector<uint64_t>{0x140000000});
  EXPECT_EQ(info.lowNibble, source.getRelocationInfo()[0].lowNibble);
  EXPECT_EQ(info.highNibble, source.getRelocationInfo()[0].highNibble);

  // Whatever carries no device address must come through unchanged.
  EXPECT_EQ(moved.getCores(), source.getCores());
  EXPECT_EQ(moved.getInferenceScenario(), source.getInferenceScenario());
  EXPECT_EQ(moved.getRmemIds(), source.getRmemIds());
  EXPECT_EQ(moved.getSequenceLengths(), source.getSequenceLengths());
  EXPECT_EQ(moved.getInputs()[0].scales, source.getInputs()[0].scales);
  EXPECT_TRUE(sameBundles(original.getBundles(), before.getBundles()));
}

TEST_F(Relocation, RecordsKeyEachProgramByItsNewAddress) {
  const auto result = relocateBundles(original, placement);
  ASSERT_TRUE(result);
  // The outer vectors have one element per bundle, here one. The fixture has no init-start
  // program, so that bundle's init-start map exists but is empty.
  ASSERT_EQ(result->programRelocations.size(), 1u);
  ASSERT_EQ(result->initStartRelocations.size(), 1u);
  EXPECT_TRUE(result->initStartRelocations[0].empty());
  ASSERT_EQ(result->programRelocations[0].size(), 1u);
  const ProgramRelocation& record = result->programRelocations[0].at(0x140000000);
  // The first three index sets are those of the bundle's relocation info, in the same order. The
  // fourth stays empty for this model.
  const std::map<uint64_t, RelocEntry> entries = {{0x150000040, {Indices{3}, {}, {}, {}}},
                                                  {0x150002000, {Indices{1}, {}, Indices{2}, {}}},
                                                  {0x160000010, {Indices{5}, Indices{6}, {}, {}}}};
  EXPECT_EQ(record.relocEntries, entries);
  const std::map<uint64_t, BlockInfo> recordBlocks = {{0x140000000, {0x140000000, kProgramSize, 0}},
                                                      {0x150000000, {0x150000000, 0x100, 2}},
                                                      {0x150002000, {0x150002000, 0x100, 1}},
                                                      {0x160000000, {0x160000000, kWeightsSize, 4}}};
  EXPECT_EQ(record.blocks, recordBlocks);

  // Pinned-memory inference re-patches only what lies in the activation
  // blocks and in the program's own block.
  const std::vector<ProgramRelocations> activation = buildActivationRelocations(result->programRelocations);
  ASSERT_EQ(activation.size(), 1u);
  const ProgramRelocation& kept = activation[0].at(0x140000000);
  // Entries sort by address, so the first two are the output's and the input's. The third,
  // 0x160000010, lies in the weights block (type 4) and is dropped.
  EXPECT_EQ(kept.relocEntries, (std::map<uint64_t, RelocEntry>{*entries.begin(), *std::next(entries.begin())}));
  // The weights block goes as well. The ordinary block at 0x140000000 stays although it is no
  // activation block, because the program itself lies there.
  EXPECT_EQ(kept.blocks, (std::map<uint64_t, BlockInfo>{{0x140000000, recordBlocks.at(0x140000000)},
                                                         {0x150000000, recordBlocks.at(0x150000000)},
                                                         {0x150002000, recordBlocks.at(0x150002000)}}));
}

// Program addresses: main programs in device memory move with their block
// (also when they are neither a block base nor an encoded address);
// init-start programs name the cores' instruction memory and stay, whatever
// block their address may fall in. Of two records naming one program the
// first wins.
TEST_F(Relocation, ProgramAddressesKeyTheRecordsOfTheirKind) {
  constexpr uint64_t kInitStartAddress = 0x1000;
  // 0x10000800 lies in the middle of the program block, so only the containing block can tell
  // where it goes.
  constexpr uint64_t kSecondCopy = kProgram + 0x800;
  kpx::Bundle bundle = this->bundle();
  kpx::RelocationInfo main = info();
  // One record naming two programs: both must end up with the same patch entries.
  main.values = {kProgram, kSecondCopy};
  kpx::RelocationInfo shadow = info();  // names kProgram again, with other words
  shadow.relocAddrs = {{kInput, {{7}, {}, {}}}};
  kpx::RelocationInfo initStart = info();
  // One address lies in no block, which would be an error for a main program; the other lies in
  // the weights block, which does move. Neither may change.
  initStart.values = {kInitStartAddress, kWeights + 0x100};
  // Apart from its addresses, this nibble is all that sets the record apart from main's, and it
  // puts the record among the init-start ones.
  initStart.highNibble = 1;
  initStart.relocAddrs = {{kOutput, {{0}, {}, {}}}};
  bundle.setRelocationInfo({main, shadow, initStart});
  const kpx::Model model = writeAndRead(makeModel({bundle}));

  const auto result = relocateBundles(model, placement);
  ASSERT_TRUE(result);
  const auto& infos = result->bundles[0].getRelocationInfo();
  // 0x10000800 - 0x10000000 + 0x140000000 = 0x140000800.
  EXPECT_EQ(infos[0].values, (std::vector<uint64_t>{0x140000000, 0x140000800}));
  EXPECT_EQ(infos[2].values, (std::vector<uint64_t>{kInitStartAddress, kWeights + 0x100}));
  EXPECT_EQ(infos[2].highNibble, 1);

  const ProgramRelocations& programs = result->programRelocations[0];
  // Three main addresses were named, kProgram twice, which leaves two keys.
  ASSERT_EQ(programs.size(), 2u);
  // The entry count tells the two records apart: main has three encoded addresses, shadow only
  // one.
  EXPECT_EQ(programs.at(0x140000000).relocEntries.size(), 3u);  // main's, not shadow's
  EXPECT_EQ(programs.at(0x140000800), programs.at(0x140000000));
  const ProgramRelocations& initStarts = result->initStartRelocations[0];
  ASSERT_EQ(initStarts.size(), 2u);
  // The addresses an init-start program encodes still move, here from 0x20001000 to 0x150000000.
  // Only the address of the program itself stays.
  EXPECT_EQ(initStarts.at(kInitStartAddress).relocEntries,
            (std::map<uint64_t, RelocEntry>{{0x150000000, {Indices{0}, {}, {}, {}}}}));
}

// A launch takes the relocated bundles, what the descriptors designate in
// them and the patch records, and keeps them as its own: the model and its
// descriptors, which every launch starts from, stay as creation made them.
TEST_F(Relocation, RelocatedCopyLeavesTheModelAndItsDescriptors) {
  const std::vector<NPUOpDesc> descs = describeBundles(original, platform);
  // A copy, so that a later change inside the descriptor would show.
  const std::vector<kpx::CacheDesignation> caches = descs[0].cacheDesignations;
  const auto relocated = relocateModelCopy(original, descs, placement);
  ASSERT_TRUE(relocated);

  const auto expected = relocateBundles(original, placement);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(sameBundles(relocated->bundles, expected->bundles));
  ASSERT_EQ(relocated->cacheDesignations.size(), 1u);
  // The designations must be those of the relocated bundle. The next check makes sure that they
  // differ from the descriptor's, so handing back the old ones cannot pass.
  EXPECT_EQ(relocated->cacheDesignations[0], relocated->bundles[0].getCacheDesignations());
  EXPECT_NE(relocated->cacheDesignations[0], caches);
  EXPECT_EQ(relocated->records.programRelocations, expected->programRelocations);
  EXPECT_EQ(relocated->records.initStartRelocations, expected->initStartRelocations);
  EXPECT_EQ(relocated->records.activationRelocations, buildActivationRelocations(expected->programRelocations));
  // The fixture builds the model afresh, which gives a reference that no relocation has touched.
  const kpx::Model file = model();
  EXPECT_TRUE(sameBundles(original.getBundles(), file.getBundles()));
  // Compares addresses, not contents: the descriptor must still refer to the bundle inside the
  // model and not to a relocated one.
  EXPECT_EQ(&descs[0].getBundle(), &original.getBundles()[0]);
  EXPECT_EQ(descs[0].cacheDesignations, caches);

  // The next launch starts from the model as the file places it, not from
  // where this one put it.
  const auto again = relocateModelCopy(original, descs, place(blocks, {{kProgram, 0x200000000},
                                                                        {kInput, 0x200020000},
                                                                        {kOutput, 0x200010000},
                                                                        {kWeights, 0x200030000}}));
  ASSERT_TRUE(again);
  // The input goes from 0x20000000 to 0x200020000. Started from the first launch's result, the
  // input would be at 0x150002000, which lies in none of the blocks collected from the model.
  EXPECT_EQ(addressesOf(again->bundles[0].getInputs()[0].targets), std::vector<uint64_t>{0x200020000});
  EXPECT_EQ(again->records.programRelocations[0].begin()->first, 0x200000000u);
}

// Whatever makes the relocation fail, there is no relocated copy, and the
// model and its descriptors stay exactly as they were.
TEST_F(Relocation, AFailedRelocationChangesNothing) {
  // A bundle whose default cache area lies between its input and its output:
  // placing the output below the input leaves no area, and its descriptor
  // refuses the relocated bundle.
  kpx::Bundle cached = bundle();
  // Without designations of its own, the bundle gets an area from the end of the input to the
  // start of the output. As built, that is 0x20000100 to 0x20001000. Once moved, the input ends at
  // 0x150002100 and the output starts at 0x150000000, so the area would end before it begins.
  cached.setCacheDesignations({});
  cached.setRmemIds({{kpx::RmemType::CacheSize, 0, 1.0f, 0.0f}});
  kpx::SequenceLength seqLen;
  seqLen.type = kpx::SequenceLengthType::Constant;
  seqLen.cache = true;
  seqLen.maxSeqLen = 5;
  seqLen.inputAxes[0] = {};
  seqLen.rmemsCache = {0};
  cached.setSequenceLengths({seqLen});

  // A null change keeps the fixture's bundle as it is. The placement is made from the blocks of
  // the changed model, and error is the first error line expected in the log.
  struct Case {
    const char* name;
    std::function<void(kpx::Bundle&)> change;
    std::function<BlockPlacement(const RelocatableBlocks&)> placement;
    std::string error;
  };
  const auto standard = [this](const RelocatableBlocks& b) { return place(b, moves); };
  const Case cases[] = {
      {"a block left out", nullptr,
       [&](const RelocatableBlocks& b) {
         // A full placement with one entry taken out, so the weights block is the only one without
         // a new place.
         BlockPlacement p = standard(b);
         p.erase(kWeights);
         return p;
       },
       "[RELOCATION] Relocation block 0x30000000 was not placed."},
      {"an input outside every block",
       [](kpx::Bundle& b) { b.getInputs()[0].targets.push_back(makeTarget(b.getCores()[0], 0x50000000)); }, standard,
       "[RELOCATION] Device address 0x50000000 lies in no placed block."},
      {"an encoded address outside every block",
       [](kpx::Bundle& b) { b.getRelocationInfo()[0].relocAddrs[0x50000000] = {{9}, {}, {}}; }, standard,
       "[RELOCATION] Relocation address 0x50000000 lies in no placed block."},
      {"a descriptor that refuses its relocated bundle", [&](kpx::Bundle& b) { b = cached; }, standard,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x150002100 ~ 0x150000000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kpx::Bundle b = bundle();
    if (c.change) c.change(b);
    // The changed bundle goes through a file and back, as the fixture's own model does.
    const kpx::Model model = writeAndRead(makeModel({b}));
    const kpx::Model before = model;
    // describeBundles expects each descriptor to be accepted here. In the last case the refusal
    // therefore comes from the relocated bundle, not from the model as built.
    const std::vector<NPUOpDesc> descs = describeBundles(model, platform);
    const std::vector<kpx::CacheDesignation> caches = descs[0].cacheDesignations;

    LogCapture log;
    EXPECT_FALSE(relocateModelCopy(model, descs, c.placement(collectRelocationBlocks(model))));
    // The log starts with the specific cause and ends with the general failure line. Lines in
    // between are not pinned.
    const Strings errors = log.messages(err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), c.error);
    EXPECT_EQ(errors.back(), "[RELOCATION] KPX relocation failed.");
    EXPECT_TRUE(sameBundles(model.getBundles(), before.getBundles()));
    EXPECT_EQ(&descs[0].getBundle(), &model.getBundles()[0]);
    EXPECT_EQ(descs[0].cacheDesignations, caches);
  }
}

// Whatever the blocks and the placement, an address inside a block moves by
// that block's own distance, and nothing is lost or merged on the way.
TEST(RelocationProperty, InsideABlockEveryAddressMovesByTheSameDelta) {
  // A fixed seed gives the same numbers on each run, so a failing round can be repeated by its
  // traced number.
  std::mt19937_64 random(20240611);
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest 64-bit value.
  const auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Blocks 256 MiB apart, some with an overlapping ordinary block beside
    // them; addresses and targets anywhere inside.
    kpx::RelocationInfo info;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    const uint64_t count = 1 + below(6);
    for (uint64_t i = 0; i < count; ++i) {
      // The random part is at most 0xff000 and a span stays below 0x2000 bytes, far less than the
      // 0x10000000 between neighbours. Spans of different rounds of this loop therefore never
      // touch.
      const uint64_t base = 0x10000000 * (i + 1) + below(0x100) * 0x1000;
      uint64_t size = (1 + below(16)) * 0x100;
      const uint8_t type = static_cast<uint8_t>(below(6));
      info.blocks[base] = {base, size, type};
      if (type == 0 && below(2) == 0) {
        // Starts at least one byte after base and still inside the first block, so the two overlap
        // without sharing a base.
        const uint64_t extra = base + 1 + below(size - 1);
        const uint64_t extraSize = (1 + below(16)) * 0x100;
        info.blocks[extra] = {extra, extraSize, 0};
        // The span now covers both blocks. With size 0x100, an extra block 0x80 in and 0x200 long
        // gives 0x280; one that ends inside the first leaves the size as it is.
        size = std::max(size, extra + extraSize - base);
      }
      spans.emplace_back(base, size);
    }
    std::vector<kpx::Target> targets;
    for (int k = 0; k < 12; ++k) {
      const auto& [base, size] = spans[below(spans.size())];
      // Two draws may hit the same address, and the later index then replaces the earlier. The
      // checks below therefore compare with info's own map and not with the number 12.
      info.relocAddrs[base + below(size)] = {{static_cast<uint32_t>(k)}, {}, {}};
      targets.push_back(makeTarget(core, base + below(size)));
    }
    info.lowNibble = 0;
    info.highNibble = 0;
    kpx::Bundle bundle = makeBundle({core});
    bundle.setInputs({makeInput({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, targets)});
    bundle.setRelocationInfo({info});
    const kpx::Model model = makeModel({bundle});

    const RelocatableBlocks blocks = collectRelocationBlocks(model);
    // Overlapping ordinary blocks have to be collected as one, which leaves one block per span.
    ASSERT_EQ(blocks.size(), spans.size());
    BlockPlacement placement;
    // The sources end below 0x70000000 and the new places start at 0x8000000000, so an address
    // that was left unmoved cannot match by chance.
    for (const auto& [base, block] : blocks) placement[base] = {0x8000000000 + below(0x10000) * 0x1000, block.size};
    const auto expected = [&](uint64_t address) {
      // ASSERT_NE needs a function returning void, so this lambda records the failure with
      // EXPECT_NE and returns 0 instead of following a null pointer.
      const RelocatableBlock* block = findContainingBlock(blocks, address);
      EXPECT_NE(block, nullptr);
      return block ? address - block->address + placement.at(block->address).address : 0;
    };

    const auto result = relocateBundles(model, placement);
    ASSERT_TRUE(result);
    const kpx::Bundle& moved = result->bundles[0];
    for (size_t t = 0; t < targets.size(); ++t)
      EXPECT_EQ(moved.getInputs()[0].targets[t].address, expected(targets[t].address));
    const kpx::RelocationInfo& movedInfo = moved.getRelocationInfo()[0];
    // Equal sizes show that no two entries fell together. The lookups after it show that each old
    // entry is found at its own new address.
    ASSERT_EQ(movedInfo.relocAddrs.size(), info.relocAddrs.size());
    for (const auto& [address, sets] : info.relocAddrs) EXPECT_EQ(movedInfo.relocAddrs.at(expected(address)), sets);
    ASSERT_EQ(movedInfo.blocks.size(), info.blocks.size());
    // Blocks that were collected as one still have separate entries here, each with its own size,
    // all moved by the distance of the block that contains them.
    for (const auto& [address, block] : info.blocks) EXPECT_EQ(movedInfo.blocks.at(expected(address)).size, block.size);
  }
}

// At launch the upload patches each main program with the record found under
// its new address; the program's words then hold the new addresses.
TEST_F(Relocation, ARelocatedProgramIsPatchedThroughItsRecord) {
  // No descriptors are passed, since only the bundles and the patch records are used here.
  const auto relocated = relocateModelCopy(original, {}, placement);
  ASSERT_TRUE(relocated);
  // Section 0 is the program in device memory. Its relocated target address is the key under which
  // the record is looked up.
  const uint64_t programAddress = relocated->bundles[0].getSectionBinaries()[0].targets[0].address;
  const std::map<uint64_t, RelocEntry>& entries =
      relocated->records.programRelocations[0].at(programAddress).relocEntries;
  // The entries are already keyed by new addresses, so patching needs a table that maps each one
  // to itself. Moving them again would put wrong addresses into the words.
  std::map<uint64_t, uint64_t> same;
  for (const auto& [address, entry] : entries) same[address] = address;

  std::vector<uint8_t> program(8 * 8);
  // One known pattern in all eight words, so that bits outside a patched field show up if they
  // change.
  for (size_t i = 0; i < 8; ++i) writeInstructionWord(program.data(), i, 0xabcdef0012345678);
  ASSERT_TRUE(patchInstructionAddresses(entries, program, same));
  const auto word = [&](size_t i) { return readInstructionWord(program.data(), i); };
  // No index set names word 0, so it keeps the pattern.
  EXPECT_EQ(word(0), 0xabcdef0012345678u);
  EXPECT_EQ(word(1), 0xabcdef0050002000u);  // the input's new address, low half
  EXPECT_EQ(word(2), 0xabcdef0012345601u);  // ... and its bit 32 in byte 0
  EXPECT_EQ(word(3), 0xabcdef0050000040u);
  EXPECT_EQ(word(5), 0xabcdef0060000010u);
  // Word 6 is in the second set of 0x160000010, and bit 32 goes into byte 1: 0x56 becomes 0x01 and
  // the neighbouring bytes stay.
  EXPECT_EQ(word(6), 0xabcdef0012340178u);
}

}  // namespace
