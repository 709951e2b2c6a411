#pragma once

// Relocatable bundles to expand, and the checker every expanded fixture goes
// through: private instances never overlap and belong to one copy, every
// placement lies inside an instance its own copy lists, and shared blocks
// have one instance.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/env_var.h"
#include "graph/activation_layout.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "relocation/expansion_records.h"
#include "relocation/relocation_blocks.h"
#include "relocation/relocation_records.h"

namespace zktest {

// The instruction memory of a core as the hardware description gives it.
inline uint64_t imemOf(const quenlark::Platform& platform, uint32_t cluster, uint32_t core) {
  return platform.getClusterInfo(static_cast<quenlark::Platform::Cluster>(cluster))
      .getCoreInfo(static_cast<quenlark::Platform::Core>(core))
      .getAddress(quenlark::Platform::MemorySection::IMEM);
}

// Where the blocks of one expandable bundle lie. Its program, activations and
// scratch memory start at base; weights and table may be given to several
// bundles.
struct BundleLayout {
  uint64_t base = 0x10000000;
  uint64_t weights = 0x30000000;
  uint64_t table = 0x38000000;

  uint64_t program() const { return base; }
  uint64_t input() const { return base + 0x100000; }
  uint64_t output() const { return base + 0x101000; }
  uint64_t scratch() const { return base + 0x200000; }

  static constexpr uint64_t kProgramSize = 0x1000;
  static constexpr uint64_t kActivationSize = 0x100;
  static constexpr uint64_t kScratchSize = 0x2000;
  static constexpr uint64_t kWeightsSize = 0x4000;
  static constexpr uint64_t kTableSize = 0x1000;
};

// One bundle compiled for one copy, placed on its first core: a program
// (ordinary block, type 0), an input (1) and an output (2), scratch memory
// that holds the cache batches (4), weights (5) and a table (3). Its main
// program encodes an address in each block; its init-start program goes to
// the first core's instruction memory and encodes the input. The on-chip
// program is loaded into every designated core. With activationIds the
// programs take their activation areas from RMEM.
inline kpx::Bundle expandableBundle(const quenlark::Platform& platform, const std::vector<kpx::CoreConfig>& cores,
                                    const BundleLayout& at = {}, bool activationIds = true) {
  using L = BundleLayout;
  const kpx::CoreConfig& home = cores.front();
  const auto mode = static_cast<uint32_t>(home.coreMode);
  const std::vector<kpx::RelocationBlock> blocks = {
      {at.program(), L::kProgramSize, 0}, {at.input(), L::kActivationSize, 1}, {at.output(), L::kActivationSize, 2},
      {at.scratch(), L::kScratchSize, 4}, {at.weights, L::kWeightsSize, 5},    {at.table, L::kTableSize, 3}};
  kpx::RelocationInfo main = makeRelocation(blocks);
  main.relocAddrs[at.program() + 0x80] = {{1}, {}, {}};
  main.relocAddrs[at.input()] = {{2}, {}, {3}};
  main.relocAddrs[at.output() + 0x40] = {{4}, {}, {}};
  main.relocAddrs[at.scratch() + 0x20] = {{5}, {6}, {}};
  main.relocAddrs[at.weights + 0x10] = {{7}, {}, {}};
  main.relocAddrs[at.table + 0x8] = {{8}, {}, {}};
  main.values = {at.program()};
  main.lowNibble = mode;
  kpx::RelocationInfo initStart =
      makeRelocation({{at.program(), L::kProgramSize, 0}, {at.input(), L::kActivationSize, 1}});
  initStart.relocAddrs[at.input()] = {{9}, {}, {}};
  initStart.values = {imemOf(platform, home.cluster, home.core)};
  initStart.lowNibble = mode;
  initStart.highNibble = 1;

  kpx::Bundle bundle = makeBundle(cores);
  bundle.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(home, at.input())})});
  bundle.setOutputs({makeOutput({2, 2, 8}, {2, 2, 8}, {2, 2, 8}, {makeTarget(home, at.output())})});
  std::vector<kpx::Target> onChip;
  for (const kpx::CoreConfig& core : cores)
    onChip.push_back(makeTarget(core, imemOf(platform, core.cluster, core.core)));
  bundle.setSectionBinaries(
      {makeSection(kpx::SectionIdentifier::DDR_IMEM, L::kProgramSize, {makeTarget(home, at.program())}),
       makeSection(kpx::SectionIdentifier::DDR_weight, L::kWeightsSize, {makeTarget(home, at.weights)}),
       makeSection(kpx::SectionIdentifier::DDR, L::kTableSize, {makeTarget(home, at.table)}),
       makeSection(kpx::SectionIdentifier::IMEM, 0x100, onChip),
       makeSection(kpx::SectionIdentifier::IMEM_INITSTART, 0x40,
                   {makeTarget(home, imemOf(platform, home.cluster, home.core))})});
  kpx::CacheDesignation cache;
  cache.name = "kv";
  cache.type = kpx::CacheType::Batch;
  cache.size = 0x800;
  cache.targets = {makeTarget(home, at.scratch() + 0x1000)};
  cache.batches = {{0, {makeTarget(home, at.scratch() + 0x1000)}}, {1, {makeTarget(home, at.scratch() + 0x1800)}}};
  bundle.setCacheDesignations({cache});
  bundle.setRelocationInfo({main, initStart});
  if (activationIds) {
    bundle.setRmemIds({{kpx::RmemType::InputActivationOffset, 1, 1.0f, 0.0f},
                       {kpx::RmemType::OutputActivationOffset, 2, 1.0f, 0.0f}});
  }
  return bundle;
}

