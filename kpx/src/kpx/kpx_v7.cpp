// The reader of format version 7 and 7.1: the repository commit hashes, the
// global-core executor and the relocation records, around a version 6 body.

#include <map>

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v7_reader {

constexpr uint64_t kMinBundleBytes = 116;      // nine empty records and a marker
constexpr uint64_t kHashEntryBytes = 12;       // key length and the 8 value bytes
constexpr uint64_t kHashValueBytes = 8;
constexpr uint64_t kMinRelocationBytes = 16;   // three counts and the nibble word
constexpr uint64_t kBlockBytes = 24;           // start, size, type, marker
constexpr uint64_t kMinAddressBytes = 24;      // address, three counts, marker

bool readBundle(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                bool inPlace) {
  return loadV6BundleSections(bundle, loader, index, path, model, inPlace) && loadRelocationInfo(bundle, loader) &&
         readBoundary(loader, "KPX Bundle");
}

// One payload of "@GCX" after its size word: in place a reference into the
// model file, otherwise a file of its own in the extraction directory. The
// payload's extent must lie inside the file either way.
bool readGcPayload(Loader& loader, uint32_t size, bool executor, const std::string& path, Model& model, bool inPlace,
                   std::string& payloadPath, uint64_t& payloadOffset, std::vector<uint8_t>& buffer) {
  if (!loader.require(size, 1, 4)) return false;
  if (size != 0) {
    if (inPlace) {
      payloadPath = fsb::absolute(path);
      payloadOffset = loader.getOffset();
      if (!loader.skip(size)) return false;
    } else {
      const char* name = executor ? "gc_executor.bin" : "abi.bin";
      // A bare name would land in the working directory and never be removed.
      payloadPath = model.getDirectory().empty() ? name : fsb::join(model.getDirectory(), name);
      if (model.getDirectory().empty() ||
          extractPayload(loader, size, payloadPath, model, buffer).error != ExtractError::None) {
        if (executor) {
          SPDLOG_ERROR("Failed to write GC Executor file ({})", payloadPath);
        } else {
          SPDLOG_ERROR("Failed to write ABI file ({})", payloadPath);
        }
        return false;
      }
    }
  }
  return loader.skip(4);  // the sub-checksum, not tested
}

// The three address sets of a relocation-address entry.
bool readAddressSet(std::set<uint32_t>& set, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, 4)) return false;
  for (uint32_t i = 0; i < count; ++i) set.insert(loader.read<uint32_t>());
  return !loader.failed();
}

bool readRelocationRecord(RelocationInfo& info, Loader& loader) {
  const uint32_t blocks = loader.read<uint32_t>();
  if (!loader.require(blocks, kBlockBytes, 12)) return false;
  for (uint32_t i = 0; i < blocks; ++i) {
    RelocationBlock block;
    block.start = loader.read<uint64_t>();
    block.size = loader.read<uint64_t>();
    block.type = static_cast<uint8_t>(loader.read<uint32_t>() & 0x1fu);
    if (loader.failed() || !readBoundary(loader, "Block")) return false;
    info.blocks.emplace(block.start, block);  // the first block at a start wins
  }
  const uint32_t addresses = loader.read<uint32_t>();
  if (!loader.require(addresses, kMinAddressBytes, 8)) return false;
  for (uint32_t i = 0; i < addresses; ++i) {
    const uint64_t address = loader.read<uint64_t>();
    RelocAddrSets sets;
    if (!readAddressSet(sets.first, loader) || !readAddressSet(sets.second, loader) ||
        !readAddressSet(sets.third, loader) || !readBoundary(loader, "Reloc Addrs")) {
      return false;
    }
    info.relocAddrs.emplace(address, std::move(sets));
  }
  const uint32_t values = loader.read<uint32_t>();
  if (!loader.require(values, 8, 4)) return false;
  info.values.reserve(values);
  for (uint32_t i = 0; i < values; ++i) info.values.push_back(loader.read<uint64_t>());
  const uint32_t nibbles = loader.read<uint32_t>();
  info.lowNibble = nibbles & 0xfu;
  info.highNibble = static_cast<uint8_t>(nibbles >> 4 & 0xfu);
  return !loader.failed();
}

}  // namespace v7_reader

}  // namespace

bool loadRepoCommitHashes(Model& model, Loader& loader) {
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, v7_reader::kHashEntryBytes)) return false;
  std::map<std::string, std::string> hashes;
  for (uint32_t i = 0; i < count; ++i) {
    std::string key = loader.readString();
    std::string value(v7_reader::kHashValueBytes, '\0');
    // A short read fails the load rather than leave zero bytes for the hash.
    if (!loader.readBytes(value.data(), v7_reader::kHashValueBytes)) return false;
    hashes.emplace(std::move(key), std::move(value));  // the first entry with a key wins
  }
  model.setRepoCommitHashes(hashes);
  return true;
}

bool loadGcExecutor(Model& model, Loader& loader, const std::string& path, bool inPlace) {
  if (!readSectionTag(loader, kTagGcExecutor, "GC Executor")) return false;
  GcExecutor record;
  record.is_present = (loader.read<uint32_t>() & 1u) != 0;
  record.inPlace = inPlace;
  std::vector<uint8_t> buffer;
  record.executorSize = loader.read<uint32_t>();
  if (!v7_reader::readGcPayload(loader, record.executorSize, true, path, model, inPlace, record.executorPath,
                                record.executorOffset, buffer)) {
    return false;
  }
  record.abiSize = loader.read<uint32_t>();
  if (!v7_reader::readGcPayload(loader, record.abiSize, false, path, model, inPlace, record.abiPath, record.abiOffset,
                                buffer)) {
    return false;
  }
  if (loader.failed() || !readBoundary(loader, "GC Executor")) return false;
  if (record.is_present != (record.executorSize != 0 || record.abiSize != 0)) {
    SPDLOG_ERROR("GC Executor Property (is_present={}) does not match its payload (executor {} bytes, ABI {} bytes).",
                 record.is_present, record.executorSize, record.abiSize);
    return false;
  }
  model.setGcExecutor(std::move(record));
  return true;
}

bool loadRelocationInfo(Bundle& bundle, Loader& loader) {
  std::vector<RelocationInfo> records;
  const auto readRecord = [&loader](RelocationInfo& info, uint32_t) {
    return v7_reader::readRelocationRecord(info, loader);
  };
  if (!loadSectionEntries(loader, kTagRelocation, "Reloc", v7_reader::kMinRelocationBytes, records, readRecord) ||
      !readBoundary(loader, "RelocationInfo")) {
    return false;
  }
  bundle.setRelocationInfo(std::move(records));
  return true;
}

bool loadV7(const std::string& path, Model& model, bool inPlace) {
  Loader loader(path);
  if (!loadFileHead(loader, model, isVersion7, HeaderForm::V6ToV7) || !loadRepoCommitHashes(model, loader) ||
      !loadKPXMetaData(model, loader, path, inPlace)) {
    return false;
  }
  if (model.getFormatVersion() == kVersion7_1 && !loadGcExecutor(model, loader, path, inPlace)) return false;
  return loadBundles(model, loader, path, inPlace, v7_reader::kMinBundleBytes, v7_reader::readBundle);
}

}  // namespace kpx
