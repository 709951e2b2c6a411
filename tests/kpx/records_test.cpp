/*
 * Pins down the plain record types: what a fresh one holds, how a Target picks its placement id,
 * whether copies share storage, and how Bundle hands out its lists. Everything is built in memory,
 * with no file involved, and the tests share no state. The placement test leans on the unset
 * cluster and core values that the defaults test fixes, so a change to those sentinels has to be
 * made in both.
 */
#include <gtest/gtest.h>

#include "kpx/model.h"
#include "kpx/records.h"

namespace {

using namespace kpx;

// The unset marker differs by field: -1 for the signed ones, and 15, 31 or 255 for others. Casting
// an enum to its integer type checks the raw number, whichever enumerator carries it.
TEST(KpxRecords, DefaultsMarkEveryEnumAsUnset) {
  const Target target;
  EXPECT_EQ(target.section, 31u);
  EXPECT_EQ(target.auxiliaryMode, 15);
  EXPECT_EQ(target.coreConfig.coreMode, CoreMode::Error);
  EXPECT_EQ(target.cluster, 0x7fff0000u);
  EXPECT_EQ(target.core, 0xffffu);
  EXPECT_EQ(target.coreConfig.cluster, 0x7fff0000u);
  EXPECT_EQ(target.coreConfig.core, 0xffffu);

  const Input input;
  EXPECT_EQ(static_cast<int8_t>(input.ioType), -1);
  EXPECT_EQ(static_cast<uint8_t>(input.repositionType), 15);
  EXPECT_EQ(static_cast<uint8_t>(input.npuDataType), 15);
  EXPECT_EQ(input.seqLenIndex, (std::array<int32_t, 3>{-1, -1, -1}));
  const Output output;
  EXPECT_EQ(static_cast<int8_t>(output.ioType), -1);
  EXPECT_EQ(output.seqLenIndex, (std::array<int32_t, 3>{-1, -1, -1}));

  const SectionBinary section;
  EXPECT_EQ(static_cast<uint32_t>(section.sectionIdentifier), 31u);
  EXPECT_EQ(section.attributeByte, 255);
  EXPECT_FALSE(section.inPlace);

  const SequenceLength length;
  EXPECT_EQ(static_cast<uint8_t>(length.type), 255);
  EXPECT_FALSE(length.cache);
  const SequenceLengthAxis axis;
  // A multiplier of 1 and a bias of 0 are the neutral values for scaling and adding, unlike the
  // out-of-band markers used for the enums.
  EXPECT_EQ(axis.multiplier, 1.0f);
  EXPECT_EQ(axis.bias, 0.0f);
  EXPECT_EQ(static_cast<uint8_t>(axis.type), 255);
  EXPECT_EQ(static_cast<uint8_t>(axis.axis), 15);

  const RmemId rmem;
  EXPECT_EQ(static_cast<int8_t>(rmem.type), -1);
  EXPECT_EQ(rmem.multiplier, 1.0f);
  const CacheDesignation cache;
  EXPECT_EQ(static_cast<uint8_t>(cache.type), 15);
  const RelocationInfo reloc;
  EXPECT_EQ(reloc.lowNibble, 15u);
  EXPECT_EQ(reloc.highNibble, 15);
  EXPECT_EQ(RelocationBlock{}.type, 31);

  const Metadatum entry;
  EXPECT_EQ(entry.kind, 255);
  EXPECT_EQ(entry.size, 0u);
  EXPECT_FALSE(entry.llm || entry.memory || entry.dummyFill || entry.inPlace);
  const GcExecutor gc;
  EXPECT_FALSE(gc.is_present);
  EXPECT_EQ(gc.executorSize, 0u);
}

TEST(KpxRecords, PlacementRuleFallsBackToEmbeddedCoreOnlyForTheUnsetPair) {
  struct Case {
    uint32_t cluster, core, embeddedCluster, embeddedCore, expected;
  };
  // Cluster fills the high 16 bits and core the low 16, so 0x20000 with 3 gives 0x20003. A core of
  // 0xffff alone is kept as it is, giving 0x1ffff. When the embedded pair is unset too, the result
  // is 0x7fffffff.
  const Case cases[] = {
      {0x7fff0000, 0xffff, 0x20000, 3, 0x20003},  // unset own id: embedded Cluster1/Core2
      {0x10000, 1, 0x20000, 3, 0x10001},          // own id wins whatever is embedded
      {0x7fff0000, 1, 0x20000, 3, 0x7fff0001},    // only the full unset pair falls back
      {0x10000, 0xffff, 0x20000, 3, 0x1ffff},
      {0x7fff0000, 0xffff, 0x7fff0000, 0xffff, 0x7fffffff},
  };
  for (const Case& c : cases) {
    Target target;
    target.cluster = c.cluster;
    target.core = c.core;
    target.coreConfig.cluster = c.embeddedCluster;
    target.coreConfig.core = c.embeddedCore;
    EXPECT_EQ(target.placementId(), c.expected) << std::hex << c.cluster << "/" << c.core;
  }
}

TEST(KpxRecords, CopyingAnInputCopiesEveryListIndependently) {
  Input source;
  Target target;
  target.coreConfig.targetCores = {1, 2};
  target.auxiliaryList = {3};
  source.targets = {target};
  source.scales = {0.5f, 0.25f};
  source.references = {RepositionReference{{1}, {2}, {3}}};
  source.userDataTypes = {DataType::Float32};
  source.zeroPoints = {-3};
  source.name = "in0";

  // The copy is taken before the edits below, which append, clear and overwrite in place.
  // Overwriting matters because a shared buffer would show the new value even with the size
  // unchanged. The lists nested inside targets check that the copy goes deeper than one level.
  Input copy = source;
  source.targets[0].coreConfig.targetCores.push_back(9);
  source.targets[0].auxiliaryList.clear();
  source.scales[0] = 7.0f;
  source.references[0].dst[0] = 99;
  source.userDataTypes.push_back(DataType::Int8);
  source.zeroPoints[0] = 5;

  EXPECT_EQ(copy.targets[0].coreConfig.targetCores, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(copy.targets[0].auxiliaryList, (std::vector<uint32_t>{3}));
  EXPECT_EQ(copy.scales[0], 0.5f);
  EXPECT_EQ(copy.references[0].dst[0], 3);
  EXPECT_EQ(copy.userDataTypes.size(), 1u);
  EXPECT_EQ(copy.zeroPoints[0], -3);
  EXPECT_EQ(copy.name, "in0");
}

TEST(KpxRecords, BundleSettersReplaceListsAndGettersExposeThem) {
  Bundle bundle;
  EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::Error);
  bundle.setInferenceScenario(InferenceScenario::LLM);
  bundle.setCores({CoreConfig{}, CoreConfig{}});
  bundle.setInputs({Input{}});
  bundle.setOutputs({Output{}, Output{}, Output{}});
  bundle.setRelocationInfo({RelocationInfo{}});
  // The second call passes one core after two, so a final size of 1 tells replacing from
  // appending, which would give 3.
  bundle.setCores({CoreConfig{}});
  EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::LLM);
  EXPECT_EQ(bundle.getCores().size(), 1u);
  EXPECT_EQ(bundle.getInputs().size(), 1u);
  EXPECT_EQ(bundle.getOutputs().size(), 3u);
  EXPECT_EQ(bundle.getRelocationInfo().size(), 1u);
  // Growing the list through the getter and reading it back works only if the getter returns a
  // reference to the bundle's own vector.
  bundle.getSectionBinaries().emplace_back();
  EXPECT_EQ(bundle.getSectionBinaries().size(), 1u);
}

}  // namespace
