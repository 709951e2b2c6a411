#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "kpx/bundle.h"
#include "kpx/enums.h"
#include "kpx/metadatum.h"
#include "kpx/records.h"
#include "kpx/structured_meta.h"

namespace quenlark {
class Platform;
}

namespace kpx {

// The format version a model gets from the two-value setHeader: it names no
// file format.
inline constexpr uint32_t kInMemoryFormatVersion = 0x6fff0000;
// What getKnownCompilerVersion returns for a compiler version it does not know.
inline constexpr uint32_t kUnknownCompilerVersion = 0x7ffffffe;

class Model;

// The reader of one format family: fills the model from the file at path.
using VersionReader = bool (*)(const std::string& path, Model& model, bool inPlace);

// The in-memory form of one model file.
//
// A model owns its extraction directory when removeDirectory is set and
// deletes it, with every payload extracted into it, when destroyed. A copy
// never owns the directory of its source (it would delete the source's
// payloads), so a copy keeps the paths but not the ownership; moving hands
// the ownership over.
class Model {
 public:
  Model();
  explicit Model(std::string directory);
  ~Model();
  Model(const Model& other);
  Model& operator=(const Model& other);
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;

  bool clear();

  // Fills the model from the file at path. inPlace keeps payloads inside the
  // model file, referred to by offset; otherwise they are extracted into the
  // extraction directory. A failed load leaves no extracted file behind.
  bool load(const std::string& path, bool inPlace);
  // The load after the file was recognised: prepares the extraction
  // directory, runs reader, and on failure removes what the load extracted.
  bool loadWith(const std::string& path, bool inPlace, VersionReader reader);
  // Writes the model to path in the given format version.
  bool save(const std::string& path, uint32_t formatVersion) const;

  void setHeader(uint32_t formatVersion, uint32_t compilerVersion, HardwareVersion targetHardware);
  void setHeader(uint32_t compilerVersion, HardwareVersion targetHardware);
  void setHeaderWord(uint32_t word) { headerWord_ = word; }
  uint32_t getHeaderWord() const { return headerWord_; }
  uint32_t getFormatVersion() const { return formatVersion_; }
  uint32_t getCompilerVersion() const { return compilerVersion_; }
  HardwareVersion getTargetHardware() const { return targetHardware_; }
  uint32_t getKnownCompilerVersion() const;

  std::map<std::string, std::string>& getRepoCommitHashes() { return repoCommitHashes_; }
  const std::map<std::string, std::string>& getRepoCommitHashes() const { return repoCommitHashes_; }
  void setRepoCommitHashes(const std::map<std::string, std::string>& map) { repoCommitHashes_ = map; }
  std::vector<Metadatum>& getMetadata() { return metadata_; }
  const std::vector<Metadatum>& getMetadata() const { return metadata_; }
  void setMetadata(const std::vector<Metadatum>& list) { metadata_ = list; }
  GcExecutor& getGcExecutor() { return gcExecutor_; }
  const GcExecutor& getGcExecutor() const { return gcExecutor_; }
  void setGcExecutor(GcExecutor record) { gcExecutor_ = std::move(record); }
  std::vector<Bundle>& getBundles() { return bundles_; }
  const std::vector<Bundle>& getBundles() const { return bundles_; }
  void setBundles(std::vector<Bundle> list) { bundles_ = std::move(list); }
  const std::string& getDirectory() const { return directory_; }
  bool getRemoveDirectory() const { return removeDirectory_; }

  // Shortcuts to the first bundle. The getters throw std::out_of_range when
  // there is none; the setters first add a default bundle then.
  std::vector<CoreConfig>& getCores() { return bundles_.at(0).getCores(); }
  const std::vector<CoreConfig>& getCores() const { return bundles_.at(0).getCores(); }
  std::vector<Input>& getInputs() { return bundles_.at(0).getInputs(); }
  const std::vector<Input>& getInputs() const { return bundles_.at(0).getInputs(); }
  std::vector<Output>& getOutputs() { return bundles_.at(0).getOutputs(); }
  const std::vector<Output>& getOutputs() const { return bundles_.at(0).getOutputs(); }
  std::vector<SequenceLength>& getSequenceLengths() { return bundles_.at(0).getSequenceLengths(); }
  const std::vector<SequenceLength>& getSequenceLengths() const { return bundles_.at(0).getSequenceLengths(); }
  std::vector<SectionBinary>& getSectionBinaries() { return bundles_.at(0).getSectionBinaries(); }
  const std::vector<SectionBinary>& getSectionBinaries() const { return bundles_.at(0).getSectionBinaries(); }
  std::vector<RmemId>& getRmemIds() { return bundles_.at(0).getRmemIds(); }
  const std::vector<RmemId>& getRmemIds() const { return bundles_.at(0).getRmemIds(); }
  std::vector<CacheDesignation>& getCacheDesignations() { return bundles_.at(0).getCacheDesignations(); }
  const std::vector<CacheDesignation>& getCacheDesignations() const {
    return bundles_.at(0).getCacheDesignations();
  }
  void setCores(const std::vector<CoreConfig>& list) { firstBundle().setCores(list); }
  void setInputs(const std::vector<Input>& list) { firstBundle().setInputs(list); }
  void setOutputs(const std::vector<Output>& list) { firstBundle().setOutputs(list); }
  void setSequenceLengths(const std::vector<SequenceLength>& list) { firstBundle().setSequenceLengths(list); }
  void setSectionBinaries(const std::vector<SectionBinary>& list) { firstBundle().setSectionBinaries(list); }
  void setRmemIds(const std::vector<RmemId>& list) { firstBundle().setRmemIds(list); }
  void setCacheDesignations(const std::vector<CacheDesignation>& list) {
    firstBundle().setCacheDesignations(list);
  }

  MetaLLM getMetaLLM() const { return findMetaLLM(metadata_); }
  MetaMemory getMetaMemory() const { return findMetaMemory(metadata_); }

  // Completeness test every writer runs before writing.
  bool verify() const;

  // Writes the model as indented text for people to read; verbose adds the
  // placements, quantisation and sequence-length details.
  void print(std::ostream& stream, bool verbose) const;

  // Readers note each payload file they create, so that a failed load can
  // take them away again.
  void noteExtractedFile(const std::string& path) { extractedFiles_.push_back(path); }

 private:
  Bundle& firstBundle();
  void releaseDirectory();
  void copyFrom(const Model& other);

  uint32_t formatVersion_ = kUnset;
  uint32_t compilerVersion_ = kUnset;
  HardwareVersion targetHardware_ = HardwareVersion::Error;
  uint32_t headerWord_ = 0;
  std::map<std::string, std::string> repoCommitHashes_;
  std::vector<Metadatum> metadata_;
  GcExecutor gcExecutor_;
  std::vector<Bundle> bundles_;
  std::string directory_;
  bool removeDirectory_ = true;
  std::vector<std::string> extractedFiles_;
};

// Model::print without the details.
std::ostream& operator<<(std::ostream& stream, const Model& model);

// Whether the model may run on the hardware the platform describes.
bool isSupportedHardware(const Model& model, const quenlark::Platform& platform);
// The same test against a hardware version number.
bool isSupportedHardware(const Model& model, int32_t hardwareVersion);

}  // namespace kpx
