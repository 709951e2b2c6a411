/*
 * Builds the hardware description blobs the tests use, from address rules and literal tables
 * instead of stored binaries. Data flows one way: describe fills a Description, with topology and
 * record asking ruleAddress for the addresses of each core; encode turns that into named sections;
 * Blob::bytes joins them into one byte string. A test can change or drop sections between the last
 * two steps, since the bytes are put together afresh on each call. The order of tables and fields
 * here is the order of the bytes, so moving an entry changes the blob.
 */
#include "blob_builder.h"

#include <stdexcept>

namespace hwtest {

using MS = MemorySection;

Bytes& Bytes::u8(uint8_t v) {
  data.push_back(v);
  return *this;
}
// Lowest byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01. Returning
// the object lets fields be chained in layout order.
Bytes& Bytes::u32(uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}
Bytes& Bytes::u64(uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) data.push_back(static_cast<uint8_t>(v >> shift));
  return *this;
}
// Writes the bare characters, with no length and no terminator, so whatever follows abuts the last
// one.
Bytes& Bytes::ascii(const std::string& s) {
  for (char c : s) data.push_back(static_cast<uint8_t>(c));
  return *this;
}
Bytes& Bytes::append(const std::vector<uint8_t>& more) {
  data.insert(data.end(), more.begin(), more.end());
  return *this;
}

// The order in which a core record lists its addresses. The last three are written for the version
// 5 variants only, so a section every variant carries must go before GLOBALRMEM, and the counts in
// record must follow.
const std::vector<MemorySection> kRecordSections = {MS::BUFFER,
                                                    MS::WMEM,
                                                    MS::SRAM,
                                                    MS::DDR,
                                                    MS::IMEM,
                                                    MS::DLMEM,
                                                    MS::CLMEM,
                                                    MS::RMEM,
                                                    MS::STATUS_REGISTER,
                                                    MS::CONTROL_REGISTER,
                                                    MS::GLOBALIMEM,
                                                    MS::GLOBALRMEM,
                                                    MS::L3SRAM,
                                                    MS::LMEM};

