// The writer of format version 5.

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
namespace v5_writer {

// Writes a version 5 model by running a table of section writers in file order. Input and output
// records reuse the version 4 check, head and tail; the part in between holds three shapes, the
// signed sequence-length indices and, on request, the batch size. The check has to come before the
// head, because the tail relies on it for the references. Sequence lengths are written as a
// section of their own with two axis maps and two RMEM lists. The functions with a withBatchSize
// parameter serve both layouts, and the small wrappers in v5 fix it to false.
template <typename R>
bool writeIoRecord(const R& record, Saver& saver, bool withBatchSize) {
  if (!checkIoRecord(record)) return false;
  if (!writeIoHead(record, saver)) return false;
  for (const Shape3* shape : {&record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t value : *shape) saver.writeWord(value);
  }
  for (int32_t index : record.seqLenIndex) saver.writeI32(index);
  if (withBatchSize) saver.writeWord(record.maxBatchDataSize);
  return writeIoTail(record, saver);
}

// The map yields its keys in ascending order, so equal maps give equal bytes. An empty map is just
// the zero count.
void writeAxisMap(const std::map<uint32_t, std::vector<SequenceLengthAxis>>& map, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(map.size()));
  for (const auto& [key, axes] : map) {
    saver.writeWord(key);
    saver.writeWord(static_cast<uint32_t>(axes.size()));
    for (const SequenceLengthAxis& axis : axes) {
      // The axis goes to bits 8-11 and the type below it: axis 2 with type 1 gives 0x201, which
      // readAxisMap splits again. The mask keeps a larger axis value out of the bits above.
      saver.writeWord((static_cast<uint32_t>(axis.axis) << 8 & 0xf00u) | static_cast<uint32_t>(axis.type));
      saver.writeFloat(axis.multiplier);
      saver.writeFloat(axis.bias);
      saver.writeWord(kBoundary);
    }
    // Closes the key, on top of the marker after each axis. A key without axes therefore takes 12
    // bytes, the minimum the reader expects.
    saver.writeWord(kBoundary);
  }
}

// The count is written before the sub-checksum begins and is not part of it. An empty list still
// takes 8 bytes, the count and the checksum word, because the reader skips that word in any case.
void writeRmemList(const std::vector<uint32_t>& list, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(list.size()));
  saver.beginSubChecksum();
  for (uint32_t value : list) saver.writeWord(value);
  saver.writeWord(saver.endSubChecksum());
}

}  // namespace v5_writer

}  // namespace

// False comes back when a record fails its check or its targets cannot be written.
bool attachInputs(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  return attachIoSection(bundle.getInputs(), saver,
                         [&](const Input& input) { return v5_writer::writeIoRecord(input, saver, withBatchSize); });
}

bool attachOutputs(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  return attachIoSection(bundle.getOutputs(), saver,
                         [&](const Output& output) { return v5_writer::writeIoRecord(output, saver, withBatchSize); });
}

// Field order and the optional word must match readSequenceLengths, called with the same
// withBatchSize value.
bool attachSequenceLengths(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  saver.writeWord(kTagSequenceLengths);
  saver.writeWord(static_cast<uint32_t>(bundle.getSequenceLengths().size()));
  for (const SequenceLength& entry : bundle.getSequenceLengths()) {
    saver.writeString(entry.name);
    // Bit 8 holds the cache flag above the type: type 2 with the cache set gives 0x102.
    saver.writeWord(static_cast<uint32_t>(entry.type) | static_cast<uint32_t>(entry.cache) << 8);
    saver.writeWord(entry.maxSeqLen);
    saver.writeWord(entry.maxCache);
    saver.writeWord(entry.maxCacheWindow);
    if (withBatchSize) saver.writeWord(entry.maxCacheBatchSize);
    // The axis maps must precede the RMEM lists. Neither carries a tag, so the reader tells them
    // apart by position alone.
    attachSequenceLengthInOut(entry, saver);
    attachSequenceLengthRmems(entry, saver);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

// Inputs go before outputs, as loadSequenceLengthInOut reads them.
void attachSequenceLengthInOut(const SequenceLength& entry, Saver& saver) {
  v5_writer::writeAxisMap(entry.inputAxes, saver);
  v5_writer::writeAxisMap(entry.outputAxes, saver);
}

// The sequence-length list goes first and the cache list second; both look alike in the file, so a
// swap would go unnoticed on reading.
void attachSequenceLengthRmems(const SequenceLength& entry, Saver& saver) {
  v5_writer::writeRmemList(entry.rmemsSeqLen, saver);
  v5_writer::writeRmemList(entry.rmemsCache, saver);
}

// Each id takes 20 bytes, the size the reader counts with in kRmemEntryBytes.
bool attach_rmem_ids(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagRmemIds);
  saver.writeWord(static_cast<uint32_t>(bundle.getRmemIds().size()));
  for (const RmemId& id : bundle.getRmemIds()) {
    // The cast to a byte stops a negative type from filling the whole word: -1 is written as 0xff.
    saver.writeWord(static_cast<uint8_t>(id.type));
    saver.writeWord(id.id);
    saver.writeFloat(id.multiplier);
    saver.writeFloat(id.bias);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

namespace v5 {

// The section table takes functions of a bundle and a saver only, so these wrappers settle the
// third argument for version 5.
bool attach_input(const Bundle& bundle, Saver& saver) { return attachInputs(bundle, saver, false); }
bool attach_output(const Bundle& bundle, Saver& saver) { return attachOutputs(bundle, saver, false); }
bool attach_sequence_lengths(const Bundle& bundle, Saver& saver) {
  return attachSequenceLengths(bundle, saver, false);
}

}  // namespace v5

bool saveV5(const std::string& path, const Model& model, uint32_t formatVersion) {
  // The sequence lengths and RMEM ids have no value they cannot hold.
  static constexpr BundleSectionWriter kSections[] = {
      {attach_body_metadata, "Abort, Bundles caused an error while saving."},
      {attach_cores, "Abort, Cores caused an error while saving."},
      {v5::attach_input, "Abort, Inputs caused an error while saving."},
      {v5::attach_output, "Abort, Outputs caused an error while saving."},
      {v5::attach_sequence_lengths, "Abort, SequenceLengths caused an error while saving."},
      {attach_binary, "Abort, Binaries caused an error while saving."},
      {attach_rmem_ids, "Abort, RmemIds caused an error while saving."},
      {v4::attach_cache_designations, "Abort, Cache designations caused an error while saving."},
  };
  // An unsuitable version ends the call here, before saveBundledModel runs. Otherwise the sections
  // follow in the table's order, which readBundle of the version 5 reader repeats call by call.
  return acceptFormatVersion(formatVersion, formatVersion == kVersion5) &&
         saveBundledModel(path, model, kVersion5, HeaderForm::V2ToV5, kSections);
}

}  // namespace kpx
