// The sectioned format whose cores are addressed through three tables of
// indirect addresses: which byte goes where, the address computation, the
// record kinds and the end marker.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "hwdep/parser_v3.h"
#include "legacy_blob_builder.h"
#include "log_capture.h"

namespace {

using hwtest::IndexRecord;
using hwtest::ParsedBlob;
using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::IndirectAddressType;
using quenlark::constant::platform::MemorySection;
using MS = MemorySection;

using hwtest::kDead;

uint64_t indirect(const Platform& p, IndirectAddressType type, MS section) {
  return static_cast<uint64_t>(p.getIndirectAddress(type, section));
}

TEST(IndexedSectionedBlob, EveryFieldGoesToItsMember) {
  const auto d = hwtest::sampleV3();
  const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
  const Platform p = parsed.parse();

  EXPECT_EQ(p.getVersion(), 3u);
  EXPECT_EQ(p.getVendor(), "quenlark");
  EXPECT_EQ(p.getDescription(), "legacy-indexed");
  EXPECT_EQ(p.getHardwareName(), "legacy-hw");
  EXPECT_EQ(p.getOverviewWord0(), 11);
  EXPECT_EQ(p.getHardwareVersion(), 3);
  EXPECT_EQ(p.getOverviewByte8(), 2);
  EXPECT_TRUE(p.getOverviewFlag9());
  EXPECT_EQ(p.getOverviewWord10(), -7);
  EXPECT_EQ(p.getOverviewWord14(), 1);
  EXPECT_FALSE(p.getOverviewFlag18());
  EXPECT_TRUE(p.getOverviewFlag19());

  // The three tables fill their ten sections; the other preset sections keep
  // the filler and no other section gains an entry.
  for (size_t t = 0; t < 3; ++t) {
    for (size_t s = 0; s < 10; ++s)
      EXPECT_EQ(indirect(p, hwtest::kIndirectTypes[t], hwtest::kV3TableSections[s]), d.tables[t][s]) << t << "/" << s;
    EXPECT_EQ(indirect(p, hwtest::kIndirectTypes[t], MS::BUFFERSE0), kDead);
    EXPECT_EQ(indirect(p, hwtest::kIndirectTypes[t], MS::ALMEM), kDead);
    EXPECT_EQ(p.getIndirectAddressMap().at(hwtest::kIndirectTypes[t]).size(), 22u);
  }

  EXPECT_EQ(p.getSystemWord(0), 0x6161616161u);
  EXPECT_EQ(p.getSystemWord(1), 0x6262626262u);
  EXPECT_EQ(p.getGlobalWord(0), -9);
  EXPECT_EQ(p.getGlobalWord(1), 12);
  EXPECT_EQ(p.getGlobalWord(2), static_cast<int32_t>(0xdeadc0de));
  EXPECT_EQ(p.getGlobalWord(3), static_cast<int32_t>(0xdeadc0de));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getCswWord(i), d.csw[i]);

  // ".GNL" word i goes to property kGeneral[i]; ".VOL" word i to kVolume[i].
  const size_t kGeneral[27] = {27, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                               14, 15, 18, 19, 20, 21, 22, 23, 24, 26, 28, 29, 30};
  const size_t kVolume[7] = {46, 47, 48, 49, 50, 51, 60};
  std::vector<bool> filled(Platform::kPropertyCount, false);
  for (size_t i = 0; i < 27; ++i) {
    EXPECT_EQ(p.getPropertyValue(kGeneral[i]), d.general[i]) << "word " << i;
    filled[kGeneral[i]] = true;
  }
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(p.getPropertyValue(kVolume[i]), d.volume[i]) << "volume word " << i;
    filled[kVolume[i]] = true;
  }
  for (size_t i = 0; i < Platform::kPropertyCount; ++i) {
    if (!filled[i]) {
      EXPECT_EQ(p.getPropertyValue(i), kDead) << i;
    }
  }
  EXPECT_EQ(p.getSizePEInput(), d.general[8]);
  EXPECT_EQ(p.getSizePEOutput(), d.general[9]);

  // Members that only other versions give keep their presets.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p.getLegacyAddress(i), kDead);
  EXPECT_EQ(p.getLegacyWord(0), 0xdeadc0de);
  EXPECT_EQ(p.getLegacyWord(1), 0x7fffffff);
  EXPECT_TRUE(p.getModuleMap().empty());
  EXPECT_TRUE(p.getCoreRecordOffsets().empty());
}

