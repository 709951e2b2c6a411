// The reader of format version 4, with its input, output, RMEM-id and
// cache-designation records.

#include <type_traits>

#include <spdlog/spdlog.h>

#include "io_sections.h"
#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v4_reader {

// Reads a version 4 model by giving loadBundledModel a callback that fills one bundle at a time,
// section after section in file order. Input and output records pass through a shared head, a
// version-specific middle and a shared tail. This version has no section for sequence lengths:
// they are gathered while the inputs and outputs are read, completed with positions from the RMEM
// ids, and stored in the bundle at the very end. Many reads go unchecked one by one, and
// loader.failed() is tested before their values are relied on.
constexpr uint64_t kMinBundleBytes = 92;   // seven empty records and a marker
// An empty name and target list take 4 bytes each, the auxiliary word 8, the type words 8, four
// shapes 48, maxCache 4, two sub-checksums 8 and the marker 4, which makes 88.
constexpr uint64_t kMinInputBytes = 88;    // counts, words, two sub-checksums, marker
// Four bytes less than an input, because outputs have no maxCache word.
constexpr uint64_t kMinOutputBytes = 84;
constexpr uint64_t kRmemEntryBytes = 12;
// Type word 4, target count 4, size 8 and marker 4.
constexpr uint64_t kMinDesignationBytes = 20;

template <typename R>
bool readIoRecord(R& record, Loader& loader, const char* name) {
  readIoHead(record, loader);
  for (auto* shape : {&record.axisSeqLens, &record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t& value : *shape) value = loader.read<uint32_t>();
  }
  // The branch is decided at compile time, so it is not instantiated for Output.
  if constexpr (std::is_same_v<R, Input>) {
    record.maxCache = loader.read<uint32_t>();
  }
  // The tail derives the number of zero points from originalShape, so the shapes must have been
  // read successfully first.
  if (loader.failed()) return false;
  return readIoTail(record, loader, name);
}

// Reports nothing itself: the record readers test loader.failed() after they have read the fields
// that follow the head.
template <typename R>
void readHeadOf(R& record, Loader& loader) {
  record.name = loader.readString();
  loadTargets(record.targets, loader);
  record.auxiliaryWord = loader.read<uint64_t>();
  loader.readTypeWords(record);
}

template <typename R>
bool readTailOf(R& record, Loader& loader, const char* name) {
  loader.readScales(record);
  if (loader.failed()) return false;
  // A symmetric record gets one zero per scale, so three scales give {0, 0, 0} and both lists have
  // equal length.
  record.zeroPoints.assign(record.scales.size(), 0);
  if (record.asymmetric) {
    const uint64_t count = expectedScaleCount(record.channelWiseScale, record.originalShape[2]);
    // Tested before the resize, so that a huge count from a damaged file does not lead to a huge
    // allocation. The extra 4 stands for the word skipped after the zero points.
    if (!loader.require(count, 1, 4)) return false;
    record.zeroPoints.resize(count, 0);
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t byte = 0;
      if (!loader.readBytes(&byte, 1)) return false;
      // The byte is taken as signed: 0xff becomes -1.
      record.zeroPoints[i] = static_cast<int8_t>(byte);
    }
  }
  // The writer puts this sub-checksum word here even when there are no zero points, so the skip
  // must stay outside the condition.
  loader.skip(4);
  loader.readRepositionReferences(record);
  if (loader.failed()) return false;
  return readBoundary(loader, name);
}

