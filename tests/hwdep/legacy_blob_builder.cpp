/*
 * Turns hardware descriptions into the three older blob layouts and supplies a filled-in sample of
 * each, so that a test can encode a sample, parse it and compare. Versions 2 and 3 share their
 * head: encodeOverview writes its texts and fixed fields, encodeRecordBlock its cluster and core
 * records, and the block's byte size goes in front of the block. Versions 1 and 2 come out as one
 * byte vector, version 3 as a Blob of named sections. The order of the write calls is the format,
 * so swapping two of them moves fields in the blob.
 */
#include "legacy_blob_builder.h"

namespace hwtest {

using MS = MemorySection;

// Entry s names column s of V2Description::tables, so this list and the array width of 21 have to
// change together.
const std::vector<MemorySection> kV2TableSections = {
    MS::BUFFER,    MS::BUFFERSE0, MS::BUFFERSE1,  MS::BUFFERSE2,       MS::BUFFERJOKER,
    MS::ALMEM,     MS::DAMEM,     MS::CAMEM,      MS::AAMEM,           MS::SMEM,
    MS::WMEM,      MS::DDR,       MS::IMEM,       MS::DLMEM,           MS::CLMEM,
    MS::SRAMWMEM,  MS::SRAMACT,   MS::SRAMWEIGHT, MS::STATUS_REGISTER, MS::CONTROL_REGISTER,
    MS::GLOBALIMEM};

const std::vector<MemorySection> kV3TableSections = {
    MS::BUFFER,           MS::WMEM,      MS::SRAM, MS::DDR, MS::IMEM, MS::DLMEM, MS::CLMEM, MS::STATUS_REGISTER,
    MS::CONTROL_REGISTER, MS::GLOBALIMEM};

std::vector<uint8_t> encodeV1(const V1Description& d) {
  Bytes b;
  b.u32(1).u32(static_cast<uint32_t>(d.name.size()));
  for (int i = 0; i < 16; ++i) b.u8(0xEE);  // never read
  for (uint32_t v : d.properties) b.u32(v);
  for (uint32_t v : d.switches) b.u32(v);
  for (uint32_t v : d.moreProperties) b.u32(v);
  for (uint32_t v : d.lastProperties) b.u32(v);
  // The count lands at byte 212: 24 bytes before the properties, then 27 + 8 + 7 + 5 = 47 words.
  // The record count test reads that position.
  b.u32(static_cast<uint32_t>(d.records.size()));
  for (const auto& r : d.records) {
    b.u32(r.name).u32(0xBBBBBBBB);  // four bytes never read
    // Value and filler take 8 bytes, so a record is 8 + 22 * 8 = 184 bytes and slots[s] sits at
    // record position 8 * (s + 1).
    for (uint32_t slot : r.slots) b.u32(slot).u32(r.slotFiller);
  }
  b.append(d.gap).ascii(d.name);
  return b.data;
}

V1Description sampleV1() {
  V1Description d;
  for (uint32_t i = 0; i < 27; ++i) d.properties[i] = 0x1000 + i;
  for (uint32_t i = 0; i < 8; ++i) d.switches[i] = i % 3;  // 0, 1, 2, 0, 1, 2, 0, 1
  for (uint32_t i = 0; i < 7; ++i) d.moreProperties[i] = 0x4500 + i;
  for (uint32_t i = 0; i < 5; ++i) d.lastProperties[i] = 0x5500 + i;
  // Out of name order, so the reader's ascending walk shows.
  for (uint32_t name : {3u, 0u, 1u}) {
    V1Record r;
    r.name = name;
    // Name 3 gets 0x40000008 at slot 8: the top digit tells the record and the low byte the slot,
    // so a misplaced read is recognisable.
    for (uint32_t s = 0; s < 22; ++s) r.slots[s] = 0x10000000u * (name + 1) + 8 * (s + 1);
    r.slots[20] = 0xFFFFFFF0u + name;  // slot 168, a negative global word
    d.records.push_back(r);
  }
  return d;
}

std::vector<uint8_t> encodeRecordBlock(const std::vector<IndexRecord>& records) {
  Bytes b;
  b.i32(static_cast<int32_t>(records.size()));
  for (const auto& r : records) {
    // The cluster flag is not written. Only the value, 0x10000 and up for clusters, tells a reader
    // that a core list follows.
    b.u32(r.value).i32(r.index);
    if (r.cluster) {
      b.i32(static_cast<int32_t>(r.cores.size()));
      for (uint32_t core : r.cores) b.u32(core);
    }
  }
  return b.data;
}

std::vector<uint8_t> encodeOverview(const IndexedHead& h) {
  Bytes b;
  b.text(h.vendor).text(h.description).text(h.name);
  // Written without padding, so the numbers in the field names are offsets from word0: 4 + 4 + 1 +
  // 1 puts word10 at 10.
  b.i32(h.word0).i32(h.hardwareVersion).u8(h.byte8).u8(h.flag9).i32(h.word10).i32(h.word14).u8(h.flag18).u8(h.flag19);
  return b.data;
}

namespace {

IndexedHead sampleHead() {
  IndexedHead h;
  h.records = {
      {true, 0x10000, 0, {1, 2, 0xfffe}},
      {true, 0x20000, 1, {1, 2, 0xfffe}},
      {false, 1, 0, {}},
      {false, 2, 1, {}},
      {false, 0xfffe, 3, {}},
  };
  return h;
}

}  // namespace

std::vector<uint8_t> encodeV2(const V2Description& d) {
  Bytes b;
  b.u32(2).append(encodeOverview(d.head));
  const auto block = encodeRecordBlock(d.head.records);
  // The size is in bytes and includes the block's own record count: 4 + 2 * 24 + 3 * 8 = 76 for
  // the sample head.
  b.i32(static_cast<int32_t>(block.size())).append(block);
  for (const auto& table : d.tables) {
    for (uint64_t v : table) b.u64(v);
  }
  for (uint64_t v : d.systemWords) b.u64(v);
  for (uint64_t v : d.legacyAddresses) b.u64(v);
  b.i32(d.global0).i32(d.global1).u32(d.legacyWord0).u8(d.legacyWord1);
  for (uint8_t v : d.switches) b.u8(v);
  for (uint64_t v : d.properties) b.u64(v);
  b.u32(d.endMarker);
  return b.data;
}

V2Description sampleV2() {
  V2Description d;
  d.head = sampleHead();
  for (size_t s = 0; s < 21; ++s) {
    // The tables fill different hex digits: column 2 holds 0x3000000000, 0x3000 and 0x300000, so a
    // summed address shows what each contributed.
    d.tables[0][s] = 0x1000000000ull * (s + 1);
    d.tables[1][s] = 0x1000ull * (s + 1);
    d.tables[2][s] = 0x100000ull * (s + 1);
  }
  d.systemWords = {0x5151515151ull, 0x5252525252ull};
  d.legacyAddresses = {0xA0A0A0A0A0ull, 0xA1A1A1A1A1ull, 0xA2A2A2A2A2ull};
  d.global0 = -3;
  d.global1 = 77;
  d.legacyWord0 = 0xFEDCBA98;
  d.legacyWord1 = 200;
  for (size_t i = 0; i < 13; ++i) d.switches[i] = static_cast<uint8_t>(i % 2 == 0 ? 1 + i : 0);
  // These values need 40 bits, so a read cut to 32 bits would lose the 0xCA.
  for (size_t i = 0; i < 42; ++i) d.properties[i] = 0xCAFE000000ull + i;
  return d;
}

Blob encodeV3(const V3Description& d) {
  Blob blob;
  blob.version = 3;
  Bytes sds, abs, ago, agl, msc, gbl, swc, gnl, vol, csw;
  const auto block = encodeRecordBlock(d.head.records);
  sds.i32(static_cast<int32_t>(block.size())).append(block);
  // Same order as d.tables, so table 0 fills ".ABS", 1 ".AGO" and 2 ".AGL".
  Bytes* tables[] = {&abs, &ago, &agl};
  for (size_t t = 0; t < 3; ++t) {
    for (uint64_t v : d.tables[t]) tables[t]->u64(v);
  }
  for (uint64_t v : d.systemWords) msc.u64(v);
  for (int32_t v : d.globalWords) gbl.i32(v);
  for (uint8_t v : d.switches) swc.u8(v);
  for (uint64_t v : d.general) gnl.u64(v);
  for (uint64_t v : d.volume) vol.u64(v);
  for (int32_t v : d.csw) csw.i32(v);
  blob.sections = {{".OVL", encodeOverview(d.head)},
                   {".SDS", sds.data},
                   {".ABS", abs.data},
                   {".AGO", ago.data},
                   {".AGL", agl.data},
                   {".MSC", msc.data},
                   {".GBL", gbl.data},
                   {".SWC", swc.data},
                   {".GNL", gnl.data},
                   {".VOL", vol.data},
                   {".CSW", csw.data}};
  // 0x12345678 in little-endian order, the same marker that version 2 writes by default.
  blob.trailer = std::string("\x78\x56\x34\x12", 4);
  return blob;
}

V3Description sampleV3() {
  V3Description d;
  d.head = sampleHead();
  for (size_t s = 0; s < 10; ++s) {
    d.tables[0][s] = 0x2000000000ull * (s + 1);
    d.tables[1][s] = 0x2000ull * (s + 1);
    d.tables[2][s] = 0x200000ull * (s + 1);
  }
  d.systemWords = {0x6161616161ull, 0x6262626262ull};
  d.globalWords = {-9, 12};
  d.switches = {1, 0, 3, 1, 0, 1, 1, 0, 1};
  for (size_t i = 0; i < 27; ++i) d.general[i] = 0xBEEF000000ull + i;
  for (size_t i = 0; i < 7; ++i) d.volume[i] = 0x7070700000ull + i;
  d.csw = {5, -6, 7, -8, 9};
  return d;
}

}  // namespace hwtest
