#pragma once

// The outer frame that the readers and writers of versions 3 to 7 share:
// checksum and header, the "@BDY" bundle list, and the per-bundle table of
// section writers with the message each one aborts with.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kpx/bundle.h"
#include "kpx/loader.h"
#include "kpx/saver.h"

namespace kpx {

class Model;

// Reads the records of bundle index into bundle, its closing marker
// included.
using BundleReader = bool (*)(Bundle& bundle, Loader& loader, uint32_t index, const std::string& path, Model& model,
                              bool inPlace);

// Reads the tag that opens a section; logs "Wrong <name> Magic (0x...)."
// with the word read when it is another.
bool readSectionTag(Loader& loader, uint32_t expected, const char* name);

// The head and the entries of a section: its tag, an entry count bounded
// by what the file still holds (at least minEntryBytes an entry), then each
// entry read by readEntry(entry, index) and appended to list. The caller
// reads the closing marker and stores the list.
template <typename T, typename ReadEntry>
bool loadSectionEntries(Loader& loader, uint32_t tag, const char* tagName, uint64_t minEntryBytes,
                        std::vector<T>& list, ReadEntry readEntry) {
  if (!readSectionTag(loader, tag, tagName)) return false;
  const uint32_t count = loader.read<uint32_t>();
  if (!loader.require(count, minEntryBytes)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    T entry;
    if (!readEntry(entry, i)) return false;
    list.push_back(std::move(entry));
  }
  return true;
}

// Reads the marker that closes a record; a wrong word is shown in the log
// line after the record's name.
bool readBoundaryShowingWord(Loader& loader, const char* recordName);

// Opens nothing itself: tests the checksum and reads the header of the file
// the loader has open.
bool loadFileHead(Loader& loader, Model& model, VersionTest isExpectedVersion, HeaderForm form);

// "@BDY", the bundle count and the bundles; the model gets them only when
// every one was read. minBundleBytes is the least one bundle occupies.
bool loadBundles(Model& model, Loader& loader, const std::string& path, bool inPlace, uint64_t minBundleBytes,
                 BundleReader readBundle);

// A whole file of versions 3 to 6: head, model metadata, bundles.
bool loadBundledModel(const std::string& path, Model& model, bool inPlace, VersionTest isExpectedVersion,
                      HeaderForm form, uint64_t minBundleBytes, BundleReader readBundle);

struct BundleSectionWriter {
  bool (*write)(const Bundle& bundle, Saver& saver);
  const char* abortMessage;
};

// Logs the refusal of a version word a writer does not write.
bool acceptFormatVersion(uint32_t formatVersion, bool accepted);

// "@MMA" with the model's metadata, logging the abort on failure.
bool attachModelMetadataSection(const Model& model, Saver& saver);

// "@BDY", the bundle count and every bundle: its sections in table order,
// then its closing marker.
bool attachBundles(const Model& model, Saver& saver, std::span<const BundleSectionWriter> sections);

// A whole file of versions 3 to 6: model metadata, then the bundles.
bool saveBundledModel(const std::string& path, const Model& model, uint32_t formatVersion, HeaderForm form,
                      std::span<const BundleSectionWriter> sections);

// The bundle sections of versions 6 and 7 in file order; version 7 adds
// the relocation section.
std::span<const BundleSectionWriter> longHeaderBundleSections(bool withRelocation);

}  // namespace kpx
