// Writes the hardware-description blobs that the library carries, as C++
// arrays, from the tables below. Run by the build; its output is included by
// the table of carried descriptions. Usage: gen_hw_descriptions <output file>
//
// The blobs are sectioned, little-endian, without alignment gaps: the version
// word, then ".OVL", ".SYS", ".CFG", ".GBL", ".SWC", ".SMD", ".GNL", ".VOL",
// ".CSW" (each identifier directly followed by its content), then the ASCII
// trailer "0x12345678".

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kAbsent = 0xFFFFFFFFFFFFFFFFull;

// Address slots of a core record, in record order. Version 4 records stop
// after GLOBALIMEM; version 5 records carry the last three as well.
enum Slot {
  BUFFER,
  WMEM,
  SRAM,
  DDR,
  IMEM,
  DLMEM,
  CLMEM,
  RMEM,
  STATUS,
  CONTROL,
  GLOBALIMEM,
  GLOBALRMEM,
  L3SRAM,
  LMEM,
  kSlotCount
};

struct CoreRecord {
  int32_t kind;  // 0 numbered core, 1 multi-core group, 2 global core
  uint64_t address[kSlotCount];
};

struct Description {
  std::string name;
  uint32_t version;
  std::string description;
  int32_t overviewWord0, hardwareVersion;
  uint8_t overviewByte8, overviewFlag9;
  int32_t overviewWord10, overviewWord14;
  uint8_t overviewFlag18, overviewFlag19;
  std::vector<std::vector<CoreRecord>> clusters;
  std::vector<int32_t> globalWords;
  std::string switches;        // one character '0' or '1' per byte
  const char* moduleFlags[9];  // per module record, '0'/'1' per flag
  std::vector<uint64_t> generalWords;
  std::vector<uint64_t> volumeWords;
  std::vector<int32_t> closingWords;
};

// The first chip family: two clusters of four numbered cores and a global
// core each, every region placed by cluster and core index.
CoreRecord tarsaCore(int c, int k) {
  const uint64_t base = 0x100000000ull + c * 0x10000000ull + k * 0x1000000ull;
  const uint64_t status = 0x10300000ull + c * 0x1000ull + k * 0x100ull;
  CoreRecord r{0, {}};
  r.address[BUFFER] = base;
  r.address[IMEM] = base + 0x800000;
  r.address[CLMEM] = base + 0x900000;
  r.address[DLMEM] = base + 0xA00000;
  r.address[WMEM] = base + 0xB00000;
  r.address[RMEM] = base + 0xC00000;
  r.address[SRAM] = 0x109000000ull + c * 0x10000000ull + k * 0x400000ull;
  r.address[DDR] = 0x800000000ull + c * 0x200000000ull + k * 0x80000000ull;
  r.address[STATUS] = status;
  r.address[CONTROL] = status + 8;
  r.address[GLOBALIMEM] = 0x108800000ull + c * 0x10000000ull;
  r.address[GLOBALRMEM] = 0x108C00000ull + c * 0x10000000ull;
  r.address[L3SRAM] = 0x10F000000ull;
  r.address[LMEM] = base + 0xD00000;
  return r;
}

CoreRecord tarsaGlobalCore(int c) {
  CoreRecord r = tarsaCore(c, 0);
  r.kind = 2;
  r.address[IMEM] = r.address[GLOBALIMEM];
  r.address[RMEM] = 0x108C00000ull + c * 0x10000000ull;
  r.address[STATUS] = 0x10300800ull + c * 0x1000ull;
  r.address[CONTROL] = r.address[STATUS] + 8;
  return r;
}

std::vector<std::vector<CoreRecord>> tarsaTopology() {
  std::vector<std::vector<CoreRecord>> clusters;
  for (int c = 0; c < 2; ++c) {
    std::vector<CoreRecord> cores;
    for (int k = 0; k < 4; ++k) cores.push_back(tarsaCore(c, k));
    cores.push_back(tarsaGlobalCore(c));
    clusters.push_back(cores);
  }
  return clusters;
}

