// The sectioned blob readers on altered blobs: section search, conversions,
// core records and module records.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "blob_builder.h"
#include "blob_test_support.h"
#include "hwdep/hw_dep.h"
#include "hwdep/parser_v4.h"
#include "hwdep/parser_v5.h"
#include "log_capture.h"

namespace {

using hwtest::ParsedBlob;
using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::MemorySection;
using quenlark::constant::platform::ModuleType;

constexpr auto kError = spdlog::level::err;
const char* const kSeekFailed = "Failed to seek section identifier";
const char* const kModuleMismatch = "Module description does not match with the spec!";

// One v4 and one v5 description, the ones the alterations start from.
const char* const kBases[] = {"bellmir-ra", "tarsa-rc"};

Platform reference(const char* name) { return Platform(name); }

TEST(SectionedBlob, TrailerIsNeverRead) {
  for (const char* name : kBases) {
    for (const std::string trailer : {"", "0x1234567", "0x12345679", "garbage!!!", "0x12345678 and more", ".OVL"}) {
      SCOPED_TRACE(std::string(name) + " trailer '" + trailer + "'");
      auto blob = hwtest::encode(hwtest::carried(name));
      blob.trailer = trailer;
      const ParsedBlob parsed(blob.bytes());
      hwtest::expectSameDescription(parsed.parse(), reference(name));
    }
  }
}

TEST(SectionedBlob, EmptyConfigSectionIsOptional) {
  for (const char* name : kBases) {
    SCOPED_TRACE(name);
    auto blob = hwtest::encode(hwtest::carried(name));
    blob.drop(".CFG");
    const ParsedBlob parsed(blob.bytes());
    hwtest::expectSameDescription(parsed.parse(), reference(name));
  }
}

// The search accepts any later identifier in place of the wanted one: a
// section that carries the next section's identifier is still read as itself.
TEST(SectionedBlob, LaterIdentifierStandsInForTheWantedOne) {
  const std::vector<std::pair<std::string, std::string>> renames = {
      {".OVL", ".SYS"}, {".SYS", ".CFG"}, {".GBL", ".SWC"}, {".SWC", ".SMD"},
      {".SMD", ".GNL"}, {".GNL", ".VOL"}, {".VOL", ".CSW"}, {".SYS", ".CSW"}};
  for (const char* name : kBases) {
    for (const auto& [from, to] : renames) {
      SCOPED_TRACE(std::string(name) + " " + from + " as " + to);
      auto blob = hwtest::encode(hwtest::carried(name));
      blob.section(from).id = to;
      const ParsedBlob parsed(blob.bytes());
      zktest::LogCapture logs;
      hwtest::expectSameDescription(parsed.parse(), reference(name));
      EXPECT_TRUE(logs.records().empty());
    }
  }
}

// Without the wanted identifier or any later one, the search fails, logs once
// and the construction is refused.
TEST(SectionedBlob, MissingSectionFailsTheSearch) {
  const struct {
    const char* section;
    size_t seekFailures;
  } cases[] = {{".CSW", 1}, {".OVL", 0}, {".SYS", 0}};
  for (const char* name : kBases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " without " + c.section);
      auto blob = hwtest::encode(hwtest::carried(name));
      blob.section(c.section).id.assign(4, '\0');
      const ParsedBlob parsed(blob.bytes());
      zktest::LogCapture logs;
      EXPECT_THROW(parsed.parse(), std::runtime_error);
      // .OVL and .SYS are then found through later identifiers whose content
      // does not fit; only the last section has no stand-in at all.
      if (c.seekFailures > 0) {
        EXPECT_EQ(logs.messages(kError), std::vector<std::string>{kSeekFailed});
      }
    }
  }
  // No identifier at all: the first search fails.
  std::vector<uint8_t> bare = {4, 0, 0, 0, 'x', 'y', 'z', 'w', 0, 0};
  const ParsedBlob parsed(bare);
  zktest::LogCapture logs;
  EXPECT_THROW(parsed.parse(), std::runtime_error);
  EXPECT_EQ(logs.messages(kError), std::vector<std::string>{kSeekFailed});
}

