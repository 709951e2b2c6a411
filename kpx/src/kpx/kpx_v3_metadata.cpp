// The metadata records "@MMA" (model) and "@MTA" (bundle), shared by every
// format version from 3 on.

#include <climits>

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v3_metadata {

// flags, size, sub-checksum and marker: the least an entry occupies.
constexpr uint64_t kMinEntryBytes = 16;

// Reverses encodeFlags. The cast to uint8_t keeps just bits 5 to 12 for the kind, so the memory
// flag at bit 13 cannot leak into it. Bits above 13 are not kept and would be lost on saving
// again.
Metadatum decodeFlags(uint32_t flags, uint32_t size, bool inPlace) {
  Metadatum entry;
  entry.size = size;
  entry.preprocessing = (flags & 1u) != 0;
  entry.postprocessing = (flags >> 1 & 1u) != 0;
  entry.hardware = (flags >> 2 & 1u) != 0;
  entry.llm = (flags >> 3 & 1u) != 0;
  entry.dummyFill = (flags >> 4 & 1u) != 0;
  entry.kind = static_cast<uint8_t>(flags >> 5);
  entry.memory = (flags >> 13 & 1u) != 0;
  entry.inPlace = inPlace;
  return entry;
}

// With hardware set and kind 3 the word is 4 + 96 = 100, from which decodeFlags gets back 100 >> 2
// & 1 = 1 and 100 >> 5 = 3.
uint32_t encodeFlags(const Metadatum& entry) {
  return static_cast<uint32_t>(entry.preprocessing) | static_cast<uint32_t>(entry.postprocessing) << 1 |
         static_cast<uint32_t>(entry.hardware) << 2 | static_cast<uint32_t>(entry.llm) << 3 |
         static_cast<uint32_t>(entry.dummyFill) << 4 | static_cast<uint32_t>(entry.kind) << 5 |
         static_cast<uint32_t>(entry.memory) << 13;
}

// Reads the entries of a metadata record after its count (and scenario);
// fileName gives the extraction file name of entry i.
template <typename NameOf>
bool readEntries(std::vector<Metadatum>& list, uint32_t count, Loader& loader, Model& model,
                 const std::string& path, bool inPlace, NameOf fileName) {
  // The count comes from the file, so it is held against the least space that many entries need
  // before the loop trusts it.
  if (!loader.require(count, kMinEntryBytes)) return false;
  std::vector<uint8_t> buffer;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t flags = loader.read<uint32_t>();
    const uint32_t size = loader.read<uint32_t>();
    if (loader.failed()) return false;
    Metadatum entry = decodeFlags(flags, size, inPlace);
    // A dummyFill entry keeps its size but has no payload bytes in the file; its sub-checksum word
    // follows the size directly. For the others, the 8 passed to require matches the sub-checksum
    // and marker after the payload.
    if (!entry.dummyFill) {
      // The extent must lie inside the file whether it is copied now or read
      // from the model file later.
      if (!loader.require(size, 1, 8)) return false;
      if (inPlace) {
        entry.payloadPath = fsb::absolute(path);
        // The offset has to be taken before the skip, while the loader still stands on the first
        // payload byte.
        entry.offset = loader.getOffset();
        if (!loader.skip(size)) return false;
      } else {
        // Extraction needs a directory to write into; without one the load fails here, before a
        // path is built.
        if (model.getDirectory().empty()) {
          SPDLOG_ERROR("Failed to write a metadata file ({}).", fileName(i));
          return false;
        }
        entry.payloadPath = fsb::join(model.getDirectory(), fileName(i));
        if (extractPayload(loader, size, entry.payloadPath, model, buffer).error != ExtractError::None) {
          SPDLOG_ERROR("Failed to write a metadata file ({}).", entry.payloadPath);
          return false;
        }
      }
    }
    // The sub-checksum word lies between payload and marker and is stepped over so that
    // readBoundary lands on the marker.
    loader.skip(4);
    if (loader.failed() || !readBoundary(loader, "Metadatum")) return false;
    list.push_back(std::move(entry));
  }
  // The record has a closing marker of its own after those of the entries, so one is expected even
  // when the count is 0.
  return readBoundary(loader, "Metadata");
}

}  // namespace v3_metadata

}  // namespace

// The model receives the list only after all entries and the closing marker were read, so a
// failure leaves its earlier metadata in place. Files already extracted stay in the directory.
bool loadKPXMetaData(Model& model, Loader& loader, const std::string& path, bool inPlace) {
  if (!readSectionTag(loader, kTagModelMetadata, "KPX Metadata")) return false;
  const uint32_t count = loader.read<uint32_t>();
  if (loader.failed()) return false;
  std::vector<Metadatum> list;
  const auto name = [](uint32_t i) { return "model_meta" + std::to_string(i) + ".bin"; };
  if (!v3_metadata::readEntries(list, count, loader, model, path, inPlace, name)) return false;
  model.setMetadata(list);
  return true;
}

