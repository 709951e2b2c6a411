/*
 * Holds one model in memory: header words, metadata, bundles and the directory where its extracted
 * payloads lie. A flag marks whether the model owns that directory. Copying shares the path
 * without the ownership, moving hands over both, and destruction or assignment deletes a directory
 * that is owned. A model can also be built without a file through setHeader() and firstBundle(),
 * and verify() then tells whether the minimum is there. The free functions decide whether a model
 * may run on a given hardware version.
 */
#include "kpx/model.h"

#include <spdlog/spdlog.h>

#include "fs_bridge.h"
#include "hwdep/hw_dep.h"

namespace kpx {

Model::Model() = default;

// A non-empty directory passed in stays the caller's: loadWith() extracts into it, and the model
// does not delete it.
Model::Model(std::string directory) : directory_(std::move(directory)), removeDirectory_(false) {}

Model::~Model() { releaseDirectory(); }

// Leaves directory_ and the flag untouched, so an object that lives on must have both set right
// afterwards, as the two assignments do.
void Model::releaseDirectory() {
  // Failures of the removal are of no use to anyone at this point.
  if (removeDirectory_ && !directory_.empty() && fsb::exists(directory_)) fsb::removeAll(directory_);
}

void Model::copyFrom(const Model& other) {
  formatVersion_ = other.formatVersion_;
  compilerVersion_ = other.compilerVersion_;
  targetHardware_ = other.targetHardware_;
  headerWord_ = other.headerWord_;
  repoCommitHashes_ = other.repoCommitHashes_;
  metadata_ = other.metadata_;
  gcExecutor_ = other.gcExecutor_;
  bundles_ = other.bundles_;
  directory_ = other.directory_;
  // The source still owns the directory; two owners would delete the
  // payloads under each other's feet.
  removeDirectory_ = false;
}

// The copy points into the source's directory, so extracted payloads vanish for it too once the
// owner is destroyed.
Model::Model(const Model& other) { copyFrom(other); }

Model& Model::operator=(const Model& other) {
  if (this != &other) {
    releaseDirectory();
    copyFrom(other);
  }
  return *this;
}

Model::Model(Model&& other) noexcept
    : formatVersion_(other.formatVersion_),
      compilerVersion_(other.compilerVersion_),
      targetHardware_(other.targetHardware_),
      headerWord_(other.headerWord_),
      repoCommitHashes_(std::move(other.repoCommitHashes_)),
      metadata_(std::move(other.metadata_)),
      gcExecutor_(std::move(other.gcExecutor_)),
      bundles_(std::move(other.bundles_)),
      directory_(std::move(other.directory_)),
      removeDirectory_(other.removeDirectory_) {
  // A moved-from string has an unspecified value, and a flag left set would let the source's
  // destructor delete payloads that now belong here.
  other.directory_.clear();
  other.removeDirectory_ = false;
}

Model& Model::operator=(Model&& other) noexcept {
  if (this != &other) {
    releaseDirectory();
    formatVersion_ = other.formatVersion_;
    compilerVersion_ = other.compilerVersion_;
    targetHardware_ = other.targetHardware_;
    headerWord_ = other.headerWord_;
    repoCommitHashes_ = std::move(other.repoCommitHashes_);
    metadata_ = std::move(other.metadata_);
    gcExecutor_ = std::move(other.gcExecutor_);
    bundles_ = std::move(other.bundles_);
    directory_ = std::move(other.directory_);
    removeDirectory_ = other.removeDirectory_;
    other.directory_.clear();
    other.removeDirectory_ = false;
  }
  return *this;
}

bool Model::clear() {
  formatVersion_ = kUnset;
  compilerVersion_ = kUnset;
  targetHardware_ = HardwareVersion::Error;
  gcExecutor_ = GcExecutor{};
  bundles_.clear();
  return true;
}

void Model::setHeader(uint32_t formatVersion, uint32_t compilerVersion, HardwareVersion targetHardware) {
  formatVersion_ = formatVersion;
  compilerVersion_ = compilerVersion;
  targetHardware_ = targetHardware;
}

void Model::setHeader(uint32_t compilerVersion, HardwareVersion targetHardware) {
  setHeader(kInMemoryFormatVersion, compilerVersion, targetHardware);
}

// Versions outside the list collapse into kUnknownCompilerVersion, while kUnset passes through so
// that callers can tell "not set" from "not known".
uint32_t Model::getKnownCompilerVersion() const {
  switch (compilerVersion_) {
    case 0x10000:
    case 0x20000:
    case 0x70a00:
    case 0x70b00:
    case 0x70c00:
    case 0x80000:
    case 0x80100:
    case 0x80200:
    case 0x80201:
    case 0x80300:
    case 0x80400:
    case 0x80401:
    case 0x80500:
    case kUnset:
      return compilerVersion_;
    default:
      return kUnknownCompilerVersion;
  }
}

// Creates an empty bundle when there is none, so the reference is valid; clear() ends its life.
Bundle& Model::firstBundle() {
  if (bundles_.empty()) bundles_.emplace_back();
  return bundles_.front();
}

bool Model::verify() const {
  if (formatVersion_ == kUnset) {
    SPDLOG_ERROR("Please specify the format version!");
    return false;
  }
  if (targetHardware_ == HardwareVersion::Error) {
    SPDLOG_ERROR("Please specify the hardware for which KPX is built!");
    return false;
  }
  if (compilerVersion_ == kUnset) {
    SPDLOG_ERROR("Please specify the compiler version!");
    return false;
  }
  if (bundles_.empty()) {
    SPDLOG_ERROR("No bundle, no meaning.");
    return false;
  }
  return true;
}

// The listed versions are accepted without looking at the hardware at all. For other versions both
// sides are widened to int64_t, so they compare by value whatever the signedness of the enum.
bool isSupportedHardware(const Model& model, int32_t hardwareVersion) {
  switch (model.getFormatVersion()) {
    case 0x20000:
    case 0x20001:
    case 0x20002:
    case kInMemoryFormatVersion:
      return true;
    case kUnset:
      SPDLOG_ERROR("KPX contains invalid format version");
      return false;
    default:
      return static_cast<int64_t>(model.getTargetHardware()) == static_cast<int64_t>(hardwareVersion);
  }
}

}  // namespace kpx

namespace kpx {

bool isSupportedHardware(const Model& model, const quenlark::Platform& platform) {
  return isSupportedHardware(model, platform.getHardwareVersion());
}

}  // namespace kpx