TEST(SectionedBlob, SectionSearchDirectly) {
  const std::string text = "ab.GNLcd.SYSef.CSW";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto size = static_cast<uint32_t>(text.size());
  const struct {
    uint32_t kind;
    uint32_t from;
    uint32_t remaining;
    int expected;  // offset after the identifier, -1 for none
  } cases[] = {
      {0, 0, size, 6},       // .OVL not present: the later .GNL is taken
      {1, 0, size, 6},       // .SYS wanted, .GNL comes first and is later in the list
      {7, 0, size, 18},      // .VOL: only .CSW qualifies
      {8, 0, size, 18},      // .CSW
      {8, 0, size - 1, -1},  // the last identifier cut by one byte
      {1, 3, size - 3, 12},  // from inside .GNL, .SYS is next
      {0, 0, 3, -1},         // fewer than four bytes
      {9, 0, size, -1},      // no such identifier
  };
  for (const auto& c : cases) {
    zktest::LogCapture logs;
    for (auto goOffset : {&quenlark::hwdep::ParserV4::goOffset, &quenlark::hwdep::ParserV5::goOffset}) {
      const uint8_t* found = goOffset(c.kind, bytes + c.from, c.remaining);
      if (c.expected < 0) {
        EXPECT_EQ(found, nullptr) << c.kind << " " << c.from;
      } else {
        EXPECT_EQ(found, bytes + c.expected) << c.kind << " " << c.from;
      }
    }
    EXPECT_EQ(logs.count(kError), c.expected < 0 ? 2u : 0u);
  }
}

TEST(SectionedBlob, OverviewConversions) {
  const struct {
    uint8_t byte8;
    int32_t word14;
    int32_t storedByte8;
    int32_t storedWord14;
  } cases[] = {
      {0, 1, 0, 0},
      {4, 4, 4, 3},
      {5, 0, 0x7fffffff, 0x7fffffff},
      {255, 5, 0x7fffffff, 0x7fffffff},
      {3, -1, 3, 0x7fffffff},
      {1, INT_MIN, 1, 0x7fffffff},
      {2, 2, 2, 1},
  };
  for (const char* name : kBases) {
    for (const auto& c : cases) {
      auto d = hwtest::carried(name);
      d.byte8 = c.byte8;
      d.word14 = c.word14;
      d.flag9 = 7;  // any non-zero byte is true
      d.flag18 = 0;
      d.flag19 = 0;
      const ParsedBlob parsed(hwtest::encode(d).bytes());
      const Platform p = parsed.parse();
      EXPECT_EQ(p.getOverviewByte8(), c.storedByte8) << int(c.byte8);
      EXPECT_EQ(p.getOverviewWord14(), c.storedWord14) << c.word14;
      EXPECT_TRUE(p.getOverviewFlag9());
      EXPECT_FALSE(p.getOverviewFlag18());
      EXPECT_FALSE(p.getOverviewFlag19());
    }
  }
}

TEST(SectionedBlob, TextsAreReadAsTheyStand) {
  auto d = hwtest::carried("bellmir-rb");
  d.vendor = "";
  d.description = std::string("with\0nul and \xC3\xA9", 15);
  d.name = "another-name";
  const ParsedBlob parsed(hwtest::encode(d).bytes());
  const Platform p = parsed.parse();
  EXPECT_EQ(p.getVendor(), "");
  EXPECT_EQ(p.getDescription(), d.description);
  EXPECT_EQ(p.getHardwareName(), "another-name");
}

TEST(SectionedBlob, NoClustersLeavesTheClosingWordsAfterTheCount) {
  for (const char* name : kBases) {
    auto d = hwtest::carried(name);
    d.clusters.clear();
    d.closing0 = 0x1122334455667788;
    d.closing1 = 0x99;
    const ParsedBlob parsed(hwtest::encode(d).bytes());
    const Platform p = parsed.parse();
    EXPECT_TRUE(p.getClusters().empty());
    EXPECT_EQ(p.getSystemWord(0), 0x1122334455667788u);
    EXPECT_EQ(p.getSystemWord(1), 0x99u);
  }
}