// Each switch byte alone, so a swapped pair cannot hide.
TEST(IndexedSectionedBlob, SwitchBytesGoToTheirSwitches) {
  const size_t kSwitchOfByte[9] = {2, 3, 4, 14, 5, 6, 7, 8, 15};
  for (size_t byte = 0; byte < 9; ++byte) {
    auto d = hwtest::sampleV3();
    d.switches = {};
    d.switches[byte] = 0x80;  // any byte but 0 is true
    const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
    const Platform p = parsed.parse();
    for (size_t i = 0; i < Platform::kSwitchCount; ++i)
      EXPECT_EQ(p.getSwitch(i), i == kSwitchOfByte[byte]) << "byte " << byte << ", switch " << i;
  }
}

// The word at +14 counts from 1 and is kept only up to 3 in this format; the
// byte at +8 only below 5.
TEST(IndexedSectionedBlob, OverviewConversions) {
  const struct {
    int32_t word14;
    int32_t stored;
  } words[] = {{0, 0x7fffffff}, {1, 0}, {2, 1}, {3, 2}, {4, 0x7fffffff}, {5, 0x7fffffff}, {-1, 0x7fffffff}};
  for (const auto& c : words) {
    auto d = hwtest::sampleV3();
    d.head.word14 = c.word14;
    const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
    EXPECT_EQ(parsed.parse().getOverviewWord14(), c.stored) << c.word14;
  }
  const struct {
    uint8_t byte8;
    int32_t stored;
  } bytes[] = {{0, 0}, {4, 4}, {5, 0x7fffffff}, {255, 0x7fffffff}};
  for (const auto& c : bytes) {
    auto d = hwtest::sampleV3();
    d.head.byte8 = c.byte8;
    const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
    EXPECT_EQ(parsed.parse().getOverviewByte8(), c.stored) << int{c.byte8};
  }
}

// A core's address is base + cluster index x cluster step + core index x
// core step; an index that no record gives is 0.
TEST(IndexedSectionedBlob, AddressesFromTheIndexes) {
  auto d = hwtest::sampleV3();
  d.head.records = {{true, 0x10000, 1, {1, 0xfffe}}, {false, 1, 2, {}}};
  const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
  const Platform p = parsed.parse();
  ASSERT_EQ(p.getClusters(), std::vector<Cluster>{Cluster::Cluster0});
  const auto& cluster = p.getClusterInfo(Cluster::Cluster0);
  ASSERT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::GlobalCore}));
  for (size_t s = 0; s < 10; ++s) {
    const MS section = hwtest::kV3TableSections[s];
    const uint64_t base = d.tables[0][s], coreStep = d.tables[1][s], clusterStep = d.tables[2][s];
    EXPECT_EQ(cluster.getCoreInfo(Core::Core0).getAddress(section), base + clusterStep + 2 * coreStep) << s;
    EXPECT_EQ(cluster.getCoreInfo(Core::GlobalCore).getAddress(section), base + clusterStep) << s;
  }
  // Exactly the ten sections, each core owned by its cluster.
  for (Core core : cluster.getCores()) {
    EXPECT_EQ(cluster.getCoreInfo(core).getAddresses().size(), 10u);
    EXPECT_EQ(cluster.getCoreInfo(core).getOwner(), &cluster);
    EXPECT_EQ(cluster.getCoreInfo(core).getCore(), core);
    EXPECT_EQ(cluster.getCoreInfo(core).getAddress(MS::RMEM), 0u);
  }
  EXPECT_EQ(cluster.getCoreInfo(Core::Core0).getTargetId(), "00");
  EXPECT_EQ(cluster.getCoreInfo(Core::GlobalCore).getTargetId(), "0x");
}

