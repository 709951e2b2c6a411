// A small tour of the runtime through its exported interface only, ending
// with inferences of the demonstration models on the card: the program
// alone, and the program followed by a layer the host runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quenlark/accelerator.h"
#include "quenlark/model.h"
#include "quenlark/model_config.h"
#include "quenlark/status_code.h"
#include "quenlark/summary.h"
#include "quenlark/version.h"

using namespace quenlark;

namespace {

const char* toText(CoreMode mode) {
  switch (mode) {
    case CoreMode::Single: return "Single";
    case CoreMode::Multi: return "Multi";
    case CoreMode::Global: return "Global";
    case CoreMode::Global4: return "Global4";
    case CoreMode::Global8: return "Global8";
    case CoreMode::Auto: return "Auto";
    case CoreMode::Error: return "Error";
  }
  return "?";
}

void printConfig(const char* title, const ModelConfig& config) {
  std::printf("%-34s mode=%-7s policy=%s cores=%d slots=%d core_ids=[", title, toText(config.getCoreMode()),
              config.getCoreAllocationPolicy() == CoreAllocationPolicy::Auto ? "Auto" : "Manual",
              config.getNumCores(), config.getActivationSlots());
  for (const CoreId& id : config.getCoreIds())
    std::printf(" (%x,%x)", static_cast<unsigned>(id.cluster), static_cast<unsigned>(id.core));
  std::printf(" ] clusters=%zu\n", config.getClusters().size());
}

// The cards this machine has, and the one "auto" opens.
void printDevices() {
  std::printf("\nNPU devices:\n");
  const std::vector<std::string> devices = getAvailableDevices();
  if (devices.empty()) std::printf("  (none found)\n");
  for (const std::string& name : devices) {
    std::printf("  %s: device numbers [", name.c_str());
    for (int number : getAvailableDeviceNumbers(name)) std::printf(" %d", number);
    std::printf(" ]\n");
  }
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Accelerator> acc = Accelerator::create(status);
  if (acc == nullptr) {
    std::printf("  no accelerator opened: %s\n", statusCodeToString(status).c_str());
    return;
  }
  std::printf("  opened %s, device number 0\n", acc->getDeviceName().c_str());
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// What the card gives for one input value: quantised to int8 with the
// input's scale (the factor from user to NPU value), one added by the card's
// program, and taken back with the output's scale.
float expectedScore(float value, const Scale& in, const Scale& out) {
  const float q = std::clamp(std::nearbyint(value * in.scale), -128.0f, 127.0f);
  return std::clamp(q + 1.0f, -128.0f, 127.0f) * out.scale;
}

// The softmax of each run of `channels` values, as the host layer of the
// second model takes it over the last dimension.
std::vector<float> softmaxOverChannels(const std::vector<float>& values, size_t channels) {
  std::vector<float> result(values.size());
  for (size_t start = 0; start + channels <= values.size(); start += channels) {
    const float peak = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(start),
                                         values.begin() + static_cast<std::ptrdiff_t>(start + channels));
    double sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += std::exp(static_cast<double>(values[start + c] - peak));
    for (size_t c = 0; c < channels; ++c)
      result[start + c] = static_cast<float>(std::exp(static_cast<double>(values[start + c] - peak)) / sum);
  }
  return result;
}

// Launches the model on Core0 of Cluster0 of the first card, runs one image
// through it and prints what came back beside what the card's program
// (which adds one to every NPU value) must give, and, for the model that
// ends in a host layer, what that softmax over the channels makes of it.
int runInference(const std::string& modelPath, bool hostSoftmax) {
  std::printf("\nInference of %s:\n", modelPath.c_str());
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Accelerator> acc = Accelerator::create(status);
  if (acc == nullptr) {
    std::printf("  no card to run it on: %s\n", statusCodeToString(status).c_str());
    return 0;
  }
  ModelConfig config;
  config.setSingleCoreMode({{Cluster::Cluster0, Core::Core0}});
  std::unique_ptr<Model> model = Model::create(modelPath, config, status);
  if (model == nullptr) {
    std::printf("  model not created: %s\n", statusCodeToString(status).c_str());
    return 1;
  }
  status = model->launch(*acc);
  if (status != StatusCode::OK) {
    std::printf("  model not launched: %s\n", statusCodeToString(status).c_str());
    return 1;
  }
  const std::vector<int64_t> shape = model->getModelInputShape().at(0);
  const Scale in = model->getInputScale().at(0);
  const Scale out = model->getOutputScale().at(0);
  std::printf("  launched on %s, model %d, input %s (user value x %g = NPU value), output %s (NPU value x %g)\n",
              acc->getDeviceName().c_str(), model->getIdentifier(), shapeText(shape).c_str(), in.scale,
              shapeText(model->getModelOutputShape().at(0)).c_str(), out.scale);

  // An image in HWC order, batch 1.
  std::vector<int64_t> batched = shape;
  batched.insert(batched.begin(), 1);
  int64_t count = 1;
  for (const int64_t dim : shape) count *= dim;
  std::vector<float> image(static_cast<size_t>(count));
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.5f;
  std::vector<NDArray<float>> outputs;
  status = model->infer({NDArray<float>(image.data(), batched)}, outputs);
  if (status != StatusCode::OK || outputs.empty()) {
    std::printf("  inference failed: %s\n", statusCodeToString(status).c_str());
    return 1;
  }
  const NDArray<float>& scores = outputs[0];
  std::vector<float> expected(image.size());
  for (size_t i = 0; i < image.size(); ++i) expected[i] = expectedScore(image[i], in, out);
  if (hostSoftmax) expected = softmaxOverChannels(expected, static_cast<size_t>(shape.back()));
  std::printf("  output %s; the card's program adds one to every NPU value%s:\n", shapeText(scores.shape()).c_str(),
              hostSoftmax ? ", then the host takes the softmax over the channels" : "");
  std::printf("  %7s %8s %9s %9s\n", "element", "input", "output", "expected");
  int64_t matching = 0;
  for (int64_t i = 0; i < scores.size() && i < count; ++i) {
    const float want = expected[static_cast<size_t>(i)];
    // The host's exponential may differ from this one in the last bit.
    if (hostSoftmax ? std::fabs(scores[i] - want) <= 1e-6f : scores[i] == want) ++matching;
    if (i < 12) std::printf("  %7lld %8.2f %9.6f %9.6f\n", static_cast<long long>(i), image[static_cast<size_t>(i)],
                            scores[i], want);
  }
  std::printf("  ...\n  %lld of %lld outputs equal the expected values.\n", static_cast<long long>(matching),
              static_cast<long long>(scores.size()));
  status = model->dispose();
  std::printf("  model disposed: %s\n", statusCodeToString(status).c_str());
  return matching == scores.size() && scores.size() == count ? 0 : 1;
}

}  // namespace

