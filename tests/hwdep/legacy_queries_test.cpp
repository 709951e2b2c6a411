// Queries in the terms of the oldest blob format: properties by id, core
// names, record slots and the record count.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "legacy_blob_builder.h"
#include "log_capture.h"

namespace {

using hwtest::ParsedBlob;
using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::MemorySection;
using MS = MemorySection;
using CoreName = Platform::CoreName;

uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A property id is the position of its value in an oldest-format blob,
// counted after the version word: every id answers the word found there (a
// switch as 0 or 1), and every other id 0xffffffff with its log line.
TEST(LegacyQueries, PropertiesByIdAreBlobPositions) {
  const auto bytes = hwtest::encodeV1(hwtest::sampleV1());
  const ParsedBlob parsed(bytes);
  const Platform p = parsed.parse();
  for (uint32_t id = 0; id <= 260; ++id) {
    zktest::LogCapture logs;
    const uint32_t answer = p.getProperty(id);
    const bool property = id % 4 == 0 && id >= 20 && id <= 204;
    if (property) {
      const uint32_t word = wordAt(bytes, id + 4);
      const bool isSwitch = id >= 128 && id <= 156;
      EXPECT_EQ(answer, isSwitch ? (word != 0 ? 1u : 0u) : word) << id;
      EXPECT_TRUE(logs.records().empty()) << id;
      continue;
    }
    EXPECT_EQ(answer, 0xffffffffu) << id;
    const bool knownField = id == 4 || id == 8 || id == 12 || id == 16 || id == 208;
    const std::string text = (knownField ? "Unexpected property, " : "Unexpected Property, ") + std::to_string(id);
    ASSERT_EQ(logs.records().size(), 1u) << id;
    EXPECT_EQ(logs.records()[0].level, spdlog::level::err);
    EXPECT_EQ(logs.records()[0].message, text);
    EXPECT_EQ(logs.records()[0].function, "getProperty");
    EXPECT_NE(logs.records()[0].file.find("hw_dep"), std::string::npos);
  }
  zktest::LogCapture logs;
  EXPECT_EQ(p.getProperty(0xffffffff), 0xffffffffu);
  EXPECT_TRUE(logs.contains(spdlog::level::err, "Unexpected Property, 4294967295"));
}

// On a carried description the ids answer the lower halves of its members.
TEST(LegacyQueries, PropertiesOfACarriedDescription) {
  const Platform p("tarsa-rc");
  EXPECT_EQ(p.getProperty(52), static_cast<uint32_t>(p.getSizePEInput()));
  EXPECT_EQ(p.getProperty(56), static_cast<uint32_t>(p.getSizePEOutput()));
  for (uint32_t i = 0; i <= 26; ++i) EXPECT_EQ(p.getProperty(20 + 4 * i), static_cast<uint32_t>(p.getPropertyValue(i)));
  for (uint32_t i = 0; i <= 7; ++i) EXPECT_EQ(p.getProperty(128 + 4 * i), p.getSwitch(i) ? 1u : 0u);
  for (uint32_t i = 0; i <= 6; ++i)
    EXPECT_EQ(p.getProperty(160 + 4 * i), static_cast<uint32_t>(p.getPropertyValue(45 + i)));
  for (uint32_t i = 0; i <= 4; ++i)
    EXPECT_EQ(p.getProperty(188 + 4 * i), static_cast<uint32_t>(p.getPropertyValue(55 + i)));
}

TEST(LegacyQueries, CoreCapability) {
  const struct {
    const char* hw;
    std::vector<CoreName> names;
  } cases[] = {
      {"bellmir-ra", {CoreName::Core0, CoreName::GlobalCore}},
      {"bellmir-rb", {CoreName::Core0}},
      {"tarsa-rb", {CoreName::Core0, CoreName::Core1, CoreName::Core2, CoreName::Core3, CoreName::GlobalCore}},
  };
  for (const auto& c : cases) {
    zktest::LogCapture logs;
    EXPECT_EQ(Platform(c.hw).getCoreCapability(), c.names) << c.hw;
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, spdlog::level::info);
    EXPECT_EQ(logs.records()[0].message, "getCoreCapability is deprecated");
    EXPECT_EQ(logs.records()[0].function, "getCoreCapability");
  }

  // Cores without a name are logged and listed as core0.
  Platform p("bellmir-ra");
  auto& cluster = p.getOrAddClusterInfo(Cluster::Cluster0);
  cluster.setCoreInfo(Core::MultiCore, Platform::CoreInfo(&cluster, Core::MultiCore));
  cluster.setCoreInfo(Core::Error, Platform::CoreInfo(&cluster, Core::Error));
  {
    zktest::LogCapture logs;
    EXPECT_EQ(p.getCoreCapability(),
              (std::vector<CoreName>{CoreName::Core0, CoreName::Core0, CoreName::GlobalCore, CoreName::Core0}));
    EXPECT_EQ(logs.messages(spdlog::level::err), (std::vector<std::string>{"Invalid core", "Invalid core"}));
  }

