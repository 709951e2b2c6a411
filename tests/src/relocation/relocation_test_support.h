#pragma once

// A small relocatable model as a model file gives it back, and placements
// for it.

#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "relocation/relocation_blocks.h"
#include "relocation/relocation_records.h"

namespace zktest {

inline std::vector<uint64_t> addressesOf(const std::vector<kpx::Target>& targets) {
  std::vector<uint64_t> out;
  for (const kpx::Target& t : targets) out.push_back(t.address);
  return out;
}

// One descriptor per bundle of the model, as the model core keeps them; a
// bundle that cannot be described fails the calling test.
inline std::vector<quenlark::NPUOpDesc> describeBundles(const kpx::Model& model, const quenlark::Platform& platform) {
  std::vector<quenlark::NPUOpDesc> descs;
  for (const kpx::Bundle& bundle : model.getBundles()) {
    quenlark::StatusCode status = quenlark::StatusCode::InternalError;
    descs.emplace_back(bundle, platform, status);
    EXPECT_EQ(status, quenlark::StatusCode::OK);
  }
  return descs;
}

// Bundles have no equality of their own; metadata entries are compared by
// where their payload is.
inline bool sameBundle(const kpx::Bundle& a, const kpx::Bundle& b) {
  const auto sameMetadata = [](const std::vector<kpx::Metadatum>& x, const std::vector<kpx::Metadatum>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i].payloadPath != y[i].payloadPath || x[i].offset != y[i].offset || x[i].size != y[i].size) return false;
    return true;
  };
  return a.getInferenceScenario() == b.getInferenceScenario() && a.getCores() == b.getCores() &&
         a.getInputs() == b.getInputs() && a.getOutputs() == b.getOutputs() &&
         a.getSequenceLengths() == b.getSequenceLengths() && a.getSectionBinaries() == b.getSectionBinaries() &&
         sameMetadata(a.getMetadata(), b.getMetadata()) && a.getRmemIds() == b.getRmemIds() &&
         a.getCacheDesignations() == b.getCacheDesignations() && a.getRelocationInfo() == b.getRelocationInfo();
}

inline bool sameBundles(const std::vector<kpx::Bundle>& a, const std::vector<kpx::Bundle>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!sameBundle(a[i], b[i])) return false;
  return true;
}

// One bundle on core 0 of cluster 0 whose device memory is four blocks: its
// main program (ordinary), its input (type 1), its output (type 2) and its
// weights (type 4). The program's words encode the input, an address inside
// the output and one inside the weights; a cache batch lives in the weights.
struct RelocatableFixture {
  static constexpr uint64_t kProgram = 0x10000000;
  static constexpr uint64_t kInput = 0x20000000;
  static constexpr uint64_t kOutput = 0x20001000;
  static constexpr uint64_t kWeights = 0x30000000;
  static constexpr uint64_t kProgramSize = 0x1000;
  static constexpr uint64_t kWeightsSize = 0x4000;

  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0);

  kpx::RelocationInfo info() const {
    kpx::RelocationInfo r = makeRelocation({{kProgram, kProgramSize, 0},
                                            {kInput, 0x100, 1},
                                            {kOutput, 0x100, 2},
                                            {kWeights, kWeightsSize, 4}});
    r.relocAddrs[kInput] = {{1}, {}, {2}};
    r.relocAddrs[kOutput + 0x40] = {{3}, {}, {}};
    r.relocAddrs[kWeights + 0x10] = {{5}, {6}, {}};
    r.values = {kProgram};
    return r;
  }

  kpx::Bundle bundle() const {
    kpx::Bundle b = makeBundle({core});
    b.setInputs({makeInput({4, 4, 16}, {4, 4, 16}, {4, 4, 16}, {makeTarget(core, kInput)})});
    b.setOutputs({makeOutput({2, 2, 8}, {2, 2, 8}, {2, 2, 8}, {makeTarget(core, kOutput)})});
    b.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, kProgramSize, {makeTarget(core, kProgram)}),
                          makeSection(kpx::SectionIdentifier::DDR_weight, kWeightsSize, {makeTarget(core, kWeights)}),
                          makeSection(kpx::SectionIdentifier::IMEM, 0x100, {makeTarget(core, kWeights + 0x3000)})});
    kpx::CacheDesignation cache;
    cache.name = "kv";
    cache.type = kpx::CacheType::Batch;
    cache.size = 0x800;
    cache.targets = {makeTarget(core, kWeights + 0x2000)};
    cache.batches = {{0, {makeTarget(core, kWeights + 0x2000)}}, {1, {makeTarget(core, kWeights + 0x2800)}}};
    b.setCacheDesignations({cache});
    b.setRelocationInfo({info()});
    return b;
  }

  kpx::Model model() const { return writeAndRead(makeModel({bundle()})); }

  // Each block at the address the map gives its base, with exactly its size.
  static quenlark::BlockPlacement place(const quenlark::RelocatableBlocks& blocks,
                                        const std::map<uint64_t, uint64_t>& to) {
    quenlark::BlockPlacement placement;
    for (const auto& [base, address] : to) placement[base] = {address, blocks.count(base) ? blocks.at(base).size : 0};
    return placement;
  }

  // Every block moved; the output lands below the input.
  const std::map<uint64_t, uint64_t> moves = {
      {kProgram, 0x140000000}, {kInput, 0x150002000}, {kOutput, 0x150000000}, {kWeights, 0x160000000}};
};

}  // namespace zktest