// The designations of a bundle of the mode: core 0 of cluster 0 (single),
// the four cores of cluster 0 (multi, global-4), every numbered core of the
// card (global-8).
inline std::vector<kpx::CoreConfig> designationsFor(kpx::CoreMode mode) {
  using kpx::CoreMode;
  std::vector<kpx::CoreConfig> cores;
  const std::vector<uint32_t> clusters = mode == CoreMode::Global8
                                             ? std::vector<uint32_t>{kpx::kCluster0, kpx::kCluster1}
                                             : std::vector<uint32_t>{kpx::kCluster0};
  const std::vector<uint32_t> numbered =
      mode == CoreMode::Single ? std::vector<uint32_t>{kpx::kCore0}
                               : std::vector<uint32_t>{kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3};
  for (uint32_t cluster : clusters)
    for (uint32_t core : numbered) cores.push_back(makeCore(cluster, core, mode));
  return cores;
}

// The model's activation layout, as creation leaves it for a relocatable
// model asking for the slots.
inline std::unique_ptr<quenlark::ActivationLayout> activationsOf(const kpx::Model& model, int32_t slots) {
  auto layout = std::make_unique<quenlark::ActivationLayout>();
  // A relocatable model's layout reads no device memory of the card.
  EXPECT_EQ(layout->initialize(model, true, slots, quenlark::Platform("tarsa-rb"), {}), quenlark::StatusCode::OK);
  return layout;
}

inline std::vector<uint64_t> targetAddresses(const std::vector<kpx::Target>& targets) {
  std::vector<uint64_t> out;
  for (const kpx::Target& t : targets) out.push_back(t.address);
  return out;
}

// The copy key a placement of an expanded bundle of the mode belongs to.
inline uint32_t copyKeyOfPlacement(kpx::CoreMode mode, const kpx::Target& target) {
  switch (mode) {
    case kpx::CoreMode::Single:
      return target.placementId();
    case kpx::CoreMode::Multi:
    case kpx::CoreMode::Global4:
      return target.placementCluster();
    default:
      return 0;
  }
}

