// Writes the small model file the demonstration reads, with the project's
// own model writer. It runs at build time, so the demonstration itself needs
// nothing but the exported interface.
#include <cstdio>
#include <string>

#include "kpx/format.h"
#include "kpx/model.h"

namespace {

kpx::CoreConfig core(uint32_t cluster, uint32_t coreValue, kpx::CoreMode mode) {
  kpx::CoreConfig c;
  c.cluster = cluster;
  c.core = coreValue;
  c.coreMode = mode;
  return c;
}

// A one-bundle image classifier for tarsa-rb: an 8-bit image in, a
// thousand scores out, compiled for single cores of both clusters and for
// the global core of the first.
kpx::Model demoModel() {
  kpx::Model model;
  model.setHeader(kpx::kVersion4, 0x80500, kpx::HardwareVersion::TarsaRB);
  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  std::vector<kpx::CoreConfig> cores;
  for (uint32_t cluster : {kpx::kCluster0, kpx::kCluster1})
    for (uint32_t c : {kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3})
      cores.push_back(core(cluster, c, kpx::CoreMode::Single));
  cores.push_back(core(kpx::kCluster0, kpx::kGlobalCore, kpx::CoreMode::Global));
  bundle.setCores(cores);

  kpx::Input input;
  input.name = "image";
  input.ioType = kpx::IOType::Normal;
  input.originalShape = {224, 224, 3};
  input.reshapedShape = {224, 224, 3};
  input.shape = {224, 224, 3};
  input.scales = {0.0078125f};
  input.zeroPoints = {0};
  input.repositionType = kpx::RepositionType::Default;
  input.userDataTypes = {kpx::DataType::Uint8};
  input.npuDataType = kpx::DataType::Int8;
  kpx::Output output;
  output.name = "scores";
  output.ioType = kpx::IOType::Normal;
  output.originalShape = {1, 1, 1000};
  output.reshapedShape = {1, 1, 1000};
  output.shape = {1, 1, 1000};
  output.scales = {0.125f};
  output.zeroPoints = {0};
  output.repositionType = kpx::RepositionType::Default;
  output.userDataTypes = {kpx::DataType::Float32};
  output.npuDataType = kpx::DataType::Int8;
  bundle.setInputs({input});
  bundle.setOutputs({output});
  model.setBundles({bundle});
  return model;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model file to write>\n", argv[0]);
    return 2;
  }
  return demoModel().save(argv[1], kpx::kVersion4) ? 0 : 1;
}