namespace {

// An address of all ones, which still counts as a value. It differs from nullopt, which says that
// the variant has no such entry.
constexpr uint64_t kNone = ~0ull;
// Takes the place of a core number for the global core. Numbered cores start at 1, so the two
// cannot meet in the topologies built here.
constexpr uint32_t kGlobal = 0xfffe;

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool isTarsa(const std::string& hw) { return hw.rfind("tarsa", 0) == 0; }
// Decides three things that must agree: the version number, how many addresses a record holds, and
// whether the rules answer for the last three sections.
bool isV5(const std::string& hw) { return hw == "tarsa-rc" || hw == "bellmir-rb-usb" || hw == "bellmir-rc"; }

// The first family's address rules, cluster c and numbered core index k.
std::optional<uint64_t> tarsaAddress(int c, uint32_t core, MS s, bool v5) {
  // Widened first so that the products below are computed in 64 bits.
  const uint64_t C = static_cast<uint64_t>(c);
  const bool global = core == kGlobal;
  // A numbered core must be at least 1, as 0 would wrap to a huge index.
  const uint64_t k = global ? 0 : core - 1;  // the global core shares core0's regions
  // Cluster 1, core 3 gives k = 2 and a base of 0x100000000 + 0x10000000 + 0x2000000 =
  // 0x112000000.
  const uint64_t base = 0x100000000 + C * 0x10000000 + k * 0x1000000;
  // For cluster 1, core 3 has 0x10301200 and the global core 0x10301800.
  const uint64_t status = global ? 0x10300800 + C * 0x1000 : 0x10300000 + C * 0x1000 + k * 0x100;
  switch (s) {
    case MS::BUFFER:
      return base;
    case MS::IMEM:
      return global ? 0x108800000 + C * 0x10000000 : base + 0x800000;
    case MS::CLMEM:
      return base + 0x900000;
    case MS::DLMEM:
      return base + 0xA00000;
    case MS::WMEM:
      return base + 0xB00000;
    case MS::RMEM:
      return global ? 0x108C00000 + C * 0x10000000 : base + 0xC00000;
    case MS::SRAM:
      return 0x109000000 + C * 0x10000000 + k * 0x400000;
    case MS::DDR:
      // Four cores of 0x80000000 fill the 0x200000000 between clusters exactly, so a fifth
      // numbered core would run into the next cluster.
      return 0x800000000 + C * 0x200000000 + k * 0x80000000;
    case MS::STATUS_REGISTER:
      return status;
    case MS::CONTROL_REGISTER:
      return status + 8;
    case MS::GLOBALIMEM:
      return 0x108800000 + C * 0x10000000;
    case MS::GLOBALRMEM:
      if (v5) return 0x108C00000 + C * 0x10000000;
      return std::nullopt;
    case MS::L3SRAM:
      // No cluster or core term: all cores name the same address.
      if (v5) return 0x10F000000;
      return std::nullopt;
    case MS::LMEM:
      if (v5) return base + 0xD00000;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The second family: one cluster; core0 everywhere, a global core on the
// first variant only.
std::optional<uint64_t> bellmirAddress(const std::string& hw, uint32_t core, MS s, bool v5) {
  const bool global = core == kGlobal;
  const bool ra = hw == "bellmir-ra";
  switch (s) {
    case MS::BUFFER:
      return 0x100000000;
    case MS::IMEM:
      return global ? 0x108000000 : 0x100800000;
    case MS::CLMEM:
      return 0x100900000;
    case MS::DLMEM:
      return 0x100A00000;
    case MS::WMEM:
      return 0x100B00000;
    case MS::RMEM:
      return 0x100C00000;
    case MS::SRAM:
      return 0x109000000;
    case MS::DDR:
      return 0x800000000;
    case MS::STATUS_REGISTER:
      return global ? 0x10300800 : 0x10300000;
    case MS::CONTROL_REGISTER:
      return global ? 0x10300808 : 0x10300008;
    case MS::GLOBALIMEM:
      // Has to match the global core's IMEM above on the first variant, the only one whose
      // topology includes that core.
      return ra ? 0x108000000 : 0x108800000;
    case MS::GLOBALRMEM:
      if (v5) return 0x108C00000;
      return std::nullopt;
    case MS::L3SRAM:
    case MS::LMEM:
      // The entry exists in a version 5 record but holds no address. Returning nullopt here would
      // break record, which dereferences the result.
      if (v5) return kNone;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

CoreRecord record(const std::string& hw, int cluster, uint32_t core) {
  CoreRecord r;
  r.kind = core == kGlobal ? 2 : 0;
  // The dereference below is valid only while the rules have a value for each section counted
  // here; 14 is reached only where isV5 holds, the same test the rules are given.
  const size_t count = isV5(hw) ? 14 : 11;
  for (size_t i = 0; i < count; ++i) r.addresses.push_back(*ruleAddress(hw, cluster, core, kRecordSections[i]));
  return r;
}

// The global core comes last in its cluster, and systemContent writes the cores in this order.
std::vector<std::vector<CoreRecord>> topology(const std::string& hw) {
  if (isTarsa(hw)) {
    std::vector<std::vector<CoreRecord>> clusters(2);
    for (int c = 0; c < 2; ++c) {
      for (uint32_t core : {1u, 2u, 3u, 4u, kGlobal}) clusters[c].push_back(record(hw, c, core));
    }
    return clusters;
  }
  if (hw == "bellmir-ra") return {{record(hw, 0, 1), record(hw, 0, kGlobal)}};
  return {{record(hw, 0, 1)}};
}

// Words 0, 30 and 31 differ between variants; the rest is common.
std::vector<uint64_t> gnlWords(bool tarsa, bool fiveFive) {
  // The zeros at positions 0, 30 and 31 are placeholders, filled in below by index; inserting or
  // removing a word before them would shift the wrong ones. The zeros at 15 and 16 are real
  // values.
  std::vector<uint64_t> w = {0, 1,   1,  2,  3,  3,      4, 2, 1, 64,  64, 3, 0x100000, 26, 11, 0,  0,
                             2, 128, 4,  4,  4,  2,      4, 8, 2, 384, 4,  5, 11,       0,  0,  16, 0xFFFFFFFFFFFFFFFE,
                             3, 64,  12, 46, 26, 0x10000};
  w[0] = tarsa ? 4 : 1;
  w[30] = fiveFive ? 5 : 6;
  w[31] = fiveFive ? 5 : 4;
  return w;
}

// Spaces only group the digits: "1 0 1" gives {1, 0, 1}. A character other than a space or '1'
// counts as 0.
std::vector<uint8_t> bits(const std::string& ones) {
  std::vector<uint8_t> out;
  for (char c : ones) {
    if (c != ' ') out.push_back(c == '1' ? 1 : 0);
  }
  return out;
}

// One string per module, one character per flag; the position of a string is the number encode
// writes before its flags.
const std::vector<std::string> kModulesA = {"000000000000000", "111011111101111", "111011001100000",
                                            "100000001100000", "110000101100000", "100000001100000",
                                            "100000001100000", "100000001100000", "100000000000000"};
// Differs from kModulesA only in the first flag of row 7.
const std::vector<std::string> kModulesB = {"000000000000000", "111011111101111", "111011001100000",
                                            "100000001100000", "110000101100000", "100000001100000",
                                            "100000001100000", "000000001100000", "100000000000000"};
const std::vector<std::string> kModulesRa = {"000000000000000", "111010100000000", "111010000000000",
                                             "100000000000000", "110000100000000", "100000000000000",
                                             "100000000000000", "000000000000000", "000000000000000"};

// The version, the topology and the first gnl word follow from the name; the rest is passed in.
// The size is stored as given, not computed, so a change to the tables does not update it. The
// fiveFive argument is separate from isV5: tarsa-rb passes true and is version 4.
Description describe(const std::string& hw, uint32_t size, const std::string& description, int32_t word0,
                     int32_t hwVersion, uint8_t byte8, uint8_t flag18, std::vector<int32_t> gbl, const std::string& swc,
                     const std::vector<std::string>& modules, bool fiveFive, std::vector<uint64_t> vol,
                     std::vector<int32_t> csw) {
  Description d;
  d.name = hw;
  d.version = isV5(hw) ? 5 : 4;
  d.size = size;
  d.description = description;
  d.word0 = word0;
  d.hardwareVersion = hwVersion;
  d.byte8 = byte8;
  d.flag9 = 1;
  d.word10 = 25;
  d.word14 = 3;
  d.flag18 = flag18;
  d.flag19 = 1;
  d.clusters = topology(hw);
  d.gbl = std::move(gbl);
  d.swc = bits(swc);
  d.modules = modules;
  d.gnl = gnlWords(isTarsa(hw), fiveFive);
  d.vol = std::move(vol);
  d.csw = std::move(csw);
  return d;
}

}  // namespace

// The cluster matters to the first family only; the second ignores it. An empty result means the
// variant has no rule for that section.
std::optional<uint64_t> ruleAddress(const std::string& hw, int cluster, uint32_t core, MemorySection section) {
  return isTarsa(hw) ? tarsaAddress(cluster, core, section, isV5(hw)) : bellmirAddress(hw, core, section, isV5(hw));
}

// Built once, on the first call, from the tables above, so that call must not come before they are
// initialized.
const std::vector<Description>& carriedDescriptions() {
  static const std::vector<Description> all = {
      describe("tarsa-rb", 1649, "tarsa2-v4", 5, 3, 3, 1, {4, 0}, "1 0 1 1 1 1 1 1 1 1 1", kModulesA, true,
               {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x1000}, {3, 0, 0, 1, 1024}),
      describe("tarsa-rc", 1917, "tarsa3-v5", 9, 6, 3, 1, {4, 0, 2, 1}, "1 0 1 1 1 1 1 1 1 0 1 1 1 1 1", kModulesB,
               false, {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x1000, 0x400, 0x10}, {3, 0, 0, 1, 1}),
      describe("bellmir-ra", 912, "bellmir-v4", 4, 2, 4, 0, {1, 0}, "1 0 1 1 1 1 1 1 1 0 0", kModulesRa, true,
               {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x600}, {3, 3, 0, 1, 1}),
      describe("bellmir-rb", 821, "bellmir2-v4", 7, 4, 3, 0, {1, 0}, "1 0 1 1 1 1 1 1 1 1 1", kModulesA, false,
               {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400}, {51, 3, 0, 15, 1}),
      describe("bellmir-rb-usb", 881, "bellmir2-usb-v5", 6, 7, 3, 0, {1, 0, 1, 0}, "1 0 1 1 1 1 1 1 1 1 1 0 0 1 1",
               kModulesA, false, {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400, 0x400, 0x10}, {51, 3, 0, 15, 1}),
      describe("bellmir-rc", 873, "bellmir3-v5", 8, 5, 3, 0, {1, 0, 1, 0}, "1 0 1 1 1 1 1 1 1 0 1 0 0 1 1", kModulesB,
               false, {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400, 0x400, 0x10}, {3, 0, 0, 1, 1}),
  };
  return all;
}

// The reference points into the shared list and stays valid; copy the description to vary it.
const Description& carried(const std::string& name) {
  for (const auto& d : carriedDescriptions()) {
    if (d.name == name) return d;
  }
  throw std::invalid_argument("no such carried description: " + name);
}

// No section count or length is written: a section's id directly follows the previous content.
std::vector<uint8_t> Blob::bytes() const {
  Bytes b;
  b.u32(version);
  for (const auto& s : sections) b.ascii(s.id).append(s.content);
  b.ascii(trailer);
  return b.data;
}

// Gives the first match, open to editing in place. The reference does not survive a drop, which
// may move or destroy the section.
Section& Blob::section(const std::string& id) {
  for (auto& s : sections) {
    if (s.id == id) return s;
  }
  throw std::invalid_argument("no section " + id);
}

void Blob::drop(const std::string& id) {
  for (auto it = sections.begin(); it != sections.end(); ++it) {
    if (it->id == id) {
      // Erasing invalidates the iterator, so the loop must end here; a second section with the
      // same id would stay.
      sections.erase(it);
      return;
    }
  }
  throw std::invalid_argument("no section " + id);
}

std::vector<uint8_t> overviewContent(const Description& d) {
  Bytes b;
  b.text(d.vendor).text(d.description).text(d.name);
  b.i32(d.word0).i32(d.hardwareVersion).u8(d.byte8).u8(d.flag9).i32(d.word10).i32(d.word14).u8(d.flag18).u8(d.flag19);
  return b.data;
}

std::vector<uint8_t> systemContent(const Description& d) {
  Bytes b;
  b.i32(static_cast<int32_t>(d.clusters.size()));
  // The core counts of all clusters come before the first record, so this loop cannot be merged
  // with the next. For tarsa-rb the numbers are 2, 5, 5, then ten records of eleven addresses.
  for (const auto& cores : d.clusters) b.i32(static_cast<int32_t>(cores.size()));
  for (const auto& cores : d.clusters) {
    for (const auto& core : cores) {
      b.i32(core.kind);
      for (uint64_t a : core.addresses) b.u64(a);
    }
  }
  b.u64(d.closing0).u64(d.closing1);
  return b.data;
}

Blob encode(const Description& d) {
  Blob blob;
  blob.version = d.version;
  Bytes gbl, swc, smd, gnl, vol, csw;
  for (int32_t w : d.gbl) gbl.i32(w);
  for (uint8_t v : d.swc) swc.u8(v);
  for (size_t j = 0; j < d.modules.size(); ++j) {
    // Each row opens with its own index, so row 3 is the number 3 followed by its fifteen flag
    // bytes.
    smd.i32(static_cast<int32_t>(j));
    for (char f : d.modules[j]) smd.u8(f == '1');
  }
  for (uint64_t w : d.gnl) gnl.u64(w);
  for (uint64_t w : d.vol) vol.u64(w);
  for (int32_t w : d.csw) csw.i32(w);
  // The .CFG section has no content, yet its id still appears in the bytes.
  blob.sections = {{".OVL", overviewContent(d)}, {".SYS", systemContent(d)}, {".CFG", {}},
                   {".GBL", gbl.data},           {".SWC", swc.data},         {".SMD", smd.data},
                   {".GNL", gnl.data},           {".VOL", vol.data},         {".CSW", csw.data}};
  return blob;
}

}  // namespace hwtest
