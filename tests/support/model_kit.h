#pragma once

// The fixture kit of the model core's tests: the hardware the tests place
// models on, bundles placed as the compiler places them for each core mode,
// relocation records that make a bundle relocatable, and model files
// written by the project's kpx writer into a scratch directory, ready for
// ModelImpl::create. Launch tests take an EmulatedAccelerator
// (emulated_card.h) of the hardware's name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kpx/format.h"
#include "kpx/model.h"
#include "quenlark/type.h"

namespace zktest {

// A hardware description carried by the runtime, by its name (also the
// emulated card's device name) and the model file's target-hardware value.
struct Hardware {
  const char* name;
  kpx::HardwareVersion version;
};
// One cluster: Core0 and the cluster's global core.
inline constexpr Hardware kBellmirRA{"bellmir-ra", kpx::HardwareVersion::BellmirRA};
// One cluster with Core0 alone.
inline constexpr Hardware kBellmirRB{"bellmir-rb", kpx::HardwareVersion::BellmirRB};
// Two clusters of four cores and a global core each.
inline constexpr Hardware kTarsaRB{"tarsa-rb", kpx::HardwareVersion::TarsaRB};

// Where the kit places things, the same on every core: the inputs from
// kInputBase, the outputs from kOutputBase (kIoStride apart), and the one
// program section (kSectionSize bytes of DDR IMEM) at kSectionBase.
inline constexpr uint64_t kInputBase = 0x100000;
inline constexpr uint64_t kOutputBase = 0x180000;
inline constexpr uint64_t kIoStride = 0x10000;
inline constexpr uint64_t kSectionBase = 0x200000;
inline constexpr uint64_t kSectionSize = 0x1000;

// Core designations of the mode, one per core, in the order given.
std::vector<kpx::CoreConfig> designate(kpx::CoreMode mode, const std::vector<quenlark::CoreId>& cores);
// Every core of the clusters on the hardware, global cores included, in
// the hardware's order: what Multi, Global and Global4 bundles designate.
std::vector<quenlark::CoreId> coresOf(const Hardware& hardware, const std::vector<quenlark::Cluster>& clusters);
// Every core of the hardware: what a Global8 bundle designates.
std::vector<quenlark::CoreId> coresOf(const Hardware& hardware);

// The inputs and outputs of a bundle, each [height, width, channel].
struct BundleIo {
  std::vector<kpx::Shape3> inputs{{4, 4, 16}};
  std::vector<kpx::Shape3> outputs{{2, 2, 8}};
};

// A bundle on the designations whose inputs, outputs and program section
// each have a target on every core their designation's mode puts them on:
// Single on its cores; Multi its inputs and outputs on the local cores and
// its program on the global cores; Global and Global4 everything on the
// global cores (Global on Cluster0's alone when the bundle designates
// exactly two global cores); Global8 everything on Cluster0's global core.
kpx::Bundle placedBundle(std::vector<kpx::CoreConfig> designations, const BundleIo& io = {});

// The blocks of the kit's placements: inputs (kind 1), outputs (kind 2) and
// program (kind 0), which the bundle's relocation records cover.
std::vector<kpx::RelocationBlock> placementBlocks(const kpx::Bundle& bundle);
// Appends relocation records for the core mode: mainPrograms records of the
// main program and initStartPrograms of init-start programs.
void addRelocation(kpx::Bundle& bundle, kpx::CoreMode mode, size_t mainPrograms, size_t initStartPrograms = 0);
// As many main-program records as a bundle of the mode needs to be
// relocatable (Single 1, Multi 5, Global4 5, Global8 10; Global none).
size_t mainProgramsFor(kpx::CoreMode mode);

// A model of the bundles for the hardware with one metadata entry per
// layer-graph document (none: the model has no metadata).
kpx::Model modelFor(const Hardware& hardware, std::vector<kpx::Bundle> bundles,
                    const std::vector<nlohmann::json>& documents = {});

// A scratch directory of model files, removed with them at the end.
class ModelFiles {
 public:
  ModelFiles();
  ~ModelFiles();
  ModelFiles(const ModelFiles&) = delete;
  ModelFiles& operator=(const ModelFiles&) = delete;

  // Writes the model in the format version into a new file and returns its
  // path; a refused write fails the calling test.
  std::string write(const kpx::Model& model, uint32_t formatVersion = kpx::kVersion7_1);
  // A section of the kind whose payload, the bytes, the kpx writer takes
  // from a new file in the directory.
  kpx::SectionBinary section(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                             std::vector<kpx::Target> targets);
  // A path in the directory that names no file.
  std::string missing() const;
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  size_t written_ = 0;
  size_t payloads_ = 0;
};

}  // namespace zktest
