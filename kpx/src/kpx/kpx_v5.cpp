// The reader of format version 5, with the sequence-length record and the
// RMEM-id form that later versions keep.

#include <cstring>

#include <spdlog/spdlog.h>

#include "io_sections.h"
#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v5_reader {

// Reads a version 5 model, again one bundle at a time through a callback given to
// loadBundledModel. Input and output records reuse the version 4 head and tail around a different
// middle part. Sequence lengths now come from a section of their own, with axis maps and RMEM
// lists, instead of being implied by the inputs. A withBatchSize switch adds one word to the
// records and to the sequence lengths; version 5 itself reads without it.
constexpr uint64_t kMinBundleBytes = 104;     // eight empty records and a marker
constexpr uint64_t kMinIoBytes = 84;          // counts, words, two sub-checksums, marker (version 5)
// Name 4, type word 4, three limits 12, two map counts 8, two lists of count and sub-checksum 16,
// and the marker 4.
constexpr uint64_t kMinSequenceBytes = 48;    // name, words, empty maps and lists, marker
constexpr uint64_t kMinKeyBytes = 12;         // key, axis count, marker
// The type word, two floats and a marker, 4 bytes each.
constexpr uint64_t kAxisBytes = 16;
// Type, slot, multiplier, bias and marker; 8 bytes more than the version 4 entry.
constexpr uint64_t kRmemEntryBytes = 20;

// Copies the bit pattern: 0x3f800000 becomes 1.0. A plain cast would convert the number and give
// 1065353216.
float floatOf(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Differs from version 4 in the middle part: axisSeqLens and maxCache are gone, and the signed
// seqLenIndex values follow the three shapes.
template <typename R>
bool readIoRecord(R& record, Loader& loader, const char* name, bool withBatchSize) {
  readIoHead(record, loader);
  for (auto* shape : {&record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t& value : *shape) value = loader.read<uint32_t>();
  }
  for (int32_t& index : record.seqLenIndex) index = loader.read<int32_t>();
  // This word lies between the indices and the tail, so a wrong switch would shift every later
  // field by four bytes.
  if (withBatchSize) record.maxBatchDataSize = loader.read<uint32_t>();
  if (loader.failed()) return false;
  return readIoTail(record, loader, name);
}

// Reads a count of keys, then for each key its axes, with a marker after each axis and another
// after the key's last one.
bool readAxisMap(std::map<uint32_t, std::vector<SequenceLengthAxis>>& map, Loader& loader) {
  const uint32_t keys = loader.read<uint32_t>();
  if (!loader.require(keys, kMinKeyBytes)) return false;
  for (uint32_t k = 0; k < keys; ++k) {
    const uint32_t key = loader.read<uint32_t>();
    const uint32_t count = loader.read<uint32_t>();
    // The extra 4 leaves room for the marker that closes the key.
    if (!loader.require(count, kAxisBytes, 4)) return false;
    // A key given twice keeps the axes of its last occurrence.
    std::vector<SequenceLengthAxis>& axes = map[key];
    axes.clear();
    for (uint32_t a = 0; a < count; ++a) {
      SequenceLengthAxis axis;
      const uint32_t word = loader.read<uint32_t>();
      // The low byte is the type and bits 8-11 the axis, so 0x201 means type 1 and axis 2. Higher
      // bits are ignored.
      axis.type = static_cast<SequenceLengthAxisType>(word & 0xffu);
      axis.axis = static_cast<Axis>(word >> 8 & 0xfu);
      axis.multiplier = floatOf(loader.read<uint32_t>());
      axis.bias = floatOf(loader.read<uint32_t>());
      if (loader.failed() || !readBoundary(loader, "SequenceLengthAxis")) return false;
      axes.push_back(axis);
    }
    if (!readBoundary(loader, "SequenceLengthAxis")) return false;
  }
  return !loader.failed();
}

// Returns nothing even when the count is refused; readEntry finds out through loader.failed()
// before it accepts the entry.
void readRmemList(std::vector<uint32_t>& list, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, 4, 4)) return;
  for (uint32_t i = 0; i < count; ++i) list.push_back(loader.read<uint32_t>());
  // Steps over the sub-checksum word, which the writer adds even for an empty list.
  loader.skip(4);
}

