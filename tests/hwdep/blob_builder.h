#pragma once

// The tests' own picture of the carried hardware descriptions and their own
// encoder of the sectioned blob format, kept apart from the library's
// generator so that the two cannot share one misreading.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hwdep/hw_dep.h"

namespace hwtest {

using quenlark::constant::platform::MemorySection;

// Little-endian byte string with the field kinds of the format.
struct Bytes {
  std::vector<uint8_t> data;
  Bytes& u8(uint8_t v);
  Bytes& u32(uint32_t v);
  Bytes& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Bytes& u64(uint64_t v);
  Bytes& ascii(const std::string& s);
  Bytes& text(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).ascii(s); }
  Bytes& append(const std::vector<uint8_t>& more);
};

// One core record of the system section.
struct CoreRecord {
  int32_t kind = 0;                 // 0 numbered, 1 multi-core group, 2 global core
  std::vector<uint64_t> addresses;  // in record order: 11 (version 4) or 14 (version 5)
};

// Everything a sectioned blob says, field by field, as written in the blob.
struct Description {
  std::string name;
  uint32_t version = 4;
  uint32_t size = 0;  // the carried blob's size
  std::string vendor = "quenlark";
  std::string description;
  int32_t word0 = 0;
  int32_t hardwareVersion = 0;
  uint8_t byte8 = 0;
  uint8_t flag9 = 0;
  int32_t word10 = 0;
  int32_t word14 = 0;
  uint8_t flag18 = 0;
  uint8_t flag19 = 0;
  std::vector<std::vector<CoreRecord>> clusters;
  uint64_t closing0 = 0xDEADFFFF;
  uint64_t closing1 = 0xC0DEBEEF;
  std::vector<int32_t> gbl;
  std::vector<uint8_t> swc;
  std::vector<std::string> modules;  // nine rows of fifteen '0'/'1'
  std::vector<uint64_t> gnl;
  std::vector<uint64_t> vol;
  std::vector<int32_t> csw;
};

// The six carried descriptions, in table order.
const std::vector<Description>& carriedDescriptions();
const Description& carried(const std::string& name);

// Record order of the addresses of a core record.
extern const std::vector<MemorySection> kRecordSections;

// The address that the address rules give for a region of a core, by hardware
// name, cluster index (0, 1), core (1..4 numbered, 0xfffe global); nullopt for
// a region the record does not carry (the description answers 0 for it).
std::optional<uint64_t> ruleAddress(const std::string& hw, int cluster, uint32_t core, MemorySection section);

// A blob cut into its parts, so a test can drop, reorder or alter one.
struct Section {
  std::string id;
  std::vector<uint8_t> content;
};
struct Blob {
  uint32_t version = 4;
  std::vector<Section> sections;  // ".OVL" ... ".CSW"
  std::string trailer = "0x12345678";
  std::vector<uint8_t> bytes() const;
  Section& section(const std::string& id);
  void drop(const std::string& id);
};

Blob encode(const Description& d);
std::vector<uint8_t> overviewContent(const Description& d);
std::vector<uint8_t> systemContent(const Description& d);

}  // namespace hwtest
