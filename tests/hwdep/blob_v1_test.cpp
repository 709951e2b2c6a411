// The oldest format: fixed fields, one record per core, the name at the end.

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
using hwtest::V1Record;
using quenlark::Platform;
using quenlark::constant::platform::Cluster;
using quenlark::constant::platform::Core;
using quenlark::constant::platform::IndirectAddressType;
using quenlark::constant::platform::MemorySection;
using MS = MemorySection;
using CoreName = Platform::CoreName;

using hwtest::kDead;

// The sections of the record slots 8 to 136, in slot order.
const MS kSlotSections[17] = {
    MS::BUFFER, MS::BUFFERSE0,       MS::BUFFERSE1,       MS::BUFFERSE2, MS::WMEM,  MS::DDR,   MS::IMEM,
    MS::DLMEM,  MS::CLMEM,           MS::ALMEM,           MS::DAMEM,     MS::CAMEM, MS::AAMEM, MS::SMEM,
    MS::BRAM,   MS::STATUS_REGISTER, MS::CONTROL_REGISTER};

// Holds the parsed description against the struct it was encoded from, so a field read at the
// wrong position shows up as a differing value; members this format does not fill are checked
// against their presets.
TEST(OldestBlob, EveryFieldGoesToItsMember) {
  const auto d = hwtest::sampleV1();
  const ParsedBlob parsed(hwtest::encodeV1(d));
  const Platform p = parsed.parse();

  EXPECT_EQ(p.getVersion(), 1u);
  EXPECT_EQ(p.getHardwareName(), "legacy-one");
  for (size_t i = 0; i < 27; ++i) EXPECT_EQ(p.getPropertyValue(i), d.properties[i]) << i;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(p.getSwitch(i), d.switches[i] != 0) << i;
  for (size_t i = 8; i < Platform::kSwitchCount; ++i) EXPECT_FALSE(p.getSwitch(i)) << i;
  // The property words fill three runs of indexes with gaps between them: 0 to 26, 45 to 51 (45 +
  // 6 = 51) and 55 to 59.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(p.getPropertyValue(45 + i), d.moreProperties[i]) << 45 + i;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(p.getPropertyValue(55 + i), d.lastProperties[i]) << 55 + i;
  // 27 and 44 are the two ends of the first gap, 52 to 54 the whole second one and 60 the first
  // index past the last run, so a run that writes one word too many is caught here.
  for (size_t i : {27, 30, 44, 52, 53, 54, 60, 63}) EXPECT_EQ(p.getPropertyValue(i), kDead) << i;

  // One cluster; cores in name order, each with the seventeen slot sections.
  ASSERT_EQ(p.getClusters(), std::vector<Cluster>{Cluster::Cluster0});
  const auto& cluster = p.getClusterInfo(Cluster::Cluster0);
  EXPECT_EQ(cluster.getCluster(), Cluster::Cluster0);
  // The sample lists its records as Core2, GlobalCore, Core0, as the offsets at the end of this
  // test show, so this order comes from sorting and not from the blob.
  ASSERT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core0, Core::Core2, Core::GlobalCore}));
  for (const auto& record : d.records) {
    const Core core = Platform::toCore(static_cast<CoreName>(record.name));
    const auto& info = cluster.getCoreInfo(core);
    EXPECT_EQ(info.getCore(), core);
    // Compared by address: the owner has to be the cluster held by p itself, not a copy with the
    // same content.
    EXPECT_EQ(info.getOwner(), &cluster);
    EXPECT_EQ(info.getAddresses().size(), 17u);
    // Only the lower half of each slot is read.
    for (size_t s = 0; s < 17; ++s) EXPECT_EQ(info.getAddress(kSlotSections[s]), record.slots[s]) << s;
  }

  // Slots 144 to 176 are description-wide; the highest name (3) decides.
  const V1Record& highest = d.records[0];
  // Guards the sample: the expectations below rely on record 0 carrying the highest name, so a
  // reordered sample stops the test here.
  ASSERT_EQ(highest.name, 3u);
  // Slot i lies at record byte 8 + 8 * i, so slots[17] is at byte 144 and slots[21] at byte 176,
  // the last eight bytes of a 184-byte record.
  EXPECT_EQ(p.getLegacyAddress(0), highest.slots[17]);
  EXPECT_EQ(p.getLegacyAddress(1), highest.slots[18]);
  EXPECT_EQ(p.getLegacyAddress(2), kDead);
  EXPECT_EQ(p.getLegacyWord(0), highest.slots[19]);
  EXPECT_EQ(p.getLegacyWord(1), 0x7fffffff);
  EXPECT_EQ(p.getGlobalWord(0), -13);  // 0xFFFFFFF3
  EXPECT_EQ(p.getGlobalWord(1), static_cast<int32_t>(highest.slots[21]));
  EXPECT_EQ(p.getGlobalWord(2), static_cast<int32_t>(0xdeadc0de));

  // Nothing else: no texts, overview, indirect addresses or closing words.
  EXPECT_EQ(p.getVendor(), "");
  EXPECT_EQ(p.getDescription(), "");
  EXPECT_EQ(p.getHardwareVersion(), static_cast<int32_t>(0xdeadc0de));
  EXPECT_EQ(p.getOverviewWord14(), 0x7fffffff);
  EXPECT_EQ(p.getSystemWord(0), kDead);
  for (size_t i = 0; i < Platform::kCswWordCount; ++i) EXPECT_EQ(p.getCswWord(i), 0);
  // BUFFER has a preset entry that holds the filler, while RMEM has no entry at all, so its lookup
  // throws instead of answering the filler.
  EXPECT_EQ(static_cast<uint64_t>(p.getIndirectAddress(IndirectAddressType::Base, MS::BUFFER)), kDead);
  EXPECT_THROW(p.getIndirectAddress(IndirectAddressType::Base, MS::RMEM), std::out_of_range);
  EXPECT_TRUE(p.getModuleMap().empty());

  // Where the records lie, counted from byte 4.
  const std::map<CoreName, uint32_t> offsets = {
      {CoreName::Core2, 212}, {CoreName::GlobalCore, 212 + 184}, {CoreName::Core0, 212 + 2 * 184}};
  // The first record starts at blob byte 216, right behind the count at 212, which gives 216 - 4 =
  // 212; the others follow 184 bytes apart.
  EXPECT_EQ(p.getCoreRecordOffsets(), offsets);
  EXPECT_EQ(p.getCoreRecordCount(), 3u);
}

