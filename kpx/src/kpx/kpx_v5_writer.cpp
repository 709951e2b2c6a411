// The writer of format version 5.

#include <type_traits>

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx/record_io.h"

namespace kpx {

namespace {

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

template <typename R>
bool writeIoList(const std::vector<R>& list, uint32_t tag, Saver& saver, bool withBatchSize) {
  saver.writeWord(tag);
  saver.writeWord(static_cast<uint32_t>(list.size()));
  for (const R& record : list) {
    if (!writeIoRecord(record, saver, withBatchSize)) return false;
  }
  saver.writeWord(kBoundary);
  return true;
}

void writeAxisMap(const std::map<uint32_t, std::vector<SequenceLengthAxis>>& map, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(map.size()));
  for (const auto& [key, axes] : map) {
    saver.writeWord(key);
    saver.writeWord(static_cast<uint32_t>(axes.size()));
    for (const SequenceLengthAxis& axis : axes) {
      saver.writeWord((static_cast<uint32_t>(axis.axis) << 8 & 0xf00u) | static_cast<uint32_t>(axis.type));
      saver.writeFloat(axis.multiplier);
      saver.writeFloat(axis.bias);
      saver.writeWord(kBoundary);
    }
    saver.writeWord(kBoundary);
  }
}

void writeRmemList(const std::vector<uint32_t>& list, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(list.size()));
  saver.beginSubChecksum();
  for (uint32_t value : list) saver.writeWord(value);
  saver.writeWord(saver.endSubChecksum());
}

}  // namespace

bool attachInputs(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  return writeIoList(bundle.getInputs(), kTagInputs, saver, withBatchSize);
}

bool attachOutputs(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  return writeIoList(bundle.getOutputs(), kTagOutputs, saver, withBatchSize);
}

bool attachSequenceLengths(const Bundle& bundle, Saver& saver, bool withBatchSize) {
  saver.writeWord(kTagSequenceLengths);
  saver.writeWord(static_cast<uint32_t>(bundle.getSequenceLengths().size()));
  for (const SequenceLength& entry : bundle.getSequenceLengths()) {
    saver.writeString(entry.name);
    saver.writeWord(static_cast<uint32_t>(entry.type) | static_cast<uint32_t>(entry.cache) << 8);
    saver.writeWord(entry.maxSeqLen);
    saver.writeWord(entry.maxCache);
    saver.writeWord(entry.maxCacheWindow);
    if (withBatchSize) saver.writeWord(entry.maxCacheBatchSize);
    attachSequenceLengthInOut(entry, saver);
    attachSequenceLengthRmems(entry, saver);
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

void attachSequenceLengthInOut(const SequenceLength& entry, Saver& saver) {
  writeAxisMap(entry.inputAxes, saver);
  writeAxisMap(entry.outputAxes, saver);
}

void attachSequenceLengthRmems(const SequenceLength& entry, Saver& saver) {
  writeRmemList(entry.rmemsSeqLen, saver);
  writeRmemList(entry.rmemsCache, saver);
}

bool attach_rmem_ids(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagRmemIds);
  saver.writeWord(static_cast<uint32_t>(bundle.getRmemIds().size()));
  for (const RmemId& id : bundle.getRmemIds()) {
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

bool attach_input(const Bundle& bundle, Saver& saver) { return attachInputs(bundle, saver, false); }
bool attach_output(const Bundle& bundle, Saver& saver) { return attachOutputs(bundle, saver, false); }
bool attach_sequence_lengths(const Bundle& bundle, Saver& saver) {
  return attachSequenceLengths(bundle, saver, false);
}

}  // namespace v5

bool saveV5(const std::string& path, const Model& model, uint32_t formatVersion) {
  if (formatVersion != kVersion5) {
    SPDLOG_ERROR("Unexpected format version, {}", formatVersion);
    return false;
  }
  return writeModelFile(path, model, kVersion5, HeaderForm::V2ToV5, [&model](Saver& saver) {
    if (!attach_model_metadata(model.getMetadata(), saver)) {
      SPDLOG_ERROR("Abort, KPX Metadata caused an error while saving.");
      return false;
    }
    saver.writeWord(kTagBody);
    saver.writeWord(static_cast<uint32_t>(model.getBundles().size()));
    for (const Bundle& bundle : model.getBundles()) {
      if (!attach_body_metadata(bundle, saver)) {
        SPDLOG_ERROR("Abort, Bundles caused an error while saving.");
        return false;
      }
      if (!attach_cores(bundle, saver)) {
        SPDLOG_ERROR("Abort, Cores caused an error while saving.");
        return false;
      }
      if (!v5::attach_input(bundle, saver)) {
        SPDLOG_ERROR("Abort, Inputs caused an error while saving.");
        return false;
      }
      if (!v5::attach_output(bundle, saver)) {
        SPDLOG_ERROR("Abort, Outputs caused an error while saving.");
        return false;
      }
      v5::attach_sequence_lengths(bundle, saver);
      if (!attach_binary(bundle, saver)) {
        SPDLOG_ERROR("Abort, Binaries caused an error while saving.");
        return false;
      }
      attach_rmem_ids(bundle, saver);
      if (!v4::attach_cache_designations(bundle, saver)) {
        SPDLOG_ERROR("Abort, Cache designations caused an error while saving.");
        return false;
      }
      saver.writeWord(kBoundary);
    }
    return true;
  });
}

}  // namespace kpx
