#pragma once

// The relocatable add-one model (add_one_model.h) of one variant, launched
// on an emulated card whose interpreter runs its programs on every core.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "add_one_model.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "model/model_impl.h"
#include "model/npu_data/npu_data_impl.h"
#include "model_on_card.h"
#include "model_test_support.h"

namespace npudatatest {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

inline constexpr uint64_t kInput = zktest::kAddOneInput;
inline constexpr uint64_t kOutput = zktest::kAddOneOutput;
inline constexpr uint64_t kProgram = zktest::kAddOneProgram;
inline constexpr uint64_t kIoBlockSize = zktest::kAddOneIoBlockSize;
inline constexpr uint64_t kProgramBlockSize = zktest::kAddOneProgramBlockSize;
// One item: [2, 4, 64] int8, one NPU byte per value.
inline constexpr kpx::Shape3 kShape{2, 4, 64};
inline constexpr uint32_t kNpuBytes = 2 * 4 * 64;
// The user's value is four times the NPU's on the way in, the NPU's half
// the user's on the way out.
inline constexpr float kInputScale = 4.0f;
inline constexpr float kOutputScale = 0.5f;

inline uint64_t imemOf(const Hardware& hardware, CoreId core) { return zktest::imemOf(hardware.name, core); }
using zktest::addSites;

// Writes model files of the add-one model into a scratch directory.
class AddOneModels {
 public:
  // The model, compiled for one core, on the cores of the configuration
  // (core 0 of cluster 0 when it names none); a relocatable model is
  // copied for each of them.
  std::unique_ptr<ModelImpl> create(const Hardware& hardware, ModelConfig config = {}) {
    const kpx::Model file =
        zktest::addOneModel(hardware.name, hardware.version, {{kShape, kInputScale, kOutputScale}}, files_.directory());
    EXPECT_FALSE(file.getBundles().empty()) << "the add-one model's payloads were not written";
    const std::string path = files_.write(file);
    if (config.getCoreIds().empty()) config = singleConfig({c00});
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

 private:
  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files_;
};

// An item of user values in HWC order that the scales carry exactly: the
// NPU value of element e is (e * 7 + seed) % 41 - 20.
inline std::vector<float> itemValues(int seed) {
  std::vector<float> values(kNpuBytes);
  for (size_t e = 0; e < values.size(); ++e)
    values[e] = kInputScale * static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(seed)) % 41) - 20);
  return values;
}

// What the model gives for an item, whichever the NPU layout: each NPU
// value plus one, at the output scale.
inline std::vector<float> expectedOf(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (size_t e = 0; e < values.size(); ++e) out[e] = (values[e] / kInputScale + 1.0f) * kOutputScale;
  return out;
}

// The host copy of float data on the host.
inline std::vector<float> hostValues(NPUDataImpl& data) {
  StatusCode status = StatusCode::InternalError;
  const auto* values = static_cast<const float*>(data.rawData(status));
  EXPECT_EQ(status, StatusCode::OK);
  if (values == nullptr) return {};
  return std::vector<float>(values, values + data.dataSize() / sizeof(float));
}

inline void setHostValues(NPUDataImpl& data, const std::vector<float>& values) {
  StatusCode status = StatusCode::InternalError;
  auto* host = static_cast<float*>(data.rawData(status));
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(values.size() * sizeof(float), data.dataSize());
  std::copy(values.begin(), values.end(), host);
}

// A model launched on its own emulated card running the interpreter on
// every core the model runs on (the configuration's; core 0 of cluster 0
// when it names none).
class LaunchedAddOne {
 public:
  explicit LaunchedAddOne(const Hardware& hardware, ModelConfig config = {})
      : acc_(std::make_unique<EmulatedAccelerator>(hardware.name)) {
    if (!model_.adopt(models_.create(hardware, config))) return;
    for (const CoreId& core : model_->description().targetCoreIds())
      acc_->card().attachProgram(core, emu::programs::interpreter());
    model_.launch(*acc_);
  }

  ModelImpl& model() { return *model_; }
  bool ready() { return model_.ready(); }
  EmulatedAccelerator& acc() { return *acc_; }
  // Destroys the accelerator and checks that the card holds nothing.
  void destroyAccelerator() { acc_.reset(); }

 private:
  AddOneModels models_;
  std::unique_ptr<EmulatedAccelerator> acc_;
  ModelOnCard model_;
};

}  // namespace npudatatest
