/*
 * Builds the demonstration models in memory as kpx structures and leaves saving them to the
 * caller. demoModel lists the cores first, derives from that list the targets of the image, the
 * scores and the program, and packs them into one bundle. demoHostModel takes that finished model
 * and adds a layer graph as metadata, whose tensor names must agree with the bundle's.
 */
#include "demo_model.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "hwdep/hw_dep.h"
#include "kpx/format.h"

namespace demo {

namespace {

// A fixed-address model names device addresses: the offset in the DDR
// window of the core, as the hardware description places it.
kpx::Target targetOn(const kpx::CoreConfig& core, uint64_t offset) {
  const quenlark::Platform platform("tarsa-rb");
  quenlark::Platform::ClusterInfo cluster =
      platform.getClusterInfo(static_cast<quenlark::Platform::Cluster>(core.cluster));
  kpx::Target target;
  target.coreConfig = core;
  target.address = cluster.getOrAddCoreInfo(static_cast<quenlark::Platform::Core>(core.core))
                       .getAddress(quenlark::Platform::MemorySection::DDR) +
                   offset;
  // The address already includes the window's base, so it is not an offset.
  target.absolute = true;
  return target;
}

// The image and the scores share one geometry and one scale, so the
// program's change to each NPU value shows unaltered in the scores.
template <typename IO>
IO tensor(const char* name, const std::vector<kpx::CoreConfig>& cores, uint64_t offset) {
  IO io;
  io.name = name;
  io.ioType = kpx::IOType::Normal;
  // 2 x 4 x 64 gives 512 int8 values, so each tensor takes 0x200 bytes, well within the 0x80000
  // between the image and scores offsets.
  const kpx::Shape3 shape{kHeight, kWidth, kChannels};
  io.originalShape = shape;
  io.reshapedShape = shape;
  io.shape = shape;
  io.scales = {kScale};
  io.zeroPoints = {0};
  io.repositionType = kpx::RepositionType::Default;
  io.npuDataType = kpx::DataType::Int8;
  for (const kpx::CoreConfig& core : cores) io.targets.push_back(targetOn(core, offset));
  return io;
}

}  // namespace

kpx::Model demoModel() {
  std::vector<kpx::CoreConfig> cores;
  // Two clusters of four cores give eight entries; the tensors and the program below get one
  // target for each.
  for (uint32_t cluster : {kpx::kCluster0, kpx::kCluster1}) {
    for (uint32_t core : {kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3}) {
      kpx::CoreConfig config;
      config.cluster = cluster;
      config.core = core;
      config.coreMode = kpx::CoreMode::Single;
      cores.push_back(config);
    }
  }
  auto image = tensor<kpx::Input>("image", cores, kImageOffset);
  image.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Uint8};
  auto scores = tensor<kpx::Output>("scores", cores, kScoresOffset);
  scores.userDataTypes = {kpx::DataType::Float32};

  kpx::SectionBinary program;
  program.sectionIdentifier = kpx::SectionIdentifier::DDR_IMEM;
  program.payloadSize = 0x1000;
  // The section states a size but carries no instruction bytes; on the emulated card demoProgram
  // does the work.
  program.noPayload = true;
  for (const kpx::CoreConfig& core : cores) program.targets.push_back(targetOn(core, kProgramOffset));

  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  bundle.setCores(cores);
  bundle.setInputs({image});
  bundle.setOutputs({scores});
  bundle.setSectionBinaries({program});

  kpx::Model model;
  model.setHeader(kpx::kVersion7_1, 0x80500, kpx::HardwareVersion::TarsaRB);
  model.setBundles({bundle});
  return model;
}

kpx::Model demoHostModel() {
  using nlohmann::json;
  const std::vector<int64_t> shape{1, kHeight, kWidth, kChannels};
  json document = json::object();
  // bundleIndex 0 points at the only bundle demoModel sets, and the two lists repeat that bundle's
  // tensor names.
  document["net"] = {{"layerName", "net"},          {"layerType", "DeepLearning"}, {"inputList", {"image"}},
                     {"outputList", {"scores"}},    {"isUnsupported", false},      {"bundleIndex", 0},
                     {"removeActList", json::array()}};
  // Axis 3 is the last dimension of 1 x 2 x 4 x 64, so the softmax runs over 64 channels at each
  // of 8 positions.
  document["probabilities"] = {{"layerName", "probabilities"}, {"layerType", "Softmax"},
                               {"inputList", {"scores"}},      {"outputList", {"probabilities"}},
                               {"isUnsupported", true},        {"srcShape", shape},
                               {"axis", 3},                    {"removeActList", {"scores"}}};
  document["info"] = {{"modelInputList", {"image"}},
                      {"modelOutputList", {"probabilities"}},
                      {"layerOrder", {"net", "probabilities"}},
                      {"srcShapeMap", {{"image", shape}, {"scores", shape}, {"probabilities", shape}}}};
  kpx::Metadatum graph;
  graph.payload = json::to_msgpack(document);
  // Taken after packing, since it counts the encoded bytes.
  graph.size = static_cast<uint32_t>(graph.payload.size());
  kpx::Model model = demoModel();
  model.setMetadata({graph});
  return model;
}

}  // namespace demo
