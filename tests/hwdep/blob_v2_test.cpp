// The fixed-position format whose cores are addressed through three tables
// of indirect addresses.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "hwdep/parser_v2.h"
#include "legacy_blob_builder.h"
#include "log_capture.h"

namespace {

using hwtest::ParsedBlob;
using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::IndirectAddressType;
using quenlark::constant::platform::MemorySection;
using MS = MemorySection;

using hwtest::kDead;

TEST(IndexedFixedBlob, EveryFieldGoesToItsMember) {
  const auto d = hwtest::sampleV2();
  const ParsedBlob parsed(hwtest::encodeV2(d));
  const Platform p = parsed.parse();

  EXPECT_EQ(p.getVersion(), 2u);
  EXPECT_EQ(p.getVendor(), "quenlark");
  EXPECT_EQ(p.getDescription(), "legacy-indexed");
  EXPECT_EQ(p.getHardwareName(), "legacy-hw");
  EXPECT_EQ(p.getOverviewWord0(), 11);
  EXPECT_EQ(p.getHardwareVersion(), 3);
  EXPECT_EQ(p.getOverviewByte8(), 2);
  EXPECT_EQ(p.getOverviewWord10(), -7);
  EXPECT_EQ(p.getOverviewWord14(), 1);
  EXPECT_TRUE(p.getOverviewFlag19());

  // Tables 0, 1 and 2 are Base, CoreStep and ClusterStep, the order of kIndirectTypes; the address
  // formula in the next test relies on the same numbering.
  for (size_t t = 0; t < 3; ++t) {
    for (size_t s = 0; s < 21; ++s)
      EXPECT_EQ(static_cast<uint64_t>(p.getIndirectAddress(hwtest::kIndirectTypes[t], hwtest::kV2TableSections[s])), d.tables[t][s])
          << t << "/" << s;
    // SRAM is preset but not in this format's tables.
    EXPECT_EQ(static_cast<uint64_t>(p.getIndirectAddressSram(hwtest::kIndirectTypes[t])), kDead);
    // The 21 sections of the tables plus SRAM make 22, so storing the tables has added no further
    // entry.
    EXPECT_EQ(p.getIndirectAddressMap().at(hwtest::kIndirectTypes[t]).size(), 22u);
  }

  EXPECT_EQ(p.getSystemWord(0), d.systemWords[0]);
  EXPECT_EQ(p.getSystemWord(1), d.systemWords[1]);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.getLegacyAddress(i), d.legacyAddresses[i]);
  EXPECT_EQ(p.getGlobalWord(0), -3);
  EXPECT_EQ(p.getGlobalWord(1), 77);
  EXPECT_EQ(p.getGlobalWord(2), static_cast<int32_t>(0xdeadc0de));
  EXPECT_EQ(p.getLegacyWord(0), 0xFEDCBA98);
  EXPECT_EQ(p.getLegacyWord(1), 200);  // an unsigned byte, stored unchanged

  EXPECT_FALSE(p.getSwitch(0));
  // The thirteen switch bytes start at switch 1, not 0, so byte 12 lands on switch 13 and the
  // switches from 14 on stay false.
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(p.getSwitch(1 + i), d.switches[i] != 0) << 1 + i;
  for (size_t i = 14; i < Platform::kSwitchCount; ++i) EXPECT_FALSE(p.getSwitch(i)) << i;

  // The 42 words in blob order.
  std::vector<size_t> order;
  for (size_t i = 0; i <= 26; ++i) order.push_back(i);
  for (size_t i = 45; i <= 51; ++i) order.push_back(i);
  for (size_t i = 55; i <= 59; ++i) order.push_back(i);
  // The last run steps back: words 0 to 26 keep their index, 27 to 33 go to 45 to 51, 34 to 38 to
  // 55 to 59, and 39 to 41 to 52 to 54. A reader that filled 45 to 59 in one sweep would put word
  // 34 into 52 instead of 55.
  for (size_t i = 52; i <= 54; ++i) order.push_back(i);
  std::vector<bool> filled(Platform::kPropertyCount, false);
  for (size_t w = 0; w < order.size(); ++w) {
    EXPECT_EQ(p.getPropertyValue(order[w]), d.properties[w]) << "word " << w;
    filled[order[w]] = true;
  }
  for (size_t i = 0; i < Platform::kPropertyCount; ++i) {
    if (!filled[i]) {
      EXPECT_EQ(p.getPropertyValue(i), kDead) << i;
    }
  }
  EXPECT_EQ(p.getSizePEInput(), d.properties[8]);
  EXPECT_EQ(p.getSizePEOutput(), d.properties[9]);
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) EXPECT_EQ(p.getCswWord(i), 0);
  EXPECT_TRUE(p.getModuleMap().empty());
}

