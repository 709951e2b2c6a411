// The writer of format version 4.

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
namespace v4_writer {

// Writes a version 4 model by running a table of section writers in file order. Input and output
// records are checked before their first byte is written, then go out as head, shapes and tail, so
// the later steps can rely on matching list sizes and on types that fit. The check, head and tail
// are reached through overloads that the version 5 writer uses as well. Both type words are packed
// here; the first holds the channel-wise flag in bit 0, the reposition type in bits 1-4, the I/O
// type in bits 5-12 and the asymmetric flag in bit 13.
template <typename R>
uint32_t firstTypeWord(const R& record) {
  // Each enum as its byte: a signed Error (-1) fills its own bits only.
  return static_cast<uint32_t>(record.channelWiseScale) |
         (static_cast<uint32_t>(static_cast<uint8_t>(record.repositionType)) & 0xfu) << 1 |
         static_cast<uint32_t>(static_cast<uint8_t>(record.ioType)) << 5 |
         static_cast<uint32_t>(record.asymmetric) << 13;
}

// The user data types become a bit set in bits 0-14, and the NPU type takes bits 15-18. User types
// 1 and 3 with NPU type 2 give 2 + 8 + 65536 = 65546. Order and duplicates of the user types are
// lost, and types 15 to 31 are masked away.
template <typename R>
uint32_t secondTypeWord(const R& record) {
  uint32_t bits = 0;
  // The mask keeps the shift below 32, as a larger shift would be undefined.
  for (DataType type : record.userDataTypes) bits |= 1u << (static_cast<uint32_t>(type) & 31u);
  return (bits & 0x7fffu) | (static_cast<uint32_t>(record.npuDataType) & 0xfu) << 15;
}

// Gathers the tests on a record's own fields, so that a refusal comes before anything of the
// record is in the saver.
template <typename R>
bool checkOf(const R& record) {
  constexpr bool kIsInput = std::is_same_v<R, Input>;
  // Four bits are reserved for this type. A value of -1 reads as 255 here and is refused too.
  if (static_cast<uint8_t>(record.repositionType) > 0xf) {
    SPDLOG_ERROR("Reposition type {} does not fit the type words", static_cast<uint32_t>(record.repositionType));
    return false;
  }
  if (!checkScaleCount(record.scales.size(), record.channelWiseScale, record.originalShape[2], "scales")) {
    return false;
  }
  // Outputs are checked whether or not they are asymmetric; inputs only when
  // their zero points are written.
  if ((!kIsInput || record.asymmetric) &&
      !checkScaleCount(record.zeroPoints.size(), record.channelWiseScale, record.originalShape[2], "zero points")) {
    return false;
  }
  // The three lists of a reference run in parallel and must have equal lengths. Types that carry
  // no references skip the test, because their references are not written.
  for (const RepositionReference& reference : record.references) {
    if (carriesReferences(record.repositionType) &&
        (reference.src.size() != reference.num.size() || reference.src.size() != reference.dst.size())) {
      SPDLOG_ERROR("Wrong reposition reference composition");
      return false;
    }
  }
  return true;
}

// The field order must match the reader's head: name, targets, auxiliary word, two type words.
// False comes only from the targets.
template <typename R>
bool writeHeadOf(const R& record, Saver& saver) {
  saver.writeString(record.name);
  if (!attachTargets(record.targets, saver, true)) return false;
  saver.writeU64(record.auxiliaryWord);
  saver.writeWord(firstTypeWord(record));
  saver.writeWord(secondTypeWord(record));
  return true;
}

// Both sub-checksum words are always written, even over no data, because the reader steps over the
// second one unconditionally. A symmetric record with one scale and no references takes 4 + 4 + 4
// + 4 = 16 bytes.
template <typename R>
bool writeTailOf(const R& record, Saver& saver) {
  saver.beginSubChecksum();
  for (float scale : record.scales) saver.writeFloat(scale);
  saver.writeWord(saver.endSubChecksum());
  saver.beginSubChecksum();
  // A symmetric record may hold zero points in memory, but they are not written; the reader fills
  // in zeros instead.
  if (record.asymmetric) {
    for (int8_t point : record.zeroPoints) saver.writeByte(static_cast<uint8_t>(point));
  }
  saver.writeWord(saver.endSubChecksum());
  // The references were checked with the record: this cannot fail.
  if (carriesReferences(record.repositionType)) attachReferences(record.references, saver);
  saver.writeWord(kBoundary);
  return true;
}

template <typename R>
bool writeIoRecord(const R& record, Saver& saver) {
  // Must come first: writeIoTail ignores the result of attachReferences on the strength of this
  // check.
  if (!checkIoRecord(record)) return false;
  if (!writeIoHead(record, saver)) return false;
  // No lengths or names are written with the shapes, so this order has to equal the one in the
  // reader's loop.
  for (const Shape3* shape : {&record.axisSeqLens, &record.reshapedShape, &record.originalShape, &record.shape}) {
    for (uint32_t value : *shape) saver.writeWord(value);
  }
  if constexpr (std::is_same_v<R, Input>) saver.writeWord(record.maxCache);
  return writeIoTail(record, saver);
}

}  // namespace v4_writer

}  // namespace