bool loadBodyMetaData(Bundle& bundle, Loader& loader, uint32_t bundleIndex, Model& model, const std::string& path,
                      bool inPlace) {
  if (!readSectionTag(loader, kTagBodyMetadata, "Body Metadata")) return false;
  const uint32_t count = loader.read<uint32_t>();
  const uint32_t scenario = loader.read<uint32_t>();
  if (loader.failed()) return false;
  std::vector<Metadatum> list;
  // The bundle index keeps extracted names apart: entry 0 of bundle 1 becomes model1_meta0.bin,
  // while the model's own entry 0 is model_meta0.bin.
  const auto name = [bundleIndex](uint32_t i) {
    return "model" + std::to_string(bundleIndex) + "_meta" + std::to_string(i) + ".bin";
  };
  if (!v3_metadata::readEntries(list, count, loader, model, path, inPlace, name)) return false;
  bundle.setMetadata(std::move(list));
  bundle.setInferenceScenario(static_cast<InferenceScenario>(scenario));
  return true;
}

// Checks a payload file without reading its contents. resolvedSize is set only on success.
bool payloadAvailable(const std::string& path, bool inPlace, uint64_t offset, uint64_t size,
                      uint64_t& resolvedSize) {
  uint64_t fileSize = 0;
  FILE* file = openRegularFile(path, fileSize);
  if (file == nullptr) return false;
  std::fclose(file);
  // A separate file is read from its start, and size 0 stands for all of it, so a 4096-byte file
  // resolves to 4096. In place, 0 stays 0, since the rest of the file is not the entry's.
  if (!inPlace) {
    offset = 0;
    if (size == 0) size = fileSize;
  }
  // No byte may come from beyond the end of the file.
  if (offset > fileSize || size > fileSize - offset) return false;
  resolvedSize = size;
  return true;
}

// Writes the entries alone; the callers add tag, count and closing marker around them. An entry is
// checked before its first word, but earlier entries are already written, so false must end the
// save.
bool attach_metadata(const std::vector<Metadatum>& list, Saver& saver) {
  for (const Metadatum& entry : list) {
    uint64_t size = entry.size;
    // A payload held in memory takes precedence over the path. Its size may be smaller than the
    // buffer: 10 bytes held with size 6 writes the first 6.
    const bool inMemory = !entry.payload.empty();
    if (!entry.dummyFill) {
      if (inMemory) {
        if (size == 0) size = entry.payload.size();
        if (size > entry.payload.size()) {
          SPDLOG_ERROR("Metadata payload holds {} bytes, fewer than its size {}", entry.payload.size(), size);
          return false;
        }
      } else if (!payloadAvailable(entry.payloadPath, entry.inPlace, entry.offset, entry.size, size)) {
        SPDLOG_ERROR("Metadata payload does not exist : {}", entry.payloadPath);
        return false;
      }
      if (size > UINT32_MAX) {
        SPDLOG_ERROR("Metadata payload of {} bytes does not fit its 32-bit size word : {}", size, entry.payloadPath);
        return false;
      }
    }
    saver.writeWord(v3_metadata::encodeFlags(entry));
    saver.writeWord(static_cast<uint32_t>(size));
    // Without payload bytes, a zero takes the sub-checksum's place, because readEntries steps over
    // that word for dummy entries too.
    if (entry.dummyFill) {
      saver.writeWord(0);
    } else {
      saver.beginSubChecksum();
      bool ok = true;
      if (inMemory) {
        saver.write(entry.payload.data(), static_cast<size_t>(size));
      } else {
        ok = saver.writePayloadFile(entry.payloadPath, entry.inPlace, entry.offset, size);
      }
      saver.writeWord(saver.endSubChecksum());
      // The file can still fail during the copy although it passed the earlier check.
      if (!ok) {
        SPDLOG_ERROR("Metadata payload does not exist : {}", entry.payloadPath);
        return false;
      }
    }
    saver.writeWord(kBoundary);
  }
  return true;
}

bool attach_model_metadata(const std::vector<Metadatum>& list, Saver& saver) {
  saver.writeWord(kTagModelMetadata);
  saver.writeWord(static_cast<uint32_t>(list.size()));
  if (!attach_metadata(list, saver)) return false;
  // Matches the last readBoundary in readEntries, separate from the marker after each entry.
  saver.writeWord(kBoundary);
  return true;
}

bool attach_body_metadata(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagBodyMetadata);
  saver.writeWord(static_cast<uint32_t>(bundle.getMetadata().size()));
  // The scenario must stand between count and entries, where loadBodyMetaData reads it; the
  // model's record has no such word.
  saver.writeWord(static_cast<uint32_t>(bundle.getInferenceScenario()));
  if (!attach_metadata(bundle.getMetadata(), saver)) return false;
  saver.writeWord(kBoundary);
  return true;
}

}  // namespace kpx