// A repeated name keeps its later record; a name above 4 becomes the unset
// core; a record count of 0 leaves cluster 0 without cores.
TEST(OldestBlob, RepeatedAndUnusualNames) {
  auto d = hwtest::sampleV1();
  d.records.clear();
  for (uint32_t name : {2u, 5u, 2u}) {
    V1Record r;
    r.name = name;
    // The size is taken before the push, so record n, counted from 1, holds 0x100 * n + s in slot
    // s. A value thus tells its record and its slot: 0x306 is slot 6 (IMEM) of the third record.
    for (uint32_t s = 0; s < 22; ++s) r.slots[s] = 0x100 * static_cast<uint32_t>(d.records.size() + 1) + s;
    d.records.push_back(r);
  }
  {
    const ParsedBlob parsed(hwtest::encodeV1(d));
    const Platform p = parsed.parse();
    const auto& cluster = p.getClusterInfo(Cluster::Cluster0);
    ASSERT_EQ(cluster.getCores(), (std::vector<Core>{Core::Core1, Core::Error}));
    EXPECT_EQ(cluster.getCoreInfo(Core::Core1).getAddress(MS::IMEM), 0x300u + 6);
    EXPECT_EQ(cluster.getCoreInfo(Core::Error).getCore(), Core::Error);
    EXPECT_EQ(cluster.getCoreInfo(Core::Error).getAddress(MS::IMEM), 0x200u + 6);
    // Name 5 sorts after 2, so its record decides the wide slots.
    EXPECT_EQ(p.getLegacyAddress(0), 0x200u + 17);
    const std::map<CoreName, uint32_t> offsets = {{CoreName::Core1, 212 + 2 * 184},
                                                  {static_cast<CoreName>(5), 212 + 184}};
    // The keys are the raw names: 5 stays 5 here although its core is Core::Error, and name 2
    // points at its later record.
    EXPECT_EQ(p.getCoreRecordOffsets(), offsets);
  }
  d.records.clear();
  const ParsedBlob parsed(hwtest::encodeV1(d));
  const Platform p = parsed.parse();
  EXPECT_EQ(p.getClusters(), std::vector<Cluster>{Cluster::Cluster0});
  EXPECT_TRUE(p.getClusterInfo(Cluster::Cluster0).getCores().empty());
  EXPECT_EQ(p.getLegacyAddress(0), kDead);
}

