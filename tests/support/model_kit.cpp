/*
 * Builds bundles and models in memory at fixed addresses and writes them to scratch files. Core
 * lists become designations, placedBundle derives from these the targets of inputs, outputs and
 * program, and addRelocation appends records that cover the same address ranges. Those ranges are
 * computed from the bundle's current inputs and outputs, so both have to be set before the records
 * are added. The file helpers report a failed step as a non-fatal gtest failure and still return a
 * value.
 */
#include "model_kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"

namespace zktest {

using quenlark::Cluster;
using quenlark::CoreId;

std::vector<kpx::CoreConfig> designate(kpx::CoreMode mode, const std::vector<CoreId>& cores) {
  std::vector<kpx::CoreConfig> list;
  for (const CoreId& id : cores)
    list.push_back(makeCore(static_cast<uint32_t>(id.cluster), static_cast<uint32_t>(id.core), mode));
  return list;
}

// Cores come out grouped by cluster in the order given, so a cluster named twice yields its cores
// twice. The cluster and core enums of the two APIs are converted by their numeric values.
std::vector<CoreId> coresOf(const Hardware& hardware, const std::vector<Cluster>& clusters) {
  const quenlark::Platform platform(hardware.name);
  std::vector<CoreId> cores;
  for (const Cluster cluster : clusters)
    for (const quenlark::Platform::Core core :
         platform.getClusterInfo(static_cast<quenlark::Platform::Cluster>(cluster)).getCores())
      cores.push_back({cluster, static_cast<quenlark::Core>(core)});
  return cores;
}

std::vector<CoreId> coresOf(const Hardware& hardware) {
  std::vector<Cluster> clusters;
  for (const quenlark::Platform::Cluster cluster : quenlark::Platform(hardware.name).getClusters())
    clusters.push_back(static_cast<Cluster>(cluster));
  return coresOf(hardware, clusters);
}

namespace {

// Both flags start false, so a core that no rule picks gets no target at all.
struct Roles {
  bool io = false;
  bool program = false;
};

// Where a compiler of the designation's mode puts inputs, outputs and
// programs.
Roles rolesOf(const kpx::CoreConfig& core, const std::vector<kpx::CoreConfig>& all) {
  // Together with the mode, this splits a Multi designation: local cores take the inputs and
  // outputs, the global core takes the program.
  const bool global = core.core == kpx::kGlobalCore;
  switch (core.coreMode) {
    case kpx::CoreMode::Single: return {true, true};
    case kpx::CoreMode::Multi: return {!global, global};
    case kpx::CoreMode::Global: {
      // The choice depends on the whole designation list, not on this core alone. With the global
      // cores of Cluster0 and Cluster1 designated the count is 2 and Cluster1's is left out; with
      // Cluster1's global core alone the count is 1 and it is used.
      const auto globals = std::count_if(all.begin(), all.end(),
                                         [](const kpx::CoreConfig& c) { return c.core == kpx::kGlobalCore; });
      const bool used = global && !(globals == 2 && core.cluster == kpx::kCluster1);
      return {used, used};
    }
    case kpx::CoreMode::Global4: return {global, global};
    case kpx::CoreMode::Global8: {
      // Cluster1's global core may be designated as well, but receives no target.
      const bool used = global && core.cluster == kpx::kCluster0;
      return {used, used};
    }
    default: return {};
  }
}

}  // namespace

// Addresses depend only on the index, so an input sits at the same address on every core that
// holds it: input 2 at 0x100000 + 2 * 0x10000 = 0x120000. Eight inputs fill the range up to
// kOutputBase, and eight outputs the range up to kSectionBase; a ninth of either would start on
// the next range.
kpx::Bundle placedBundle(std::vector<kpx::CoreConfig> designations, const BundleIo& io) {
  std::vector<kpx::Target> ioTargets;
  std::vector<kpx::Target> programTargets;
  std::vector<kpx::Input> inputs;
  std::vector<kpx::Output> outputs;
  for (size_t i = 0; i < io.inputs.size(); ++i) {
    std::vector<kpx::Target> targets;
    for (const kpx::CoreConfig& core : designations)
      if (rolesOf(core, designations).io) targets.push_back(makeTarget(core, kInputBase + i * kIoStride));
    inputs.push_back(makeInput(io.inputs[i], io.inputs[i], io.inputs[i], std::move(targets)));
  }
  for (size_t i = 0; i < io.outputs.size(); ++i) {
    std::vector<kpx::Target> targets;
    for (const kpx::CoreConfig& core : designations)
      if (rolesOf(core, designations).io) targets.push_back(makeTarget(core, kOutputBase + i * kIoStride));
    outputs.push_back(makeOutput(io.outputs[i], io.outputs[i], io.outputs[i], std::move(targets)));
  }
  for (const kpx::CoreConfig& core : designations)
    if (rolesOf(core, designations).program) programTargets.push_back(makeTarget(core, kSectionBase));

  // The designations are moved away only here, since every loop above still reads them.
  kpx::Bundle bundle = makeBundle(std::move(designations));
  bundle.setInputs(std::move(inputs));
  bundle.setOutputs(std::move(outputs));
  bundle.setSectionBinaries({makeSection(kpx::SectionIdentifier::DDR_IMEM, kSectionSize, std::move(programTargets))});
  return bundle;
}

std::vector<kpx::RelocationBlock> placementBlocks(const kpx::Bundle& bundle) {
  // An empty list still gets one stride, so no block has size zero; three inputs give 3 * 0x10000
  // = 0x30000.
  const auto span = [](size_t count) { return std::max<uint64_t>(count, 1) * kIoStride; };
  return {{kInputBase, span(bundle.getInputs().size()), 1},
          {kOutputBase, span(bundle.getOutputs().size()), 2},
          {kSectionBase, kSectionSize, 0}};
}

void addRelocation(kpx::Bundle& bundle, kpx::CoreMode mode, size_t mainPrograms, size_t initStartPrograms) {
  // Starts from a copy of the records already there, because the setter below takes the whole
  // list; repeated calls therefore add up.
  std::vector<kpx::RelocationInfo> infos = bundle.getRelocationInfo();
  for (size_t i = 0; i < mainPrograms; ++i) infos.push_back(makeRelocation(placementBlocks(bundle), mode, 0));
  for (size_t i = 0; i < initStartPrograms; ++i) infos.push_back(makeRelocation(placementBlocks(bundle), mode, 1));
  bundle.setRelocationInfo(std::move(infos));
}

size_t mainProgramsFor(kpx::CoreMode mode) {
  switch (mode) {
    case kpx::CoreMode::Single: return 1;
    case kpx::CoreMode::Multi:
    case kpx::CoreMode::Global4: return 5;
    case kpx::CoreMode::Global8: return 10;
    // Global ends up here, as does any mode without a case of its own.
    default: return 0;
  }
}

kpx::Model modelFor(const Hardware& hardware, std::vector<kpx::Bundle> bundles,
                    const std::vector<nlohmann::json>& documents) {
  kpx::Model model = makeModel(std::move(bundles), hardware.version);
  std::vector<kpx::Metadatum> metadata;
  for (const nlohmann::json& document : documents) metadata.push_back(makeMetadatum(document));
  model.setMetadata(metadata);
  return model;
}

ModelFiles::ModelFiles() {
  // A writable array, since mkdtemp replaces the X characters in place and returns a pointer into
  // it; the name is copied to directory_ before the array goes.
  char pattern[] = "/tmp/zk_model_files_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) ADD_FAILURE() << "no scratch directory";
  else directory_ = dir;
}

ModelFiles::~ModelFiles() {
  std::error_code ignored;
  // An empty name means that no directory was made, so nothing is removed. The error_code overload
  // keeps a failed removal from throwing a filesystem error out of the destructor.
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

std::string ModelFiles::write(const kpx::Model& model, uint32_t formatVersion) {
  // The counter gives each call its own name, model0.kpx, then model1.kpx, so an earlier model's
  // file stays intact.
  const std::string path = directory_ + "/model" + std::to_string(written_++) + ".kpx";
  EXPECT_TRUE(model.save(path, formatVersion)) << "the kpx writer refused the model";
  return path;
}

// The returned section refers to its payload by path, so this object has to live until the model
// holding the section has been written.
kpx::SectionBinary ModelFiles::section(kpx::SectionIdentifier id, const std::vector<uint8_t>& bytes,
                                       std::vector<kpx::Target> targets) {
  const std::string path = directory_ + "/payload" + std::to_string(payloads_++) + ".bin";
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the check brings out errors of buffered bytes, which the write alone might not
  // show.
  EXPECT_TRUE(file.flush()) << "the payload " << path << " was not written";
  kpx::SectionBinary binary;
  binary.sectionIdentifier = id;
  binary.payloadPath = path;
  binary.payloadSize = bytes.size();
  binary.noPayload = false;
  binary.inPlace = false;
  binary.targets = std::move(targets);
  return binary;
}

// Neither write() nor section() produces this name, as theirs carry a counter.
std::string ModelFiles::missing() const { return directory_ + "/missing.kpx"; }

// Declared beside the record makers; kept here with the kit's other file
// writing, so that the makers need no test framework and the Python tests'
// module can link them.
kpx::Model writeAndRead(const kpx::Model& model, uint32_t formatVersion) {
  char pattern[] = "/tmp/zk_model_builder_XXXXXX";
  const char* dir = ::mkdtemp(pattern);
  if (dir == nullptr) {
    ADD_FAILURE() << "no scratch directory";
    // Without a directory the caller gets a default-constructed model, and the test is already
    // marked as failed.
    return {};
  }
  const std::string path = std::string(dir) + "/model.kpx";
  kpx::Model back;
  // Kept in a variable so that a refused write skips the load and is reported once, while the
  // directory is still removed below.
  const bool saved = model.save(path, formatVersion);
  EXPECT_TRUE(saved) << "the kpx writer refused the model";
  // Extracted, so that the model read back owns everything it refers to
  // once the file is gone.
  if (saved) {
    EXPECT_TRUE(back.load(path, false)) << "the kpx reader refused the written model";
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return back;
}

}  // namespace zktest