// Checks an expansion of original into expanded, whose copies of each mode
// have the keys given in copy-list order; activationSharing tells whether
// copies were allowed to share the activation blocks.
inline void expectSoundExpansion(const kpx::Model& original, const std::vector<kpx::Bundle>& expanded,
                                 const std::map<kpx::CoreMode, std::vector<uint32_t>>& keys, bool activationSharing) {
  using Copy = std::pair<kpx::CoreMode, uint32_t>;
  struct Interval {
    uint64_t start = 0, end = 0;
    uint8_t type = 0;
    auto operator<=>(const Interval&) const = default;
  };
  const bool noSharing = quenlark::getEnvBool("ZKRUNTIME_RELOCATION_NO_SHARING");
  // The variable unshares weights and tables; activations follow the flag.
  const auto shareable = [&](uint8_t type) {
    if (quenlark::isActivationBlock(type)) return activationSharing;
    return (type == 3 || type == 5) && !noSharing;
  };

  ASSERT_EQ(expanded.size(), original.getBundles().size());
  std::map<Copy, std::set<Interval>> listed;   // the blocks each copy's records name
  std::map<Copy, std::vector<uint64_t>> uses;  // the addresses each copy's programs and placements name
  for (size_t b = 0; b < expanded.size(); ++b) {
    const kpx::Bundle& source = original.getBundles()[b];
    const kpx::CoreMode mode = source.getCores().front().coreMode;
    ASSERT_TRUE(keys.contains(mode)) << "bundle " << b;
    const std::vector<uint32_t>& copies = keys.at(mode);
    const auto& infos = expanded[b].getRelocationInfo();
    ASSERT_EQ(infos.size(), source.getRelocationInfo().size() * copies.size()) << "bundle " << b;
    for (size_t i = 0; i < infos.size(); ++i) {
      const Copy copy{mode, copies[i % copies.size()]};
      for (const auto& [start, block] : infos[i].blocks) {
        EXPECT_EQ(start, block.start);
        listed[copy].insert({start, start + block.size, block.type});
      }
      for (const auto& [address, unused] : infos[i].relocAddrs) uses[copy].push_back(address);
      if (quenlark::programKind(infos[i]) == quenlark::kMainProgram)
        for (uint64_t program : infos[i].values) uses[copy].push_back(program);
    }
    std::vector<const std::vector<kpx::Target>*> placed;
    for (const kpx::Input& input : expanded[b].getInputs()) placed.push_back(&input.targets);
    for (const kpx::Output& output : expanded[b].getOutputs()) placed.push_back(&output.targets);
    for (const kpx::SectionBinary& section : expanded[b].getSectionBinaries())
      if (kpx::isDeviceMemorySection(section.sectionIdentifier)) placed.push_back(&section.targets);
    for (const kpx::CacheDesignation& cache : expanded[b].getCacheDesignations())
      for (const kpx::CacheBatch& batch : cache.batches) placed.push_back(&batch.targets);
    for (const auto* targets : placed) {
      for (const kpx::Target& target : *targets) {
        const Copy copy{mode, copyKeyOfPlacement(mode, target)};
        const auto& own = listed[copy];
        const bool inside = std::any_of(own.begin(), own.end(), [&](const Interval& block) {
          return target.address >= block.start && target.address < block.end;
        });
        EXPECT_TRUE(inside) << fmt::format("bundle {}: placement 0x{:x} of copy 0x{:x} lies in no block it lists", b,
                                           target.address, copy.second);
        uses[copy].push_back(target.address);
      }
    }
  }

  std::set<Interval> all;
  for (const auto& [copy, blocks] : listed) all.insert(blocks.begin(), blocks.end());
  const Interval* previous = nullptr;
  for (const Interval& block : all) {
    if (previous != nullptr) {
      EXPECT_GE(block.start, previous->end) << fmt::format("blocks [0x{:x}, 0x{:x}) and [0x{:x}, 0x{:x}) overlap",
                                                           previous->start, previous->end, block.start, block.end);
    }
    previous = &block;
    if (shareable(block.type)) continue;
    std::set<Copy> users;
    for (const auto& [copy, addresses] : uses)
      for (uint64_t address : addresses)
        if (address >= block.start && address < block.end) users.insert(copy);
    EXPECT_LE(users.size(), 1u) << fmt::format("private block [0x{:x}, 0x{:x}) of type {} is used by {} copies",
                                               block.start, block.end, block.type, users.size());
  }

  // A shared block is one instance: as many as the model has blocks of its
  // type (the activation blocks: one per offset group).
  const quenlark::RelocatableBlocks sourceBlocks = quenlark::collectRelocationBlocks(original);
  for (uint8_t type : {uint8_t{3}, uint8_t{5}}) {
    if (!shareable(type)) continue;
    const auto expected = std::count_if(sourceBlocks.begin(), sourceBlocks.end(),
                                        [&](const auto& entry) { return entry.second.blockType == type; });
    const auto instances =
        std::count_if(all.begin(), all.end(), [&](const Interval& block) { return block.type == type; });
    EXPECT_EQ(instances, expected) << "instances of the shared blocks of type " << int{type};
  }
}

}  // namespace zktest