  // Only cluster 0 counts; without it the query fails.
  p.getClusterInfoMap().erase(Cluster::Cluster0);
  try {
    p.getCoreCapability();
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
}

TEST(LegacyQueries, SlotsToSections) {
  const struct {
    uint32_t slot;
    MS section;
  } known[] = {{8, MS::BUFFER},
               {16, MS::BUFFERSE0},
               {24, MS::BUFFERSE1},
               {32, MS::BUFFERSE2},
               {40, MS::WMEM},
               {48, MS::DDR},
               {56, MS::IMEM},
               {64, MS::DLMEM},
               {72, MS::CLMEM},
               {80, MS::ALMEM},
               {88, MS::DAMEM},
               {96, MS::CAMEM},
               {104, MS::AAMEM},
               {112, MS::SMEM},
               {120, MS::BRAM},
               {128, MS::STATUS_REGISTER},
               {136, MS::CONTROL_REGISTER}};
  size_t found = 0;
  for (uint32_t slot = 0; slot <= 300; ++slot) {
    MS expected = MS::Error;
    for (const auto& k : known) {
      if (k.slot == slot) expected = k.section;
    }
    if (expected != MS::Error) ++found;
    EXPECT_EQ(Platform::toMemorySection(slot), expected) << slot;
  }
  EXPECT_EQ(found, 17u);
  EXPECT_EQ(Platform::toMemorySection(57), MS::Error);
  EXPECT_EQ(Platform::toMemorySection(0xffffffff), MS::Error);
}

// A slot's address is base plus the core's address of its section; the five
// description-wide slots ignore base.
TEST(LegacyQueries, SlotAddresses) {
  const auto d = hwtest::sampleV1();
  const ParsedBlob parsed(hwtest::encodeV1(d));
  Platform p = parsed.parse();
  const auto& core0 = d.records[2];   // name 1
  const auto& global = d.records[1];  // name 0
  ASSERT_EQ(core0.name, 1u);
  ASSERT_EQ(global.name, 0u);
  for (uint32_t s = 0; s < 17; ++s) {
    const uint32_t slot = 8 * (s + 1);
    EXPECT_EQ(p.getSlotAddress(1, slot, 0x100), 0x100 + uint64_t{core0.slots[s]}) << slot;
    EXPECT_EQ(p.getSlotAddress(0, slot, 0), uint64_t{global.slots[s]}) << slot;
  }
  // Absent cores, slots between the named ones and slots of no section give
  // base alone.
  EXPECT_EQ(p.getSlotAddress(7, 56, 0x100), 0x100u);
  EXPECT_EQ(p.getSlotAddress(2, 56, 0x100), 0x100u);
  EXPECT_EQ(p.getSlotAddress(1, 57, 0x100), 0x100u);
  EXPECT_EQ(p.getSlotAddress(1, 184, 0x100), 0x100u);
  // The wide slots: two addresses, an unsigned word, two signed words.
  for (uint64_t base : {uint64_t{0}, uint64_t{0x100}}) {
    EXPECT_EQ(p.getSlotAddress(1, 144, base), p.getLegacyAddress(0));
    EXPECT_EQ(p.getSlotAddress(1, 152, base), p.getLegacyAddress(1));
    EXPECT_EQ(p.getSlotAddress(1, 160, base), static_cast<uint64_t>(p.getLegacyWord(0)));
    EXPECT_EQ(p.getSlotAddress(1, 168, base), 0xFFFFFFFFFFFFFFF3ull);  // -13, sign-extended
    EXPECT_EQ(p.getSlotAddress(1, 176, base), static_cast<uint64_t>(p.getGlobalWord(1)));
  }
  // Asking never adds a core to the description.
  EXPECT_EQ(p.getClusterInfo(Cluster::Cluster0).getCores(),
            (std::vector<Core>{Core::Core0, Core::Core2, Core::GlobalCore}));

  // On a carried description: core 1 of cluster 0.
  Platform tarsa("tarsa-rb");
  EXPECT_EQ(tarsa.getSlotAddress(1, 56, 0x100),
            0x100 + tarsa.getClusterInfo(Cluster::Cluster0).getCoreInfo(Core::Core0).getAddress(MS::IMEM));
  EXPECT_EQ(tarsa.getSlotAddress(7, 56, 0x100), 0x100u);

  // A description without cluster 0 gains an empty one by asking.
  auto v3 = hwtest::sampleV3();
  v3.head.records = {{true, 0x20000, 0, {1}}};
  const ParsedBlob other(hwtest::encodeV3(v3).bytes());
  Platform noCluster0 = other.parse();
  EXPECT_EQ(noCluster0.getSlotAddress(1, 56, 0x40), 0x40u);
  EXPECT_EQ(noCluster0.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
  EXPECT_EQ(noCluster0.getClusterInfo(Cluster::Cluster0).getCluster(), Cluster::Error);
  EXPECT_TRUE(noCluster0.getClusterInfo(Cluster::Cluster0).getCores().empty());
}

// The word at byte 212, whatever the version.
TEST(LegacyQueries, CoreRecordCount) {
  const auto v1 = hwtest::encodeV1(hwtest::sampleV1());
  const ParsedBlob parsed(v1);
  EXPECT_EQ(parsed.parse().getCoreRecordCount(), 3u);
  for (const auto& name : Platform::getAvailableHardwareNames()) {
    const Platform p(name);
    const std::vector<uint8_t> bytes(p.getBlob(), p.getBlob() + p.getBlobSize());
    EXPECT_EQ(p.getCoreRecordCount(), wordAt(bytes, 212)) << name;
  }
}

}  // namespace