bool readSequenceLengths(Bundle& bundle, Loader& loader, bool withBatchSize) {
  std::vector<SequenceLength> entries;
  const auto readEntry = [&loader, withBatchSize](SequenceLength& entry, uint32_t) {
    entry.name = loader.readString();
    const uint32_t type = loader.read<uint32_t>();
    // The low byte is the type and bit 8 the cache flag: 0x102 gives type 2 with the cache set.
    entry.type = static_cast<SequenceLengthType>(type & 0xffu);
    entry.cache = (type >> 8 & 1u) != 0;
    entry.maxSeqLen = loader.read<uint32_t>();
    entry.maxCache = loader.read<uint32_t>();
    entry.maxCacheWindow = loader.read<uint32_t>();
    if (withBatchSize) entry.maxCacheBatchSize = loader.read<uint32_t>();
    if (loader.failed() || !loadSequenceLengthInOut(entry, loader)) return false;
    // The result can be ignored, as this call returns true in every case; the test on the next
    // line catches a failed read.
    loadSequenceLengthRmems(entry, loader);
    return !loader.failed() && readBoundary(loader, "SequenceLength");
  };
  if (!loadSectionEntries(loader, kTagSequenceLengths, "SequenceLength", kMinSequenceBytes, entries, readEntry)) {
    return false;
  }
  bundle.setSequenceLengths(std::move(entries));
  return readBoundary(loader, "SequenceLengths");
}

}  // namespace v5_reader

}  // namespace

// The null pointer means that no sequence lengths are gathered from the records. One minimum
// serves both lists, and it stays a valid lower bound with the batch size, which only adds four
// bytes.
bool loadIoSections(Bundle& bundle, Loader& loader, bool withBatchSize) {
  const auto readRecord = [&loader, withBatchSize](auto& record, const char* name) {
    return v5_reader::readIoRecord(record, loader, name, withBatchSize);
  };
  return loadIoSectionPair(bundle, loader, v5_reader::kMinIoBytes, v5_reader::kMinIoBytes, nullptr, readRecord);
}

// Reads the form with the batch size; the version 5 bundle reader calls readSequenceLengths
// directly with false.
bool loadSequenceLength(Bundle& bundle, Loader& loader) { return v5_reader::readSequenceLengths(bundle, loader, true); }

namespace {

namespace v5_reader {

// The calls follow the section order of the version 5 writer. The sequence lengths need no
// completing afterwards, because their RMEM lists are stored in the file.
bool readBundle(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                bool inPlace) {
  if (!loadBodyMetaData(bundle, loader, index, model, path, inPlace)) return false;
  if (!loadCores(bundle, loader)) return false;
  if (!loadIoSections(bundle, loader, false)) return false;
  if (!readSequenceLengths(bundle, loader, false)) return false;
  if (!loadSectionBiaries(bundle, loader, index, path, model, inPlace)) return false;
  if (!loadRmemIds(bundle, loader)) return false;
  if (!v4::loadCacheDesignation(bundle, loader)) return false;
  return readBoundary(loader, "KPX Bundle");
}

}  // namespace v5_reader

}  // namespace

// The input map comes first in the file. If it fails, the output map is not read.
bool loadSequenceLengthInOut(SequenceLength& entry, Loader& loader) {
  return v5_reader::readAxisMap(entry.inputAxes, loader) && v5_reader::readAxisMap(entry.outputAxes, loader);
}

bool loadSequenceLengthRmems(SequenceLength& entry, Loader& loader) {
  v5_reader::readRmemList(entry.rmemsSeqLen, loader);
  v5_reader::readRmemList(entry.rmemsCache, loader);
  return true;
}

// Each id also carries a multiplier and a bias. Unlike the version 4 reader, this does not touch
// the sequence lengths.
bool loadRmemIds(Bundle& bundle, Loader& loader) {
  std::vector<RmemId> ids;
  const auto readId = [&loader](RmemId& id, uint32_t) {
    // Narrowed to a signed byte, so 0xff is read as -1.
    id.type = static_cast<RmemType>(static_cast<int8_t>(static_cast<uint8_t>(loader.read<uint32_t>())));
    id.id = loader.read<uint32_t>();
    id.multiplier = v5_reader::floatOf(loader.read<uint32_t>());
    id.bias = v5_reader::floatOf(loader.read<uint32_t>());
    return !loader.failed() && readBoundary(loader, "RmemId");
  };
  if (!loadSectionEntries(loader, kTagRmemIds, "RmemId Config", v5_reader::kRmemEntryBytes, ids, readId) ||
      !readBoundary(loader, "RmemIds")) {
    return false;
  }
  bundle.setRmemIds(std::move(ids));
  return true;
}

bool loadV5(const std::string& path, Model& model, bool inPlace) {
  return loadBundledModel(path, model, inPlace, isVersion5, HeaderForm::V2ToV5, v5_reader::kMinBundleBytes,
                          v5_reader::readBundle);
}

}  // namespace kpx
