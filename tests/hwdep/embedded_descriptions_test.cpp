// The carried descriptions: the table, the blobs byte for byte, and every
// value a description built from them answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob_builder.h"
#include "hwdep/embedded_hw_descriptions.h"
#include "hwdep/hw_dep.h"

namespace {

using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::MemorySection;
using quenlark::constant::platform::ModuleType;
using quenlark::hwdep::findEmbeddedHardwareDescription;
using quenlark::hwdep::getEmbeddedHardwareNames;

// Holds the carried blobs, and the descriptions built from them, against tables and address rules
// kept on the test side. The first tests cover the names, the lookup and the raw bytes; the later
// ones build a Platform by name and read its overview, topology, core addresses and numbered
// members. Because the blobs are compared with an independent encoding of the same tables, a
// failure there points at the data, while a failure only in the later tests points at the reading.
// The order of the names below matters, as they are compared as a sequence.
const std::vector<std::string> kNames = {"tarsa-rb",   "tarsa-rc",       "bellmir-ra",
                                         "bellmir-rb", "bellmir-rb-usb", "bellmir-rc"};

TEST(EmbeddedDescriptions, NamesInTableOrder) {
  EXPECT_EQ(getEmbeddedHardwareNames(), kNames);
  EXPECT_EQ(Platform::getAvailableHardwareNames(), kNames);
}

TEST(EmbeddedDescriptions, LookupIsExactAndCaseSensitive) {
  const auto usb = findEmbeddedHardwareDescription("bellmir-rb-usb");
  // Stops the test here, because a failed lookup would make the size check below meaningless.
  ASSERT_NE(usb.blob, nullptr);
  EXPECT_EQ(usb.size, 881u);
  // Differences in case, a space at either end, a bare prefix and the empty name must all miss;
  // nothing is trimmed or completed.
  for (const char* name : {"bellmir-ra-usb", "TARSA-RB", "Tarsa-rb", "tarsa-rb ", " tarsa-rb", "", "tarsa"}) {
    const auto none = findEmbeddedHardwareDescription(name);
    // A miss is told by a null blob together with size 0, not by an exception. It is the Platform
    // constructor that turns an unknown name into one.
    EXPECT_EQ(none.blob, nullptr) << "'" << name << "'";
    EXPECT_EQ(none.size, 0u) << "'" << name << "'";
  }
  // A name with an embedded NUL is not the name before it.
  EXPECT_EQ(findEmbeddedHardwareDescription(std::string("tarsa-rb\0x", 10)).blob, nullptr);
}

// Each carried blob equals, byte for byte and trailer included, what the
// tests' own encoder makes of the tables; so version and size match too.
TEST(EmbeddedDescriptions, BlobsMatchIndependentEncoding) {
  for (const auto& d : hwtest::carriedDescriptions()) {
    SCOPED_TRACE(d.name);
    const auto carried = findEmbeddedHardwareDescription(d.name);
    ASSERT_NE(carried.blob, nullptr);
    EXPECT_EQ(carried.size, d.size);
    const std::vector<uint8_t> actual(carried.blob, carried.blob + carried.size);
    const auto expected = hwtest::encode(d).bytes();
    // Checked before the contents, so that an error in the tests' encoder is not mistaken for a
    // wrong carried blob.
    ASSERT_EQ(expected.size(), d.size) << "the tests' encoder disagrees with the table of sizes";
    EXPECT_EQ(actual, expected);
    // The version word is stored lowest byte first, so its first byte alone shows a small version
    // number.
    EXPECT_EQ(actual[0], d.version);
    // The trailer is the last ten characters of the blob, with no terminating NUL after it.
    EXPECT_EQ(std::string(actual.end() - 10, actual.end()), "0x12345678");
  }
}

TEST(EmbeddedDescriptions, EveryNameConstructsWithItsOverview) {
  for (const auto& d : hwtest::carriedDescriptions()) {
    SCOPED_TRACE(d.name);
    const Platform p(d.name);
    EXPECT_EQ(p.getVersion(), d.version);
    EXPECT_EQ(p.getBlobSize(), d.size);
    // Compares pointers: the description refers to the embedded bytes themselves and does not hold
    // a copy of them.
    EXPECT_EQ(p.getBlob(), findEmbeddedHardwareDescription(d.name).blob);
    EXPECT_EQ(p.getVendor(), "quenlark");
    EXPECT_EQ(p.getDescription(), d.description);
    EXPECT_EQ(p.getHardwareName(), d.name);
    EXPECT_EQ(p.getHardwareVersion(), d.hardwareVersion);
    EXPECT_EQ(p.getOverviewWord0(), d.word0);
    EXPECT_EQ(p.getOverviewByte8(), d.byte8);
    EXPECT_TRUE(p.getOverviewFlag9());
    EXPECT_EQ(p.getOverviewWord10(), 25);
    EXPECT_EQ(p.getOverviewWord14(), 2);  // 3 in the blob, less one
    // Differs between hardwares and so comes from the table, whereas flags 9 and 19 are set in
    // every carried blob.
    EXPECT_EQ(p.getOverviewFlag18(), d.flag18 != 0);
    EXPECT_TRUE(p.getOverviewFlag19());
    EXPECT_EQ(p.getSystemWord(0), 0xDEADFFFFu);
    EXPECT_EQ(p.getSystemWord(1), 0xC0DEBEEFu);
  }
}

TEST(EmbeddedDescriptions, TopologyOfEachHardware) {
  // In the order getCores gives them, ascending by core value, which puts the global core after
  // the numbered ones.
  const std::vector<Core> tarsaCores = {Core::Core0, Core::Core1, Core::Core2, Core::Core3, Core::GlobalCore};
  const struct {
    const char* hw;
    std::vector<Cluster> clusters;
    std::vector<Core> cores;
  } cases[] = {
      {"tarsa-rb", {Cluster::Cluster0, Cluster::Cluster1}, tarsaCores},
      {"tarsa-rc", {Cluster::Cluster0, Cluster::Cluster1}, tarsaCores},
      {"bellmir-ra", {Cluster::Cluster0}, {Core::Core0, Core::GlobalCore}},
      {"bellmir-rb", {Cluster::Cluster0}, {Core::Core0}},
      {"bellmir-rb-usb", {Cluster::Cluster0}, {Core::Core0}},
      {"bellmir-rc", {Cluster::Cluster0}, {Core::Core0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hw);
    const Platform p(c.hw);
    ASSERT_EQ(p.getClusters(), c.clusters);
    for (Cluster cluster : c.clusters) {
      const auto& info = p.getClusterInfo(cluster);
      EXPECT_EQ(info.getCluster(), cluster);
      EXPECT_EQ(info.getCores(), c.cores);
      for (Core core : c.cores) {
        EXPECT_EQ(info.getCoreInfo(core).getCore(), core);
        // The owner is the cluster record inside p, so info has to be a reference; a copy would
        // have another address.
        EXPECT_EQ(info.getCoreInfo(core).getOwner(), &info);
      }
      // The multi-core group is answered by the global core, where there is one.
      if (c.cores.back() == Core::GlobalCore) {
        // Compares addresses, since both keys must lead to the same record and not to two equal
        // ones.
        EXPECT_EQ(&info.getCoreInfo(Core::MultiCore), &info.getCoreInfo(Core::GlobalCore));
      } else {
        // Without a global core there is nothing to answer for the group, and a single numbered
        // core does not stand in for it.
        EXPECT_THROW(info.getCoreInfo(Core::MultiCore), std::out_of_range);
      }
    }
  }
}

// Every cluster x core x memory region of every hardware against the address
// rules: regions a record carries answer their address (all ones for a
// region the hardware lacks), regions it does not carry answer 0.
TEST(EmbeddedDescriptions, EveryCoreAddressFollowsTheAddressRules) {
  // Counts the comparisons, so that an empty cluster or core list cannot let the test pass without
  // checking anything.
  size_t checked = 0;
  for (const auto& name : kNames) {
    const Platform p(name);
    for (Cluster cluster : p.getClusters()) {
      // The cluster number sits above the low 16 bits and starts at one, while the rules count
      // from zero: 0x20000 gives 2 - 1 = 1.
      const int c = static_cast<int>(static_cast<uint32_t>(cluster) >> 16) - 1;
      const auto& info = p.getClusterInfo(cluster);
      for (Core core : info.getCores()) {
        const auto& coreInfo = info.getCoreInfo(core);
        // Relies on the sections being numbered without gaps from 0 and on LMEM being the last. A
        // section added behind LMEM would go unchecked until this bound is moved.
        for (uint32_t s = 0; s <= static_cast<uint32_t>(MemorySection::LMEM); ++s) {
          const auto section = static_cast<MemorySection>(s);
          const auto rule = hwtest::ruleAddress(name, c, static_cast<uint32_t>(core), section);
          // An empty rule means that the record does not carry the region, which has to read as 0.
          // A region that is carried but lacking has a rule of its own, with all bits set.
          EXPECT_EQ(coreInfo.getAddress(section), rule.value_or(0))
              << name << " cluster " << c << " core " << std::hex << static_cast<uint32_t>(core) << " section "
              << toString(section);
          ++checked;
        }
        // Version 5 records carry three addresses more than version 4 records. The size counts
        // just the carried ones, not all the sections that can be asked for.
        EXPECT_EQ(coreInfo.getAddresses().size(), p.getVersion() == 5 ? 14u : 11u);
      }
    }
  }
  // 34 sections for each of the 24 cores make 816 comparisons. The sum lists the cores per
  // hardware in the order of kNames.
  EXPECT_EQ(checked, 34u * (10 + 10 + 2 + 1 + 1 + 1));
}

// Worked examples of the address rules, written out as numbers.
TEST(EmbeddedDescriptions, SpelledOutAddresses) {
  // The rows include both kinds of absence: bellmir-rb-usb answers all ones for L3SRAM, which its
  // record carries, and bellmir-rb answers 0 for GLOBALRMEM, which its record does not. The
  // MultiCore row repeats the global core's status address 0x10300800, as both reach the same
  // record.
  const struct {
    const char* hw;
    Cluster cluster;
    Core core;
    MemorySection section;
    uint64_t address;
  } cases[] = {
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::BUFFER, 0x112000000},
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::IMEM, 0x112800000},
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::SRAM, 0x119800000},
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::DDR, 0xB00000000},
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::STATUS_REGISTER, 0x10301200},
      {"tarsa-rb", Cluster::Cluster1, Core::Core2, MemorySection::CONTROL_REGISTER, 0x10301208},
      {"tarsa-rb", Cluster::Cluster0, Core::GlobalCore, MemorySection::IMEM, 0x108800000},
      {"tarsa-rb", Cluster::Cluster0, Core::GlobalCore, MemorySection::RMEM, 0x108C00000},
      {"tarsa-rb", Cluster::Cluster0, Core::GlobalCore, MemorySection::STATUS_REGISTER, 0x10300800},
      {"tarsa-rb", Cluster::Cluster0, Core::MultiCore, MemorySection::STATUS_REGISTER, 0x10300800},
      {"tarsa-rc", Cluster::Cluster1, Core::Core3, MemorySection::LMEM, 0x113D00000},
      {"tarsa-rc", Cluster::Cluster1, Core::Core3, MemorySection::L3SRAM, 0x10F000000},
      {"tarsa-rc", Cluster::Cluster1, Core::GlobalCore, MemorySection::GLOBALRMEM, 0x118C00000},
      {"bellmir-rb-usb", Cluster::Cluster0, Core::Core0, MemorySection::L3SRAM, 0xFFFFFFFFFFFFFFFF},
      {"bellmir-rb-usb", Cluster::Cluster0, Core::Core0, MemorySection::LMEM, 0xFFFFFFFFFFFFFFFF},
      {"bellmir-rb-usb", Cluster::Cluster0, Core::Core0, MemorySection::GLOBALRMEM, 0x108C00000},
      {"bellmir-rb", Cluster::Cluster0, Core::Core0, MemorySection::GLOBALRMEM, 0},
      {"bellmir-ra", Cluster::Cluster0, Core::Core0, MemorySection::GLOBALIMEM, 0x108000000},
      {"bellmir-ra", Cluster::Cluster0, Core::GlobalCore, MemorySection::IMEM, 0x108000000},
      {"bellmir-ra", Cluster::Cluster0, Core::GlobalCore, MemorySection::CONTROL_REGISTER, 0x10300808},
      {"bellmir-rc", Cluster::Cluster0, Core::Core0, MemorySection::GLOBALIMEM, 0x108800000},
      {"bellmir-rc", Cluster::Cluster0, Core::Core0, MemorySection::DDR, 0x800000000},
  };
  for (const auto& c : cases) {
    const Platform p(c.hw);
    EXPECT_EQ(p.getClusterInfo(c.cluster).getCoreInfo(c.core).getAddress(c.section), c.address)
        << c.hw << " " << toString(c.core) << " " << toString(c.section);
  }
}