// The second chip family: one cluster, one numbered core, and on the first
// variant a global core as well.
CoreRecord bellmirCore(bool firstVariant) {
  CoreRecord r{0, {}};
  r.address[BUFFER] = 0x100000000ull;
  r.address[IMEM] = 0x100800000ull;
  r.address[CLMEM] = 0x100900000ull;
  r.address[DLMEM] = 0x100A00000ull;
  r.address[WMEM] = 0x100B00000ull;
  r.address[RMEM] = 0x100C00000ull;
  r.address[SRAM] = 0x109000000ull;
  r.address[DDR] = 0x800000000ull;
  r.address[STATUS] = 0x10300000ull;
  r.address[CONTROL] = 0x10300008ull;
  r.address[GLOBALIMEM] = firstVariant ? 0x108000000ull : 0x108800000ull;
  r.address[GLOBALRMEM] = 0x108C00000ull;
  r.address[L3SRAM] = kAbsent;
  r.address[LMEM] = kAbsent;
  return r;
}

CoreRecord bellmirGlobalCore() {
  CoreRecord r = bellmirCore(true);
  r.kind = 2;
  r.address[IMEM] = 0x108000000ull;
  r.address[STATUS] = 0x10300800ull;
  r.address[CONTROL] = 0x10300808ull;
  return r;
}

std::vector<uint64_t> generalWords(uint64_t word0, uint64_t word30, uint64_t word31) {
  return {word0, 1,   1,  2,  3,  3,      4, 2, 1, 64,  64, 3, 0x100000, 26,     11,     0,  0,
          2,     128, 4,  4,  4,  2,      4, 8, 2, 384, 4,  5, 11,       word30, word31, 16, 0xFFFFFFFFFFFFFFFEull,
          3,     64,  12, 46, 26, 0x10000};
}

// Module flags: the first three columns of capability tables.
const char* const kModulesFull[9] = {"000000000000000", "111011111101111", "111011001100000",
                                     "100000001100000", "110000101100000", "100000001100000",
                                     "100000001100000", "100000001100000", "100000000000000"};
const char* const kModulesNoMultifunction[9] = {"000000000000000", "111011111101111", "111011001100000",
                                                "100000001100000", "110000101100000", "100000001100000",
                                                "100000001100000", "000000001100000", "100000000000000"};
const char* const kModulesFirstBellmir[9] = {"000000000000000", "111010100000000", "111010000000000",
                                             "100000000000000", "110000100000000", "100000000000000",
                                             "100000000000000", "000000000000000", "000000000000000"};

Description make(std::string name, uint32_t version, std::string description, int32_t word0, int32_t hwVersion,
                 uint8_t byte8, uint8_t flag18, std::vector<std::vector<CoreRecord>> clusters, std::vector<int32_t> gbl,
                 std::string swc, const char* const (&modules)[9], std::vector<uint64_t> gnl, std::vector<uint64_t> vol,
                 std::vector<int32_t> csw) {
  Description d{std::move(name),
                version,
                std::move(description),
                word0,
                hwVersion,
                byte8,
                1,
                25,
                3,
                flag18,
                1,
                std::move(clusters),
                std::move(gbl),
                std::move(swc),
                {},
                std::move(gnl),
                std::move(vol),
                std::move(csw)};
  for (int j = 0; j < 9; ++j) d.moduleFlags[j] = modules[j];
  return d;
}