// Every core gets the twenty-one sections of the tables from its indexes.
TEST(IndexedFixedBlob, AddressesOfEveryCore) {
  const auto d = hwtest::sampleV2();
  const ParsedBlob parsed(hwtest::encodeV2(d));
  const Platform p = parsed.parse();
  ASSERT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  const Core cores[] = {Core::Core0, Core::Core1, Core::GlobalCore};
  // Paired with cores by position. GlobalCore stands third but has index 3, so a reader that
  // counted cores instead of using their index records would be off by one core step.
  const uint64_t coreIndex[] = {0, 1, 3};
  for (uint64_t c = 0; c < 2; ++c) {
    const auto& cluster = p.getClusterInfo(c == 0 ? Cluster::Cluster0 : Cluster::Cluster1);
    ASSERT_EQ(cluster.getCores(), (std::vector<Core>(std::begin(cores), std::end(cores))));
    for (size_t k = 0; k < 3; ++k) {
      const auto& core = cluster.getCoreInfo(cores[k]);
      EXPECT_EQ(core.getAddresses().size(), 21u);
      EXPECT_EQ(core.getOwner(), &cluster);
      for (size_t s = 0; s < 21; ++s) {
        // Base plus cluster index times cluster step plus core index times core step. For
        // GlobalCore of Cluster1 that is tables[0][s] + 1 * tables[2][s] + 3 * tables[1][s].
        EXPECT_EQ(core.getAddress(hwtest::kV2TableSections[s]),
                  d.tables[0][s] + c * d.tables[2][s] + coreIndex[k] * d.tables[1][s])
            << c << "/" << k << "/" << s;
      }
      // SRAM has a preset entry in the indirect tables but none in a core, so the core answers 0
      // and not the filler.
      EXPECT_EQ(core.getAddress(MS::SRAM), 0u);
    }
  }
}

// The end marker is the number 0x12345678 at the end of the fixed fields.
TEST(IndexedFixedBlob, RecordBlockLengthAndMarker) {
  const struct {
    const char* what;
    uint32_t marker;
    bool parses;
  } markers[] = {{"right", 0x12345678, true}, {"reversed", 0x78563412, false}, {"zero", 0, false}};
  for (const auto& c : markers) {
    auto d = hwtest::sampleV2();
    d.endMarker = c.marker;
    const ParsedBlob parsed(hwtest::encodeV2(d));
    if (c.parses) {
      EXPECT_NO_THROW(parsed.parse()) << c.what;
    } else {
      EXPECT_THROW(parsed.parse(), std::runtime_error) << c.what;
    }
  }

  // Without the marker the reader answers false with the fields stored and
  // no cluster built.
  auto d = hwtest::sampleV2();
  // Starting without clusters gives the last check its meaning: a cluster found in p afterwards
  // could come from the second blob alone.
  d.head.records.clear();
  const ParsedBlob start(hwtest::encodeV2(d));
  Platform p = start.parse();
  auto second = hwtest::sampleV2();
  // 9 differs from the 200 in the sample that p is built from, so finding it later proves that the
  // second blob's field was stored.
  second.legacyWord1 = 9;
  second.endMarker = 1;
  const auto bytes = hwtest::encodeV2(second);
  quenlark::hwdep::ParserV2 parser;
  // The reader is called directly because parse() turns a wrong marker into an exception and would
  // leave no description to look at.
  EXPECT_FALSE(parser.populate(p, bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(p.getLegacyWord(1), 9);
  EXPECT_TRUE(p.getClusters().empty());
}

// The length before the record block must be neither negative nor larger
// than the rest of the blob; records must lie inside the block.
TEST(IndexedFixedBlob, ImpossibleLengthsAndCountsAreRefused) {
  const auto good = hwtest::encodeV2(hwtest::sampleV2());
  // The 4 skips the version word. The record count follows the length word, and the first core
  // count lies behind the 4 bytes of that count and the first 8 bytes of the first record.
  const size_t lengthAt = 4 + hwtest::encodeOverview(hwtest::sampleV2().head).size();
  const size_t countAt = lengthAt + 4;
  const size_t firstCoreCountAt = countAt + 4 + 8;
  // A length is measured against the rest of the blob and a count against the block, hence the two
  // different messages for values that are too large. INT_MAX also probes the sum: added to a
  // position in signed 32-bit arithmetic it would overflow.
  const struct {
    const char* what;
    size_t at;
    int32_t value;
    const char* message;
  } cases[] = {
      {"negative length", lengthAt, -1, "Hardware description has a negative record block length (-1)"},
      {"most negative length", lengthAt, INT_MIN, nullptr},
      {"length beyond the blob", lengthAt, 100000, "Hardware description ends before its end marker"},
      {"largest length", lengthAt, INT_MAX, "Hardware description ends before its end marker"},
      {"negative count", countAt, -2, "Hardware description has a negative record count (-2)"},
      {"count beyond the block", countAt, 1000, "Hardware description ends inside its record block"},
      {"negative core count", firstCoreCountAt, -1,
       "Hardware description has a negative core count (-1) in cluster 0x10000"},
      {"core count beyond the block", firstCoreCountAt, 50, "Hardware description ends inside its record block"},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    // The cast to unsigned comes before the shift, so negative values are written as their two's
    // complement bytes: -2 becomes fe ff ff ff, and 100000 becomes a0 86 01 00. at() throws if a
    // computed position misses the blob.
    for (size_t i = 0; i < 4; ++i) bytes.at(c.at + i) = static_cast<uint8_t>(static_cast<uint32_t>(c.value) >> (8 * i));
    const ParsedBlob parsed(bytes);
    zktest::LogCapture logs;
    EXPECT_THROW(parsed.parse(), std::runtime_error) << c.what;
    if (c.message != nullptr) {
      EXPECT_TRUE(logs.contains(spdlog::level::err, c.message)) << c.what;
    }
    EXPECT_FALSE(logs.messages(spdlog::level::err).empty()) << c.what;
  }
}

}  // namespace