// The global, switch, module, general, volume and closing values, each at the
// member the format sends it to.
TEST(EmbeddedDescriptions, NumberedMembersHoldTheBlobValues) {
  // The position is the byte in .SWC and the value is the switch it fills: byte 0 goes to switch 3
  // and byte 3 to switch 15. The last four, 22 to 25, are not given by version 4.
  const size_t swcIndex[] = {3, 5, 2, 15, 4, 17, 16, 18, 19, 20, 21, 22, 23, 24, 25};
  // Works the same way for the words of .GNL: word 0 fills property 27 and word 8 fills property
  // 33, after which word 9 goes on with property 8.
  const size_t gnlIndex[] = {27, 1,  2,  3,  4,  5,  6,  7,  33, 8,  9,  10, 11, 12, 13, 14, 15, 34, 35, 18,
                             19, 20, 21, 22, 23, 24, 36, 37, 38, 39, 40, 41, 42, 43, 26, 28, 44, 29, 30, 31};
  // Not ascending throughout: word 6 fills property 61 and word 7 fills property 60. Version 4
  // ends before 62 and 63.
  const size_t volIndex[] = {46, 47, 48, 49, 50, 51, 61, 60, 62, 63};
  for (const auto& d : hwtest::carriedDescriptions()) {
    SCOPED_TRACE(d.name);
    const Platform p(d.name);
    // All four words are read for each hardware; those beyond the end of its table must still hold
    // the preset.
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(p.getGlobalWord(i), i < d.gbl.size() ? d.gbl[i] : static_cast<int32_t>(0xdeadc0de)) << i;
    // Marks the switches that this blob gives, so that the loop after it can demand false from the
    // rest. A value sent to the wrong switch can then show up at both places.
    std::vector<bool> filled(Platform::kSwitchCount, false);
    for (size_t b = 0; b < d.swc.size(); ++b) {
      EXPECT_EQ(p.getSwitch(swcIndex[b]), d.swc[b] != 0) << "byte " << b;
      filled[swcIndex[b]] = true;
    }
    for (size_t i = 0; i < Platform::kSwitchCount; ++i) {
      if (!filled[i]) {
        EXPECT_FALSE(p.getSwitch(i)) << "untouched switch " << i;
      }
    }
    EXPECT_TRUE(p.hasRmem());

    // Shared by the .GNL and .VOL loops, because both sections fill the same property array. Only
    // after both can the untouched properties be told.
    std::vector<bool> given(Platform::kPropertyCount, false);
    for (size_t w = 0; w < d.gnl.size(); ++w) {
      EXPECT_EQ(p.getPropertyValue(gnlIndex[w]), d.gnl[w]) << ".GNL word " << w;
      given[gnlIndex[w]] = true;
    }
    for (size_t w = 0; w < d.vol.size(); ++w) {
      EXPECT_EQ(p.getPropertyValue(volIndex[w]), d.vol[w]) << ".VOL word " << w;
      given[volIndex[w]] = true;
    }
    for (size_t i = 0; i < Platform::kPropertyCount; ++i) {
      if (!given[i]) {
        EXPECT_EQ(p.getPropertyValue(i), 0xdeadc0dedeadc0deu) << "untouched property " << i;
      }
    }
    EXPECT_EQ(p.getSizePEInput(), 64u);
    EXPECT_EQ(p.getSizePEOutput(), 64u);

    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getCswWord(i), d.csw[i]) << i;

    const auto& modules = p.getModuleMap();
    // Ends the test on a wrong count, since a missing type would make the at() calls below throw.
    ASSERT_EQ(modules.size(), 9u);
    // j is both the module type and the position of its record in the table, so the records must
    // stand in type order.
    for (uint32_t j = 0; j < 9; ++j) {
      const auto& m = modules.at(static_cast<ModuleType>(j));
      EXPECT_EQ(m.getType(), static_cast<ModuleType>(j));
      // Gathers the flags into one text in the table's own form, so that a mismatch prints the
      // whole record and not a single bit.
      std::string flags;
      for (size_t f = 0; f < Platform::kModuleFlagCount; ++f) flags += m.getFlag(f) ? '1' : '0';
      EXPECT_EQ(flags, d.modules[j]) << toString(static_cast<ModuleType>(j));
    }
  }
}

}  // namespace