// The sample's two clusters with per-core indexes, and 64-bit arithmetic that
// wraps, negative indexes included.
TEST(IndexedSectionedBlob, AddressesOfEveryCoreAndWrapping) {
  auto d = hwtest::sampleV3();
  {
    const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
    const Platform p = parsed.parse();
    const int64_t coreIndex[] = {0, 1, 3};  // cores 1, 2, 0xfffe
    const Core cores[] = {Core::Core0, Core::Core1, Core::GlobalCore};
    for (int c = 0; c < 2; ++c) {
      const auto& cluster = p.getClusterInfo(c == 0 ? Cluster::Cluster0 : Cluster::Cluster1);
      for (int k = 0; k < 3; ++k) {
        for (size_t s = 0; s < 10; ++s) {
          EXPECT_EQ(cluster.getCoreInfo(cores[k]).getAddress(hwtest::kV3TableSections[s]),
                    d.tables[0][s] + c * d.tables[2][s] + coreIndex[k] * d.tables[1][s]);
        }
      }
    }
  }
  d.head.records = {{true, 0x20000, 3, {2}}, {false, 2, -1, {}}};
  d.tables[0][3] = ~0ull;                  // DDR base all ones
  d.tables[1][3] = 1;                      // core step 1, index -1
  d.tables[2][3] = 0x8000000000000000ull;  // cluster step, index 3
  const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
  const Platform p = parsed.parse();
  EXPECT_EQ(p.getClusterInfo(Cluster::Cluster1).getCoreInfo(Core::Core1).getAddress(MS::DDR),
            ~0ull + 3 * 0x8000000000000000ull - 1);
}

// Repeated records: a later cluster record replaces the cluster with its own
// cores, a later index replaces the earlier; an empty block gives no clusters.
TEST(IndexedSectionedBlob, RepeatedAndEmptyRecords) {
  auto d = hwtest::sampleV3();
  d.head.records = {
      {true, 0x10000, 5, {1, 2, 3}},
      {false, 2, 7, {}},
      {true, 0x10000, 1, {2}},
      {false, 2, 4, {}},
  };
  {
    const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
    const Platform p = parsed.parse();
    const auto& cluster = p.getClusterInfo(Cluster::Cluster0);
    ASSERT_EQ(cluster.getCores(), std::vector<Core>{Core::Core1});
    EXPECT_EQ(cluster.getCoreInfo(Core::Core1).getAddress(MS::IMEM),
              d.tables[0][4] + 1 * d.tables[2][4] + 4 * d.tables[1][4]);
  }
  d.head.records.clear();
  const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
  const Platform p = parsed.parse();
  EXPECT_TRUE(p.getClusters().empty());
  EXPECT_EQ(p.getCswWord(4), 9);
}

// The multi-core group is reached through the global core; without a global
// core it stays a bare entry and no ownerless global core appears.
TEST(IndexedSectionedBlob, MultiCoreGroupHasNoAddressesOfItsOwn) {
  auto d = hwtest::sampleV3();
  d.head.records = {{true, 0x10000, 0, {1, 0xfffd, 0xfffe}},
                    {true, 0x20000, 1, {1, 0xfffd}},
                    {false, 0xfffd, 5, {}},
                    {false, 0xfffe, 2, {}}};
  const ParsedBlob parsed(hwtest::encodeV3(d).bytes());
  const Platform p = parsed.parse();

  const auto& withGlobal = p.getClusterInfo(Cluster::Cluster0);
  EXPECT_EQ(withGlobal.getCoreInfo(Core::MultiCore).getCore(), Core::GlobalCore);
  EXPECT_EQ(withGlobal.getCoreInfo(Core::MultiCore).getAddress(MS::DDR), d.tables[0][3] + 2 * d.tables[1][3]);

  const auto& alone = p.getClusterInfo(Cluster::Cluster1);
  EXPECT_EQ(alone.getCores(), (std::vector<Core>{Core::Core0, Core::MultiCore}));
  EXPECT_THROW(alone.getCoreInfo(Core::MultiCore), std::out_of_range);
  EXPECT_THROW(alone.getCoreInfo(Core::GlobalCore), std::out_of_range);
}