// The whole tour; the emulated-card launcher calls it after putting its card
// in place.
int runDemo(int argc, char** argv) {
  std::printf("zkruntime %s (git %s)\n\n", getZkRuntimeVersion().c_str(), getZkRuntimeGitVersion().c_str());

  std::printf("Model configurations:\n");
  ModelConfig config;
  printConfig("default", config);
  config.setSingleCoreMode({{Cluster::Cluster1, Core::Core2}, {Cluster::Cluster0, Core::Core3}});
  printConfig("single-core on two cores", config);
  config.setMultiCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  printConfig("multi-core on both clusters", config);
  config.setGlobal8CoreMode();
  printConfig("global-8", config);

  std::printf("\nStatus codes:\n");
  for (uint32_t code = 0; code <= 74; ++code) {
    if (code == 31) continue;  // unused value
    std::printf("  %2u %s\n", code, statusCodeToString(static_cast<StatusCode>(code)).c_str());
  }

  printDevices();

  // The model file written at build time by the project's own writer, or
  // the one named on the command line.
  const std::string modelPath = argc > 1 ? argv[1] : ZK_DEMO_MODEL_PATH;
  std::printf("\nModel summary of %s:\n", modelPath.c_str());
  const std::string summary = getModelSummary(modelPath);
  if (summary.empty()) {
    std::printf("  (no summary: the file could not be read)\n");
    return 1;
  }
  std::fputs(summary.c_str(), stdout);
  if (runInference(modelPath, false) != 0) return 1;
  // A model run layer by layer: the card's program, then a host layer.
  return argc > 1 ? 0 : runInference(ZK_DEMO_HOST_MODEL_PATH, true);
}

#ifndef ZK_DEMO_CUSTOM_MAIN
int main(int argc, char** argv) { return runDemo(argc, argv); }
#endif
