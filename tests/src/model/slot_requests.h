#pragma once

// What the activation-slot tests share: a model launched on an emulated
// card of its own, the two roads of a request on host arrays (the layer,
// and raw buffers in the NPU's layout), the faults the card recorded, and
// requests of several threads at once, each result held against the lone
// request's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "emu/programs.h"
#include "emulated_card.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace slottest {

using namespace quenlark;

// What a request gives: its status, and the values of its only output in
// the user's layout.
struct Outcome {
  StatusCode status = StatusCode::InternalError;
  std::vector<float> values;
};

// The faults the card recorded, one line each; taken, so that the next run
// is read on its own.
inline std::string takeFaults(zktest::EmulatedAccelerator& acc) {
  std::string lines;
  for (const emu::AccessFault& fault : acc.takeFaults())
    lines += fmt::format("\n  {} 0x{:x}+0x{:x}: {}", fault.write ? "write" : "read", fault.address, fault.size,
                         fault.reason);
  return lines;
}

// A model launched on an emulated card of its own, whose every core runs
// `program` (one move at a time, with a pause after each, when `stepping`
// is given); disposed at the end.
class LaunchedModel {
 public:
  explicit LaunchedModel(const zktest::Hardware& hardware) : hardware_(hardware), acc_(hardware.name) {}
  ~LaunchedModel() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  LaunchedModel(const LaunchedModel&) = delete;
  LaunchedModel& operator=(const LaunchedModel&) = delete;

  void launch(const std::string& path, const ModelConfig& config, const emu::Program& program,
              std::optional<std::chrono::microseconds> stepping = std::nullopt) {
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (!model_) return;
    for (const CoreId& core : zktest::coresOf(hardware_)) acc_.card().attachProgram(core, program);
    if (stepping) acc_.card().setStepping(*stepping);
    status = model_->launch(acc_.acc());
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  }

  bool ready() const { return model_ != nullptr && ModelCoreTestPeer::launched(*model_); }
  ModelImpl& model() { return *model_; }
  const ModelImpl& model() const { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  zktest::ModelFiles& files() { return files_; }

 private:
  zktest::Hardware hardware_;
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::unique_ptr<ModelImpl> model_;
};

// A request through the layer: the values (HWC, item after item) in an
// array of `dims`.
inline Outcome throughLayer(ModelImpl& model, std::vector<float> values, const std::vector<int64_t>& dims) {
  const std::vector<NDArray<float>> inputs{NDArray<float>(values.data(), dims)};
  std::vector<NDArray<float>> outputs;
  Outcome outcome;
  outcome.status = model.infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {});
  if (outcome.status == StatusCode::OK && outputs.size() == 1)
    outcome.values.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
  return outcome;
}

// The same through raw buffers of the variant: repositioned, run, and read
// back as floats.
inline Outcome throughBuffers(ModelImpl& model, int32_t variant, std::vector<float> values,
                              const std::vector<int64_t>& dims) {
  std::vector<std::vector<Buffer>> inputs =
      model.acquireInputBuffers(variant, static_cast<int32_t>(dims.front()), {});
  Outcome outcome;
  outcome.status = model.repositionInputs(variant, {values.data()}, inputs, {});
  std::vector<std::vector<float>> outputs;
  if (outcome.status == StatusCode::OK) outcome.status = model.inferBufferToFloat(inputs, outputs, {dims}, 0);
  if (outcome.status == StatusCode::OK && outputs.size() == 1) outcome.values = outputs[0];
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  return outcome;
}

// Runs `request(t, r)` for r below `requests` on each of `threads` threads at
// once: every outcome (a status and values, as Outcome) is OK and holds
// `lone(t, r)`. `name(t, r)` says which request missed first.
template <typename Request, typename Lone, typename Name>
void expectLoneValuesBeside(int threads, int requests, Request request, Lone lone, Name name) {
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::mutex firstMutex;
  std::string first;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < requests; ++r) {
        const auto outcome = request(t, r);
        std::string what;
        if (outcome.status != StatusCode::OK) {
          ++failed;
          what = statusCodeToString(outcome.status);
        } else if (outcome.values != lone(t, r)) {
          ++wrong;
          what = "not the lone request's values";
        }
        if (what.empty()) continue;
        std::lock_guard<std::mutex> lock(firstMutex);
        if (first.empty()) first = fmt::format("thread {}, {}: {}", t, name(t, r), what);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failed.load(), 0) << first;
  EXPECT_EQ(wrong.load(), 0) << "of " << threads * requests << " requests; first: " << first;
}

// Another user of the card while it lives: claims each of the cores in
// turn for a few milliseconds, waiting for it as its lock would while the
// model runs there, and lets it go for as long again.
class AnotherUser {
 public:
  AnotherUser(emu::CardModel& card, std::vector<CoreId> cores) : card_(card), cores_(std::move(cores)) {
    thread_ = std::thread([this] {
      for (size_t turn = 0; !stopped(std::chrono::milliseconds(0)); ++turn) {
        const CoreId core = cores_[turn % cores_.size()];
        const uint64_t owner = card_.newOwner();
        const bool held = card_.claimFirst({{core}}, owner).has_value();
        const bool stop = stopped(std::chrono::milliseconds(3));
        if (held) card_.releaseFor(core, owner);
        if (stop || stopped(std::chrono::milliseconds(3))) break;
      }
    });
  }
  ~AnotherUser() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  AnotherUser(const AnotherUser&) = delete;
  AnotherUser& operator=(const AnotherUser&) = delete;

 private:
  // Waits for the time given, or until told to stop; whether it was.
  bool stopped(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return stop_; });
    return stop_;
  }

  emu::CardModel& card_;
  const std::vector<CoreId> cores_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace slottest