// The end marker is the number 0x12345678; its text, another number or
// nothing fails the parse.
TEST(IndexedSectionedBlob, EndMarker) {
  const struct {
    const char* what;
    std::string trailer;
  } cases[] = {
      {"the text", "0x12345678"},
      {"big-endian", std::string("\x12\x34\x56\x78", 4)},
      {"missing", ""},
      {"cut short", std::string("\x78\x56\x34", 3)},
  };
  for (const auto& c : cases) {
    auto blob = hwtest::encodeV3(hwtest::sampleV3());
    blob.trailer = c.trailer;
    const ParsedBlob parsed(blob.bytes());
    EXPECT_THROW(parsed.parse(), std::runtime_error) << c.what;
  }
  // Bytes after the marker are not looked at.
  auto blob = hwtest::encodeV3(hwtest::sampleV3());
  blob.trailer += "tail";
  const ParsedBlob parsed(blob.bytes());
  EXPECT_EQ(parsed.parse().getClusters().size(), 2u);
}

// Without the marker the reader answers false after storing the fixed
// fields, and builds no cluster.
TEST(IndexedSectionedBlob, WrongMarkerStoresFieldsButNoClusters) {
  auto empty = hwtest::sampleV3();
  empty.head.records.clear();
  const ParsedBlob start(hwtest::encodeV3(empty).bytes());
  Platform p = start.parse();

  auto d = hwtest::sampleV3();
  d.head.name = "second";
  d.csw = {1, 2, 3, 4, 5};
  auto blob = hwtest::encodeV3(d);
  blob.trailer = "0x12345678";
  const auto bytes = blob.bytes();
  quenlark::hwdep::ParserV3 parser;
  EXPECT_FALSE(parser.populate(p, bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(p.getHardwareName(), "second");
  EXPECT_EQ(p.getCswWord(4), 5);
  EXPECT_TRUE(p.getClusters().empty());
}

// Sections are found by searching: a missing one fails with the search's
// message unless a later identifier stands in for it.
TEST(IndexedSectionedBlob, SectionSearch) {
  for (const char* id : {".CSW", ".VOL"}) {
    auto blob = hwtest::encodeV3(hwtest::sampleV3());
    blob.drop(".CSW");
    if (std::string(id) == ".VOL") blob.drop(".VOL");
    const ParsedBlob parsed(blob.bytes());
    zktest::LogCapture logs;
    EXPECT_THROW(parsed.parse(), std::runtime_error) << id;
    EXPECT_TRUE(logs.contains(spdlog::level::err, "Failed to seek section identifier")) << id;
  }
  // The search itself over the format's identifiers.
  const std::string text = "....SWC.GNL.AGO";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<uint32_t>(text.size());
  using quenlark::hwdep::ParserV3;
  EXPECT_EQ(ParserV3::goOffset(3, bytes, size), bytes + 7);           // ".SWC" is later than ".AGO" and comes first
  EXPECT_EQ(ParserV3::goOffset(7, bytes, size), bytes + 7);           // ".SWC" itself
  EXPECT_EQ(ParserV3::goOffset(8, bytes, size), bytes + 11);          // ".GNL"
  EXPECT_EQ(ParserV3::goOffset(2, bytes + 8, size - 8), bytes + 15);  // ".AGO" after ".GNL"
  zktest::LogCapture logs;
  EXPECT_EQ(ParserV3::goOffset(9, bytes, size), nullptr);          // neither ".VOL" nor ".CSW"
  EXPECT_EQ(ParserV3::goOffset(2, bytes + 8, size - 9), nullptr);  // ".AGO" not wholly inside
  EXPECT_EQ(ParserV3::goOffset(11, bytes, size), nullptr);         // no such kind
  EXPECT_EQ(logs.count(spdlog::level::err), 3u);
}

}  // namespace
