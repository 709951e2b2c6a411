// The writer of format version 7 and 7.1.

#include <algorithm>
#include <climits>

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v7_writer {

constexpr size_t kHashValueBytes = 8;

// The number of bytes a "@GCX" payload takes: those held in memory, else
// those its reference names (the whole file when not in place). A payload
// with neither bytes, path nor size is empty. False when the reference
// names bytes that cannot be read.
bool gcPayloadLength(const std::vector<uint8_t>& bytes, const std::string& path, bool inPlace, uint64_t offset,
                     uint32_t size, uint64_t& length) {
  length = 0;
  if (!bytes.empty()) {
    length = bytes.size();
    return true;
  }
  if (path.empty() && size == 0) return true;
  return payloadAvailable(path, inPlace, offset, inPlace ? size : 0, length);
}

bool writeGcPayload(const std::vector<uint8_t>& bytes, const std::string& path, bool inPlace, uint64_t offset,
                    uint64_t length, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(length));
  saver.beginSubChecksum();
  bool ok = true;
  if (!bytes.empty()) {
    saver.write(bytes.data(), static_cast<size_t>(length));
  } else if (length != 0) {
    ok = saver.writePayloadFile(path, inPlace, offset, length);
  }
  saver.writeWord(saver.endSubChecksum());
  return ok;
}

// What the reader would not take back in the same form: a block filed
// under another key than its start, values wider than their fields.
bool checkRelocationInfo(const RelocationInfo& info) {
  for (const auto& [key, block] : info.blocks) {
    if (key != block.start) {
      SPDLOG_ERROR("Relocation block filed under 0x{:x} starts at 0x{:x}", key, block.start);
      return false;
    }
    if (block.type > 0x1f) {
      SPDLOG_ERROR("Relocation block type {} does not fit its five bits", block.type);
      return false;
    }
  }
  if (info.lowNibble > 0xf || info.highNibble > 0xf) {
    SPDLOG_ERROR("Relocation nibbles {} and {} do not fit their four bits", info.lowNibble, info.highNibble);
    return false;
  }
  return true;
}

void writeAddressSet(const std::set<uint32_t>& set, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(set.size()));
  for (uint32_t value : set) saver.writeWord(value);
}

}  // namespace v7_writer

}  // namespace

void attachRepoCommitHashes(const Model& model, Saver& saver) {
  saver.writeWord(static_cast<uint32_t>(model.getRepoCommitHashes().size()));
  for (const auto& [key, value] : model.getRepoCommitHashes()) {
    saver.writeString(key);
    // A shorter value is padded with zeros, a longer one cut to its first
    // eight bytes: the field is exactly eight bytes wide.
    uint8_t bytes[v7_writer::kHashValueBytes] = {};
    std::copy_n(value.begin(), std::min(value.size(), v7_writer::kHashValueBytes), bytes);
    saver.write(bytes, sizeof bytes);
  }
}

bool attach_gc_executor(const GcExecutor& executor, Saver& saver) {
  uint64_t executorLength = 0;
  uint64_t abiLength = 0;
  if (executor.is_present) {
    if (!v7_writer::gcPayloadLength(executor.executor, executor.executorPath, executor.inPlace, executor.executorOffset,
                                    executor.executorSize, executorLength)) {
      SPDLOG_ERROR("GC EXECUTOR payload does not exist : {}", executor.executorPath);
      return false;
    }
    if (!v7_writer::gcPayloadLength(executor.abi, executor.abiPath, executor.inPlace, executor.abiOffset,
                                    executor.abiSize, abiLength)) {
      SPDLOG_ERROR("ABI payload does not exist : {}", executor.abiPath);
      return false;
    }
    if (executorLength > UINT32_MAX || abiLength > UINT32_MAX) {
      SPDLOG_ERROR("GC Executor payloads of {} and {} bytes do not fit their 32-bit size words", executorLength,
                   abiLength);
      return false;
    }
    // The reader refuses a present executor without any payload.
    if (executorLength == 0 && abiLength == 0) {
      SPDLOG_ERROR(
          "GC Executor Property (is_present={}) does not match its payload (executor {} bytes, ABI {} bytes).", true,
          0, 0);
      return false;
    }
  }
  saver.writeWord(kTagGcExecutor);
  saver.writeWord(executor.is_present ? 1u : 0u);
  if (!v7_writer::writeGcPayload(executor.executor, executor.executorPath, executor.inPlace, executor.executorOffset,
                                 executorLength, saver)) {
    SPDLOG_ERROR("GC EXECUTOR payload does not exist : {}", executor.executorPath);
    return false;
  }
  if (!v7_writer::writeGcPayload(executor.abi, executor.abiPath, executor.inPlace, executor.abiOffset, abiLength,
                                 saver)) {
    SPDLOG_ERROR("ABI payload does not exist : {}", executor.abiPath);
    return false;
  }
  saver.writeWord(kBoundary);
  return true;
}

bool attach_relocation_info(const Bundle& bundle, Saver& saver) {
  for (const RelocationInfo& info : bundle.getRelocationInfo()) {
    if (!v7_writer::checkRelocationInfo(info)) return false;
  }
  saver.writeWord(kTagRelocation);
  saver.writeWord(static_cast<uint32_t>(bundle.getRelocationInfo().size()));
  for (const RelocationInfo& info : bundle.getRelocationInfo()) {
    saver.writeWord(static_cast<uint32_t>(info.blocks.size()));
    for (const auto& [start, block] : info.blocks) {
      saver.writeU64(block.start);
      saver.writeU64(block.size);
      saver.writeWord(block.type);
      saver.writeWord(kBoundary);
    }
    saver.writeWord(static_cast<uint32_t>(info.relocAddrs.size()));
    for (const auto& [address, sets] : info.relocAddrs) {
      saver.writeU64(address);
      v7_writer::writeAddressSet(sets.first, saver);
      v7_writer::writeAddressSet(sets.second, saver);
      v7_writer::writeAddressSet(sets.third, saver);
      saver.writeWord(kBoundary);
    }
    saver.writeWord(static_cast<uint32_t>(info.values.size()));
    for (uint64_t value : info.values) saver.writeU64(value);
    saver.writeWord(static_cast<uint32_t>(info.highNibble) << 4 | info.lowNibble);
  }
  saver.writeWord(kBoundary);
  return true;
}

bool saveV7(const std::string& path, const Model& model, uint32_t formatVersion) {
  if (!acceptFormatVersion(formatVersion, isVersion7(formatVersion))) return false;
  return writeModelFile(path, model, formatVersion, HeaderForm::V6ToV7, [&model, formatVersion](Saver& saver) {
    attachRepoCommitHashes(model, saver);
    if (!attachModelMetadataSection(model, saver)) return false;
    // Only 7.1 has the section, whatever the model holds.
    if (formatVersion == kVersion7_1 && !attach_gc_executor(model.getGcExecutor(), saver)) {
      SPDLOG_ERROR("Abort, GC Executor caused an error while saving.");
      return false;
    }
    return attachBundles(model, saver, longHeaderBundleSections(true));
  });
}

}  // namespace kpx
