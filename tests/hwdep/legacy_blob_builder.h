#pragma once

// The tests' own encoder of the three older blob formats, written from the
// format tables independently of the library's readers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blob_builder.h"

namespace hwtest {

// ---- The oldest format: fixed fields and one 184-byte record per core.

struct V1Record {
  uint32_t name = 1;                 // 0 global core, 1 to 4 core0 to core3
  std::array<uint32_t, 22> slots{};  // the slots at record positions 8, 16, ..., 176
  uint32_t slotFiller = 0xA5A5A5A5;  // the unread upper half of every slot
};

struct V1Description {
  std::string name = "legacy-one";
  std::array<uint32_t, 27> properties{};     // properties 0 to 26
  std::array<uint32_t, 8> switches{};        // switches 0 to 7, true when not zero
  std::array<uint32_t, 7> moreProperties{};  // properties 45 to 51
  std::array<uint32_t, 5> lastProperties{};  // properties 55 to 59
  std::vector<V1Record> records;
  std::vector<uint8_t> gap;  // bytes between the last record and the name
};

std::vector<uint8_t> encodeV1(const V1Description& d);
// A description with a value at every field, distinct from field to field.
V1Description sampleV1();

// ---- The record block of the two indexed formats.

struct IndexRecord {
  bool cluster = false;
  uint32_t value = 0;  // cluster value (0x10000, ...) or core value
  int32_t index = 0;
  std::vector<uint32_t> cores;  // cluster records only
};

std::vector<uint8_t> encodeRecordBlock(const std::vector<IndexRecord>& records);

// What the two indexed formats share: texts, the overview block, the records.
struct IndexedHead {
  std::string vendor = "quenlark";
  std::string description = "legacy-indexed";
  std::string name = "legacy-hw";
  int32_t word0 = 11;
  int32_t hardwareVersion = 3;
  uint8_t byte8 = 2;
  uint8_t flag9 = 1;
  int32_t word10 = -7;
  int32_t word14 = 2;
  uint8_t flag18 = 0;
  uint8_t flag19 = 1;
  std::vector<IndexRecord> records;
};

std::vector<uint8_t> encodeOverview(const IndexedHead& h);

// ---- The fixed-position indexed format.

// The sections of each of its tables, in blob order.
extern const std::vector<MemorySection> kV2TableSections;

struct V2Description {
  IndexedHead head;
  std::array<std::array<uint64_t, 21>, 3> tables{};  // base, core step, cluster step
  std::array<uint64_t, 2> systemWords{};
  std::array<uint64_t, 3> legacyAddresses{};
  int32_t global0 = 0, global1 = 0;
  uint32_t legacyWord0 = 0;
  uint8_t legacyWord1 = 0;
  std::array<uint8_t, 13> switches{};     // switches 1 to 13
  std::array<uint64_t, 42> properties{};  // 0 to 26, 45 to 51, 55 to 59, 52 to 54
  uint32_t endMarker = 0x12345678;
};

std::vector<uint8_t> encodeV2(const V2Description& d);
V2Description sampleV2();

// ---- The sectioned indexed format.

extern const std::vector<MemorySection> kV3TableSections;

struct V3Description {
  IndexedHead head;
  std::array<std::array<uint64_t, 10>, 3> tables{};  // ".ABS", ".AGO", ".AGL"
  std::array<uint64_t, 2> systemWords{};
  std::array<int32_t, 2> globalWords{};
  std::array<uint8_t, 9> switches{};
  std::array<uint64_t, 27> general{};
  std::array<uint64_t, 7> volume{};
  std::array<int32_t, 5> csw{};
};

// Cut into sections so that a test can drop or alter one; the trailer holds
// the four bytes of the end marker.
Blob encodeV3(const V3Description& d);
V3Description sampleV3();

}  // namespace hwtest
