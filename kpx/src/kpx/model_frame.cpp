/*
 * Reads and writes the frame around the bundles of a model file, leaving the bundle contents to
 * function pointers that each version supplies. Loading runs checksum, header, metadata and
 * bundles in file order, and saving emits metadata and bundles in the same order. Each step
 * returns false on failure, which stops the chain.
 */
#include "model_frame.h"

#include <spdlog/spdlog.h>

#include "kpx/model.h"
#include "kpx/record_io.h"

namespace kpx {

// A read that fails returns false without a message here; only a word that was read and differs is
// logged.
bool readSectionTag(Loader& loader, uint32_t expected, const char* name) {
  const uint32_t tag = loader.read<uint32_t>();
  if (loader.failed()) return false;
  if (tag == expected) return true;
  SPDLOG_ERROR("Wrong {} Magic (0x{:x}).", name, tag);
  return false;
}

bool readBoundaryShowingWord(Loader& loader, const char* recordName) {
  const uint32_t marker = loader.read<uint32_t>();
  if (loader.failed()) return false;
  if (isBoundary(marker)) return true;
  SPDLOG_ERROR("Boundary has been compromised ({}, 0x{:x}).", recordName, marker);
  return false;
}

// The checksum is tested first, so no header field reaches the model from a file that fails it.
bool loadFileHead(Loader& loader, Model& model, VersionTest isExpectedVersion, HeaderForm form) {
  if (!loader.isOpen()) return false;
  if (!getChecksumVerified(loader, form)) return false;
  return loadKPXHeader(model, loader, isExpectedVersion, form);
}

bool loadBundles(Model& model, Loader& loader, const std::string& path, bool inPlace, uint64_t minBundleBytes,
                 BundleReader readBundle) {
  // Collected locally so that a failure halfway leaves the model's bundle list as it was.
  std::vector<Bundle> bundles;
  const auto readOne = [&](Bundle& bundle, uint32_t b) { return readBundle(bundle, loader, b, path, model, inPlace); };
  if (!loadSectionEntries(loader, kTagBody, "KPX Body", minBundleBytes, bundles, readOne)) return false;
  model.setBundles(std::move(bundles));
  return true;
}

bool loadBundledModel(const std::string& path, Model& model, bool inPlace, VersionTest isExpectedVersion,
                      HeaderForm form, uint64_t minBundleBytes, BundleReader readBundle) {
  Loader loader(path);
  // Each step starts where the previous one left the loader, so the order is that of the file.
  // Nothing here undoes what an earlier step stored in the model when a later one fails.
  return loadFileHead(loader, model, isExpectedVersion, form) && loadKPXMetaData(model, loader, path, inPlace) &&
         loadBundles(model, loader, path, inPlace, minBundleBytes, readBundle);
}

bool acceptFormatVersion(uint32_t formatVersion, bool accepted) {
  if (!accepted) SPDLOG_ERROR("Unexpected format version, {}", formatVersion);
  return accepted;
}

bool attachModelMetadataSection(const Model& model, Saver& saver) {
  if (attach_model_metadata(model.getMetadata(), saver)) return true;
  SPDLOG_ERROR("Abort, KPX Metadata caused an error while saving.");
  return false;
}

bool attachBundles(const Model& model, Saver& saver, std::span<const BundleSectionWriter> sections) {
  saver.writeWord(kTagBody);
  saver.writeWord(static_cast<uint32_t>(model.getBundles().size()));
  for (const Bundle& bundle : model.getBundles()) {
    for (const BundleSectionWriter& section : sections) {
      // On failure the words already given to the saver are not taken back here; the false result
      // travels up to writeModelFile().
      if (!section.write(bundle, saver)) {
        SPDLOG_ERROR("{}", section.abortMessage);
        return false;
      }
    }
    // Written here and not by a table entry, because the marker closes the whole bundle; the
    // BundleReader consumes it on loading.
    saver.writeWord(kBoundary);
  }
  return true;
}

bool saveBundledModel(const std::string& path, const Model& model, uint32_t formatVersion, HeaderForm form,
                      std::span<const BundleSectionWriter> sections) {
  return writeModelFile(path, model, formatVersion, form, [&model, sections](Saver& saver) {
    return attachModelMetadataSection(model, saver) && attachBundles(model, saver, sections);
  });
}

}  // namespace kpx