// Reads the ids and links them to the sequence lengths gathered earlier. What goes into the lists
// is the position of the id within its section, not its slot: a CacheSize id at position 2 adds 2
// to rmemsCache of each entry.
bool readRmemIds(Bundle& bundle, Loader& loader, std::vector<SequenceLength>& sequenceLengths) {
  std::vector<RmemId> ids;
  const auto readId = [&](RmemId& id, uint32_t position) {
    const uint32_t type = loader.read<uint32_t>();
    const uint32_t slot = loader.read<uint32_t>();
    if (loader.failed() || !readBoundary(loader, "RmemId")) return false;
    // Only the low byte counts and it is signed, so 0xff yields -1.
    id.type = static_cast<RmemType>(static_cast<int8_t>(static_cast<uint8_t>(type)));
    id.id = slot;
    for (SequenceLength& entry : sequenceLengths) {
      if (id.type == RmemType::SequenceLength) entry.rmemsSeqLen.push_back(position);
      if (id.type == RmemType::CacheSize) entry.rmemsCache.push_back(position);
    }
    return true;
  };
  if (!loadSectionEntries(loader, kTagRmemIds, "RmemId Config", kRmemEntryBytes, ids, readId) ||
      !readBoundary(loader, "RmemIds")) {
    return false;
  }
  // The ids reach the bundle only after the section's closing marker has been read.
  bundle.setRmemIds(std::move(ids));
  return true;
}

bool readBundle(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                bool inPlace) {
  if (!loadBodyMetaData(bundle, loader, index, model, path, inPlace)) return false;
  if (!loadCores(bundle, loader)) return false;
  // Filled through the pointer given to loadIoSectionPair, then extended by readRmemIds, which is
  // why the RMEM ids must be read after the inputs and outputs.
  ImpliedSequenceLengths sequenceLengths;
  const auto readRecord = [&loader](auto& record, const char* name) { return readIoRecord(record, loader, name); };
  if (!loadIoSectionPair(bundle, loader, kMinInputBytes, kMinOutputBytes, &sequenceLengths, readRecord)) {
    return false;
  }

  if (!loadSectionBiaries(bundle, loader, index, path, model, inPlace)) return false;
  if (!readRmemIds(bundle, loader, sequenceLengths.entries())) return false;
  if (!v4::loadCacheDesignation(bundle, loader)) return false;
  if (!readBoundary(loader, "KPX Bundle")) return false;
  // Moved out last, since readRmemIds still needs the entries and any earlier failure returns
  // without storing them.
  bundle.setSequenceLengths(std::move(sequenceLengths.entries()));
  return true;
}

}  // namespace v4_reader

}  // namespace

// These overloads give the templates above a name outside the unnamed namespace; the version 5
// reader calls them for the same head and tail.
void readIoHead(Input& record, Loader& loader) { v4_reader::readHeadOf(record, loader); }
void readIoHead(Output& record, Loader& loader) { v4_reader::readHeadOf(record, loader); }
bool readIoTail(Input& record, Loader& loader, const char* name) { return v4_reader::readTailOf(record, loader, name); }
bool readIoTail(Output& record, Loader& loader, const char* name) {
  return v4_reader::readTailOf(record, loader, name);
}

namespace v4 {

// Also called by the version 5 reader, whose designations have the same form.
bool loadCacheDesignation(Bundle& bundle, Loader& loader) {
  std::vector<CacheDesignation> designations;
  const auto readDesignation = [&loader](CacheDesignation& designation, uint32_t) {
    loader.skip(4);  // the cache type, which this form does not keep
    loadTargets(designation.targets, loader);
    designation.size = loader.read<uint64_t>();
    if (!readBoundaryShowingWord(loader, "Cache Designation")) return false;
    designation.type = CacheType::Default;
    // The file holds no batches in this form, so a single batch numbered 0 takes the designation's
    // own targets.
    designation.batches.push_back(CacheBatch{0, designation.targets});
    return true;
  };
  if (!loadSectionEntries(loader, kTagCacheDesignations, "Cache Designation", v4_reader::kMinDesignationBytes,
                          designations, readDesignation)) {
    return false;
  }
  bundle.setCacheDesignations(std::move(designations));
  return readBoundary(loader, "Cache Designations");
}

}  // namespace v4

bool loadV4(const std::string& path, Model& model, bool inPlace) {
  return loadBundledModel(path, model, inPlace, isVersion4, HeaderForm::V2ToV5, v4_reader::kMinBundleBytes,
                          v4_reader::readBundle);
}

}  // namespace kpx