// The name is the last L bytes of the blob, whatever lies before them.
TEST(OldestBlob, NameIsTheTailOfTheBlob) {
  // The last name has a zero byte inside; its length 3 is given explicitly, since a string built
  // from the bare literal would end after the first letter.
  const struct {
    std::string name;
    std::vector<uint8_t> gap;
  } cases[] = {{"", {}}, {"n", {}}, {"bellmir-old", {1, 2, 3}}, {std::string("a\0b", 3), {0}}};
  for (const auto& c : cases) {
    auto d = hwtest::sampleV1();
    d.name = c.name;
    d.gap = c.gap;
    const ParsedBlob parsed(hwtest::encodeV1(d));
    EXPECT_EQ(parsed.parse().getHardwareName(), c.name);
  }
  // A length as long as the whole blob takes the whole blob.
  auto bytes = hwtest::encodeV1(hwtest::sampleV1());
  const auto size = static_cast<uint32_t>(bytes.size());
  // The name length is the little-endian word at byte 4. Set to the blob size, it puts the start
  // of the name at size - size = 0, the largest length that still fits; the next test expects size
  // + 1 to be refused.
  for (size_t i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(size >> (8 * i));
  const ParsedBlob parsed(bytes);
  EXPECT_EQ(parsed.parse().getHardwareName(), std::string(bytes.begin(), bytes.end()));
}

// Fixed fields, records and the name must lie inside the blob.
TEST(OldestBlob, BlobsThatCannotHoldTheirFieldsAreRefused) {
  const auto good = hwtest::encodeV1(hwtest::sampleV1());
  auto withWord = [&](size_t at, uint32_t value) {
    auto bytes = good;
    for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
  };
  const auto size = static_cast<uint32_t>(good.size());
  // Four records would need 216 + 4 * 184 = 952 bytes. The all-ones values probe for wrapping: in
  // 32-bit arithmetic 216 + 0xffffffff * 184 comes out as 32, which would seem to fit. 215 is one
  // byte less than the fixed fields take.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {"name longer than the blob", withWord(4, size + 1),
       "Hardware description names a hardware of " + std::to_string(size + 1) + " bytes, more than its " +
           std::to_string(size) + " bytes hold"},
      {"name length all ones", withWord(4, 0xffffffff), ""},
      {"one record too many", withWord(212, 4),
       "Hardware description lists 4 core records, more than its " + std::to_string(size) + " bytes hold"},
      {"record count all ones", withWord(212, 0xffffffff), ""},
      {"shorter than the fixed fields", std::vector<uint8_t>(good.begin(), good.begin() + 215),
       "Hardware description of 215 bytes is too short for its fixed fields"},
  };
  for (const auto& c : cases) {
    const ParsedBlob parsed(c.bytes);
    zktest::LogCapture logs;
    EXPECT_THROW(parsed.parse(), std::runtime_error) << c.what;
    if (!c.message.empty()) {
      EXPECT_TRUE(logs.contains(spdlog::level::err, c.message)) << c.what;
    }
    // A refusal is logged exactly once; a second error would mean that the same failure was
    // reported twice or that parsing went on after it.
    EXPECT_EQ(logs.count(spdlog::level::err), 1u) << c.what;
  }
}

}  // namespace