// Plain overloads around the unnamed-namespace templates, so that the version 5 writer can use the
// same record parts.
bool checkIoRecord(const Input& record) { return v4_writer::checkOf(record); }
bool checkIoRecord(const Output& record) { return v4_writer::checkOf(record); }
bool writeIoHead(const Input& record, Saver& saver) { return v4_writer::writeHeadOf(record, saver); }
bool writeIoHead(const Output& record, Saver& saver) { return v4_writer::writeHeadOf(record, saver); }
bool writeIoTail(const Input& record, Saver& saver) { return v4_writer::writeTailOf(record, saver); }
bool writeIoTail(const Output& record, Saver& saver) { return v4_writer::writeTailOf(record, saver); }

namespace v4 {

bool attach_input(const Bundle& bundle, Saver& saver) {
  return attachIoSection(bundle.getInputs(), saver,
                         [&saver](const Input& input) { return v4_writer::writeIoRecord(input, saver); });
}

bool attach_output(const Bundle& bundle, Saver& saver) {
  return attachIoSection(bundle.getOutputs(), saver,
                         [&saver](const Output& output) { return v4_writer::writeIoRecord(output, saver); });
}

// Each id takes 12 bytes. The multiplier and bias have no place in this form; the version 5 one
// adds them.
bool attach_rmem_ids(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagRmemIds);
  saver.writeWord(static_cast<uint32_t>(bundle.getRmemIds().size()));
  for (const RmemId& id : bundle.getRmemIds()) {
    // Going through a byte keeps a negative type in the low eight bits: -1 is written as 0xff,
    // which the reader turns back into -1.
    saver.writeWord(static_cast<uint8_t>(id.type));
    saver.writeWord(id.id);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

// The batches are not written; on reading, one batch is rebuilt from the targets. Unlike the input
// and output heads, this passes false as the last argument of attachTargets.
bool attach_cache_designations(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagCacheDesignations);
  saver.writeWord(static_cast<uint32_t>(bundle.getCacheDesignations().size()));
  for (const CacheDesignation& designation : bundle.getCacheDesignations()) {
    saver.writeWord(static_cast<uint8_t>(designation.type));
    // A failure here leaves the tag, the count and part of the entry in the saver, so the section
    // cannot be continued.
    if (!attachTargets(designation.targets, saver, false)) return false;
    saver.writeU64(designation.size);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

}  // namespace v4

bool saveV4(const std::string& path, const Model& model, uint32_t formatVersion) {
  // The RMEM ids have no value they cannot hold: types are bytes, slots
  // full words.
  static constexpr BundleSectionWriter kSections[] = {
      {attach_body_metadata, "Abort, Bundles caused an error while saving."},
      {attach_cores, "Abort, Cores caused an error while saving."},
      {v4::attach_input, "Abort, Inputs caused an error while saving."},
      {v4::attach_output, "Abort, Outputs caused an error while saving."},
      {attach_binary, "Abort, Binaries caused an error while saving."},
      {v4::attach_rmem_ids, "Abort, RmemIds caused an error while saving."},
      {v4::attach_cache_designations, "Abort, Cache designations caused an error while saving."},
  };
  // The version is tested first, and saving starts only if it is accepted.
  return acceptFormatVersion(formatVersion, formatVersion == kVersion4) &&
         saveBundledModel(path, model, kVersion4, HeaderForm::V2ToV5, kSections);
}

}  // namespace kpx
