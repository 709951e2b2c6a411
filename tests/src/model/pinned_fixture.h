#pragma once

// Models whose card program reads its input and writes its output in place,
// as inference on pinned memory needs (zktest::inPlaceModel), and the
// accelerator and launched model the pinned-memory tests run them on.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "add_one_model.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "model/model_impl.h"
#include "model_on_card.h"
#include "model_test_support.h"
#include "scoped_env.h"

namespace pinnedtest {

using namespace quenlark;
using namespace modeltest;
using zktest::EmulatedAccelerator;
using zktest::Hardware;

// What a model is made of: its one input's and output's NPU data types and
// layout, and the item's shape.
using PinnedModelSpec = zktest::InPlaceModelSpec;

// The bytes of the item in the user's shape.
inline uint64_t bytesOf(const PinnedModelSpec& spec, kpx::DataType type) { return zktest::inPlaceBytes(spec, type); }

class PinnedModels {
 public:
  // The model for Core0 of the hardware.
  std::unique_ptr<ModelImpl> create(const Hardware& hardware, const PinnedModelSpec& spec = {}) {
    const std::string path = write(hardware, spec);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, singleConfig({c00}), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return model;
  }

  std::string write(const Hardware& hardware, const PinnedModelSpec& spec = {}) {
    const kpx::Model model = zktest::inPlaceModel(hardware.name, hardware.version, spec, files_.directory());
    EXPECT_FALSE(model.getBundles().empty()) << "a payload of the pinned model could not be written";
    return files_.write(model);
  }

 private:
  zktest::ScopedEnv noGlobalCore_{"ZKRUNTIME_DEV_GLOBAL_CORE_SCHEDULING", std::nullopt};
  zktest::ModelFiles files_;
};

// Input bytes that differ from their neighbours; as floats, ordinary
// numbers both as they are and with one added to every byte.
inline std::vector<uint8_t> inputBytes(size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i % 4 == 3) ? 0x3e : (i * 7 + seed) % 200);
  return bytes;
}

// What the program makes of the input: one added to every byte, repeated
// over the output.
inline std::vector<uint8_t> expectedBytes(const std::vector<uint8_t>& input, size_t outputBytes) {
  std::vector<uint8_t> out(outputBytes);
  for (size_t i = 0; i < outputBytes; ++i) out[i] = static_cast<uint8_t>(input[i % input.size()] + 1);
  return out;
}

template <typename T>
std::vector<uint8_t> bytesIn(const PinnedMemory<T>& memory) {
  const auto* data = reinterpret_cast<const uint8_t*>(memory.data());
  return data == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(data, data + memory.size());
}

template <typename T>
void fill(const PinnedMemory<T>& memory, const std::vector<uint8_t>& bytes) {
  ASSERT_EQ(memory.size(), bytes.size());
  std::memcpy(memory.data(), bytes.data(), bytes.size());
}

// A pinned-compatible model launched on its own emulated card, whose core
// runs the interpreter.
class LaunchedPinned {
 public:
  // On a card of the hardware's own device name, or of `device`.
  explicit LaunchedPinned(const Hardware& hardware, const PinnedModelSpec& spec = {}, const std::string& device = {})
      : acc_(std::make_unique<EmulatedAccelerator>(device.empty() ? std::string(hardware.name) : device)) {
    if (!model_.adopt(models_.create(hardware, spec))) return;
    acc_->card().attachProgram(c00, emu::programs::interpreter());
    model_.launch(*acc_);
  }

  ModelImpl& model() { return *model_; }
  const PinnedRequests& pinned() { return model_->pinnedRequests(); }
  bool ready() { return model_.ready(); }
  EmulatedAccelerator& acc() { return *acc_; }
  // Destroys the accelerator, which checks that the card holds nothing.
  void destroyAccelerator() { acc_.reset(); }

  template <typename T>
  PinnedMemory<T> allocate(const std::vector<int64_t>& shape) {
    StatusCode status = StatusCode::InternalError;
    PinnedMemory<T> memory = acc_->acc().allocatePinnedMemory<T>(shape, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    return memory;
  }

 private:
  PinnedModels models_;
  std::unique_ptr<EmulatedAccelerator> acc_;
  ModelOnCard model_;
};

}  // namespace pinnedtest
