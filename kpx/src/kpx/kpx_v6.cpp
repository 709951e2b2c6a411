// The reader and writer of format version 6, with the cache designations
// that versions 6 and 7 store.

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx/record_io.h"
#include "model_frame.h"

namespace kpx {

namespace {

// Kept apart from the other format versions' helpers, which share these
// names when the files are compiled together.
namespace v6_reader {

constexpr uint64_t kMinBundleBytes = 104;      // eight empty records and a marker
// An empty name and no batches give 4 + 4 + 8 + 4 + 4 = 24 bytes, so a designation in the file
// can't be shorter.
constexpr uint64_t kMinDesignationBytes = 24;  // type, name, size, batch count, marker
constexpr uint64_t kMinBatchBytes = 12;        // target count, reserved word, index

// Reads the bundle's closing marker here and not in loadV6BundleSections, because version 7 has
// relocation records between the shared sections and that marker.
bool readBundle(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                bool inPlace) {
  return loadV6BundleSections(bundle, loader, index, path, model, inPlace) && readBoundary(loader, "KPX Bundle");
}

// Version 7 adds its relocation section at the end; everything before it
// is the same in both versions.
constexpr BundleSectionWriter kBundleSections[] = {
    {attach_body_metadata, "Abort, Bundles caused an error while saving."},
    {attach_cores, "Abort, Cores caused an error while saving."},
    {v6::attach_input, "Abort, Inputs caused an error while saving."},
    {v6::attach_output, "Abort, Outputs caused an error while saving."},
    {v6::attach_sequence_lengths, "Abort, SequenceLengths caused an error while saving."},
    {attach_binary, "Abort, Binaries caused an error while saving."},
    {attach_rmem_ids, "Abort, RmemIds caused an error while saving."},
    {v6::attach_cache_designations, "Abort, CacheDesignations caused an error while saving."},
    {attach_relocation_info, "Abort, RelocationInfo caused an error while saving."},
};

}  // namespace v6_reader

}  // namespace

namespace v6 {

// Gathers the designations in a local vector and hands them to the bundle only after the section's
// closing marker has been read, so a failed load leaves the bundle's designations as they were.
bool loadCacheDesignation(Bundle& bundle, Loader& loader) {
  std::vector<CacheDesignation> designations;
  const auto readDesignation = [&loader](CacheDesignation& designation, uint32_t) {
    // Only the low four bits select the type; a stored word of 0x13 gives type 3.
    designation.type = static_cast<CacheType>(loader.read<uint32_t>() & 0xfu);
    designation.name = loader.readString();
    designation.size = loader.read<uint64_t>();
    const uint32_t batches = loader.read<uint32_t>();
    // The count comes from the file, so it is checked before the loop relies on it. The extra 4
    // bytes are the designation's own marker: 3 batches need at least 3 * 12 + 4 = 40 bytes.
    if (!loader.require(batches, v6_reader::kMinBatchBytes, 4)) return false;
    for (uint32_t k = 0; k < batches; ++k) {
      CacheBatch batch;
      loadTargets(batch.targets, loader);
      loader.skip(4);
      batch.index = loader.read<uint32_t>();
      // Stops before the push, so a batch built from failed reads is never kept.
      if (loader.failed()) return false;
      designation.batches.push_back(std::move(batch));
    }
    return readBoundaryShowingWord(loader, "Cache Designation");
  };
  if (!loadSectionEntries(loader, kTagCacheDesignations, "Cache Designation", v6_reader::kMinDesignationBytes,
                          designations, readDesignation)) {
    return false;
  }
  // This marker closes the whole section and follows the one that ends each designation; an empty
  // section still has it.
  if (!readBoundary(loader, "Cache Designations")) return false;
  bundle.setCacheDesignations(std::move(designations));
  return true;
}

// These wrappers fix the third argument to true, which gives them the bundle-and-saver form that
// the entries of kBundleSections share.
bool attach_input(const Bundle& bundle, Saver& saver) { return attachInputs(bundle, saver, true); }
bool attach_output(const Bundle& bundle, Saver& saver) { return attachOutputs(bundle, saver, true); }
bool attach_sequence_lengths(const Bundle& bundle, Saver& saver) {
  return attachSequenceLengths(bundle, saver, true);
}

// Writes the fields in the order loadCacheDesignation reads them, so a change to one needs the
// same change in the other. An empty list still produces the tag, a zero count and the closing
// marker.
bool attach_cache_designations(const Bundle& bundle, Saver& saver) {
  saver.writeWord(kTagCacheDesignations);
  saver.writeWord(static_cast<uint32_t>(bundle.getCacheDesignations().size()));
  for (const CacheDesignation& designation : bundle.getCacheDesignations()) {
    saver.writeWord(static_cast<uint8_t>(designation.type));
    saver.writeString(designation.name);
    saver.writeU64(designation.size);
    saver.writeWord(static_cast<uint32_t>(designation.batches.size()));
    for (const CacheBatch& batch : designation.batches) {
      if (!attachTargets(batch.targets, saver, false)) return false;
      // Fills the reserved word that the reader skips; without it the index would be read from the
      // wrong place.
      saver.writeWord(0);
      saver.writeWord(batch.index);
    }
    saver.writeWord(kBoundary);
  }
  saver.writeWord(kBoundary);
  return true;
}

}  // namespace v6

// The sections carry no directory, so each must be read where the previous one ended, in the order
// of kBundleSections without its relocation entry. The first failure stops the chain.
bool loadV6BundleSections(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                          bool inPlace) {
  return loadBodyMetaData(bundle, loader, index, model, path, inPlace) && loadCores(bundle, loader) &&
         loadIoSections(bundle, loader, true) && loadSequenceLength(bundle, loader) &&
         loadSectionBiaries(bundle, loader, index, path, model, inPlace) && loadRmemIds(bundle, loader) &&
         v6::loadCacheDesignation(bundle, loader);
}

// Relocation is dropped by cutting off the last of the nine entries, so it must stay last in the
// table. The span stays valid after the return because the table has static storage.
std::span<const BundleSectionWriter> longHeaderBundleSections(bool withRelocation) {
  const std::span<const BundleSectionWriter> all(v6_reader::kBundleSections);
  return withRelocation ? all : all.first(all.size() - 1);
}

bool loadV6(const std::string& path, Model& model, bool inPlace) {
  return loadBundledModel(path, model, inPlace, isVersion6, HeaderForm::V6ToV7, v6_reader::kMinBundleBytes,
                          v6_reader::readBundle);
}

// The version test comes first in the chain, so a refused version never reaches saveBundledModel.
bool saveV6(const std::string& path, const Model& model, uint32_t formatVersion) {
  return acceptFormatVersion(formatVersion, formatVersion == kVersion6) &&
         saveBundledModel(path, model, kVersion6, HeaderForm::V6ToV7, longHeaderBundleSections(false));
}

}  // namespace kpx