// Record kinds and the core values they take, with every record's first
// address unique so the stored record shows which one won.
TEST(SectionedBlob, CoreValuesFromRecordKinds) {
  const struct {
    std::vector<int32_t> kinds;
    std::vector<uint32_t> cores;     // the keys, ascending
    std::vector<uint64_t> bufferOf;  // BUFFER of each key's record
  } cases[] = {
      {{0, 0, 0, 0, 2}, {1, 2, 3, 4, 0xfffe}, {0, 1, 2, 3, 4}},
      {{2, 0, 1}, {1, 0xfffd, 0xfffe}, {1, 0, 0}},                   // the group is answered by the global core
      {{0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}},  // a fifth numbered core is core 5
      {{3, -1, 0}, {1, 0xffff}, {2, 1}},                             // unknown kinds share 0xffff; the later wins
      {{2, 2}, {0xfffe}, {1}},                                       // a repeated core value: the later wins
      {{}, {}, {}},
  };
  for (const char* name : kBases) {
    const size_t addressCount = hwtest::carried(name).version == 5 ? 14 : 11;
    for (const auto& c : cases) {
      auto d = hwtest::carried(name);
      d.clusters = {{}, {}};
      for (size_t r = 0; r < c.kinds.size(); ++r) {
        hwtest::CoreRecord record{c.kinds[r], std::vector<uint64_t>(addressCount, 0xABC)};
        record.addresses[0] = r;
        d.clusters[1].push_back(record);
      }
      const ParsedBlob parsed(hwtest::encode(d).bytes());
      const Platform p = parsed.parse();
      ASSERT_EQ(p.getClusters(), (std::vector<Cluster>{Cluster::Cluster0, Cluster::Cluster1}));
      EXPECT_TRUE(p.getClusterInfo(Cluster::Cluster0).getCores().empty());
      const auto& cluster = p.getClusterInfo(Cluster::Cluster1);
      std::vector<uint32_t> cores;
      for (Core core : cluster.getCores()) cores.push_back(static_cast<uint32_t>(core));
      ASSERT_EQ(cores, c.cores);
      for (size_t i = 0; i < cores.size(); ++i) {
        const auto& info = cluster.getCoreInfo(static_cast<Core>(cores[i]));
        EXPECT_EQ(static_cast<uint32_t>(info.getCore()), cores[i] == 0xfffd ? 0xfffe : cores[i]);
        EXPECT_EQ(info.getOwner(), &cluster);
        EXPECT_EQ(info.getAddress(MemorySection::BUFFER), c.bufferOf[i]) << std::hex << cores[i];
        EXPECT_EQ(info.getAddress(MemorySection::LMEM), addressCount == 14 ? 0xABCu : 0u);
      }
    }
  }
}

TEST(SectionedBlob, ModuleRecordWithAnotherTypeIsLoggedAndKeptAtItsPlace) {
  for (const char* name : kBases) {
    auto blob = hwtest::encode(hwtest::carried(name));
    auto& smd = blob.section(".SMD").content;
    smd[4 * 19] = 7;  // record 4 claims to be Multifunction
    const ParsedBlob parsed(blob.bytes());
    zktest::LogCapture logs;
    const Platform p = parsed.parse();
    EXPECT_EQ(logs.messages(kError), std::vector<std::string>{kModuleMismatch});
    ASSERT_EQ(p.getModuleMap().size(), 9u);
    const auto& add = p.getModuleMap().at(ModuleType::Add);
    EXPECT_EQ(add.getType(), ModuleType::Add);
    std::string flags;
    for (size_t f = 0; f < Platform::kModuleFlagCount; ++f) flags += add.getFlag(f) ? '1' : '0';
    EXPECT_EQ(flags, hwtest::carried(name).modules[4]);
  }
}

TEST(SectionedBlob, ParsersReportAMissingSectionAsFalse) {
  auto blob = hwtest::encode(hwtest::carried("tarsa-rb"));
  blob.section(".CSW").id = "....";
  const ParsedBlob parsed(blob.bytes());
  // The parser object alone: what it read before the failure stays.
  Platform target("bellmir-rb");
  zktest::LogCapture logs;
  quenlark::hwdep::ParserV4 parser;
  EXPECT_FALSE(parser.populate(target, parsed.data.get(), static_cast<uint32_t>(parsed.size)));
  EXPECT_EQ(target.getHardwareName(), "tarsa-rb");
  EXPECT_EQ(target.getClusters().size(), 2u);
  EXPECT_EQ(logs.messages(kError), std::vector<std::string>{kSeekFailed});
}

}  // namespace