std::vector<Description> descriptions() {
  const std::vector<std::vector<CoreRecord>> bellmirRa = {{bellmirCore(true), bellmirGlobalCore()}};
  const std::vector<std::vector<CoreRecord>> bellmirOther = {{bellmirCore(false)}};
  return {
      make("tarsa-rb", 4, "tarsa2-v4", 5, 3, 3, 1, tarsaTopology(), {4, 0}, "10111111111", kModulesFull,
           generalWords(4, 5, 5), {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x1000}, {3, 0, 0, 1, 1024}),
      make("tarsa-rc", 5, "tarsa3-v5", 9, 6, 3, 1, tarsaTopology(), {4, 0, 2, 1}, "101111111011111",
           kModulesNoMultifunction, generalWords(4, 6, 4),
           {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x1000, 0x400, 0x10}, {3, 0, 0, 1, 1}),
      make("bellmir-ra", 4, "bellmir-v4", 4, 2, 4, 0, bellmirRa, {1, 0}, "10111111100", kModulesFirstBellmir,
           generalWords(1, 5, 5), {0x100, 0x100, 0x100, 0x80, 0x80, 0x80, 0x10, 0x600}, {3, 3, 0, 1, 1}),
      make("bellmir-rb", 4, "bellmir2-v4", 7, 4, 3, 0, bellmirOther, {1, 0}, "10111111111", kModulesFull,
           generalWords(1, 6, 4), {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400}, {51, 3, 0, 15, 1}),
      make("bellmir-rb-usb", 5, "bellmir2-usb-v5", 6, 7, 3, 0, bellmirOther, {1, 0, 1, 0}, "101111111110011",
           kModulesFull, generalWords(1, 6, 4), {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400, 0x400, 0x10},
           {51, 3, 0, 15, 1}),
      make("bellmir-rc", 5, "bellmir3-v5", 8, 5, 3, 0, bellmirOther, {1, 0, 1, 0}, "101111111010011",
           kModulesNoMultifunction, generalWords(1, 6, 4),
           {0x100, 0x100, 0x80, 0x80, 0x80, 0x80, 0x10, 0x400, 0x400, 0x10}, {3, 0, 0, 1, 1}),
  };
}

class Encoder {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(const std::string& s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
  void text(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> encode(const Description& d) {
  const bool v5 = d.version == 5;
  Encoder e;
  e.u32(d.version);

  e.raw(".OVL");
  e.text("quenlark");
  e.text(d.description);
  e.text(d.name);
  e.i32(d.overviewWord0);
  e.i32(d.hardwareVersion);
  e.u8(d.overviewByte8);
  e.u8(d.overviewFlag9);
  e.i32(d.overviewWord10);
  e.i32(d.overviewWord14);
  e.u8(d.overviewFlag18);
  e.u8(d.overviewFlag19);

  e.raw(".SYS");
  e.i32(static_cast<int32_t>(d.clusters.size()));
  for (const auto& cores : d.clusters) e.i32(static_cast<int32_t>(cores.size()));
  const int slots = v5 ? kSlotCount : GLOBALRMEM;
  for (const auto& cores : d.clusters) {
    for (const auto& core : cores) {
      e.i32(core.kind);
      for (int s = 0; s < slots; ++s) e.u64(core.address[s]);
    }
  }
  e.u64(0xDEADFFFF);
  e.u64(0xC0DEBEEF);

  e.raw(".CFG");

  e.raw(".GBL");
  for (int32_t w : d.globalWords) e.i32(w);

  e.raw(".SWC");
  for (char c : d.switches) e.u8(c == '1');

  e.raw(".SMD");
  for (int j = 0; j < 9; ++j) {
    e.i32(j);
    for (const char* f = d.moduleFlags[j]; *f; ++f) e.u8(*f == '1');
  }

  e.raw(".GNL");
  for (uint64_t w : d.generalWords) e.u64(w);

  e.raw(".VOL");
  for (uint64_t w : d.volumeWords) e.u64(w);

  e.raw(".CSW");
  for (int32_t w : d.closingWords) e.i32(w);

  e.raw("0x12345678");
  return e.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  std::string out = "// Generated by gen_hw_descriptions; do not edit.\n";
  const auto all = descriptions();
  for (size_t i = 0; i < all.size(); ++i) {
    const auto bytes = encode(all[i]);
    out += "alignas(8) const uint8_t kBlob" + std::to_string(i) + "[" + std::to_string(bytes.size()) + "] = {  // " +
           all[i].name + "\n";
    for (size_t b = 0; b < bytes.size(); ++b) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x,", bytes[b]);
      out += (b % 16 == 0 ? "    " : " ");
      out += hex;
      if (b % 16 == 15 || b + 1 == bytes.size()) out += "\n";
    }
    out += "};\n";
  }
  out += "const EmbeddedEntry kEmbeddedTable[] = {\n";
  for (size_t i = 0; i < all.size(); ++i) {
    out += "    {\"" + all[i].name + "\", kBlob" + std::to_string(i) + ", sizeof kBlob" + std::to_string(i) + "},\n";
  }
  out += "};\n";

  // Write only when the content changed, so an unchanged table does not
  // rebuild what depends on it.
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && previous == out) return 0;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
