#pragma once

// What the asynchronous inference tests on the emulated card share: a model
// of infer_fixture.h created with the asynchronous pipeline enabled and
// launched on a card of its own, whose cores run the fixture's program (each
// NPU byte k of an item becomes byte k + 1 + k % 5) and can be held at the
// start of their runs; and one request of a user type run asynchronously,
// collected, and compared with the same request run synchronously.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "card_program.h"
#include "emulated_card.h"
#include "infer_fixture.h"
#include "model/model_impl.h"
#include "model_core_peer.h"
#include "quenlark/future.h"
#include "quenlark/model.h"
#include "reposition/npu_buffer_size.h"

namespace infertest {

// Runs the body on a thread of its own and gives up on the whole program
// when it has not finished in time: a hang must fail the run, not stall it.
template <typename Body>
void guardedFor(int seconds, Body body) {
  std::packaged_task<void()> task(body);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    std::fprintf(stderr, "hang guard: the test did not finish within %d s\n", seconds);
    std::abort();
  }
  thread.join();
  done.get();
}

// Polls until the condition holds; false when it has not within 20 s.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Closed while held: a core that starts a run waits at its start, on the
// scheduler's worker thread, until the gate opens.
class RunGate {
 public:
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [this] { return !held_; });
    --waiting_;
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool held_ = false;
  int waiting_ = 0;
};

// The card program of infer_card_test.cpp, behind a gate: each core reads
// the input of every item placed on it, changes it and writes the output.
class GatedCardPrograms {
 public:
  GatedCardPrograms(emu::CardModel& card, const ModelImpl& model, const std::vector<CoreId>& cores)
      : model_(model) {
    for (const CoreId& core : cores)
      card.attachProgram(core, [this](emu::ProgramContext& context) { return run(context); });
  }
  RunGate& gate() { return gate_; }

 private:
  bool run(emu::ProgramContext& context) {
    gate_.pass();
    // Read while no launch or dispose changes it: the run belongs to a
    // Task of a launched model.
    return runCardProgram(Peer::indexTables(model_).operation(0), Peer::placedBundles(model_)[0], context);
  }

  const ModelImpl& model_;
  RunGate gate_;
};

struct AsyncCardCase {
  Hardware hardware;
  kpx::CoreMode mode;
  std::vector<CoreId> cores;
  bool relocatable;
};

inline std::string nameOf(const AsyncCardCase& c) {
  std::string name = std::string(c.hardware.name) + (c.mode == kpx::CoreMode::Multi ? "Multi" : "Single") +
                     std::to_string(c.cores.size()) + (c.relocatable ? "Relocatable" : "Fixed");
  for (char& ch : name)
    if (ch == '-') ch = '_';
  return name;
}

inline void PrintTo(const AsyncCardCase& c, std::ostream* out) { *out << nameOf(c); }

// A model with the asynchronous pipeline, launched on a card of its own,
// behind the exported handle.
class AsyncLaunchedModel {
 public:
  explicit AsyncLaunchedModel(const AsyncCardCase& c, const ModelSpec& base = {}, bool asyncPipeline = true)
      : acc_(c.hardware.name) {
    spec_ = base;
    spec_.hardware = c.hardware;
    spec_.mode = c.mode;
    spec_.cores = c.cores;
    spec_.relocatable = c.relocatable;
    const std::string path = files_.write(modelFor(spec_.hardware, {inferBundle(spec_)}, spec_.documents));
    ModelConfig config = configFor(spec_);
    config.setAsyncPipelineEnabled(asyncPipeline);
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<ModelImpl> model = ModelImpl::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (!model) return;
    handle_ = std::make_unique<Model>(std::move(model));
    programs_ = std::make_unique<GatedCardPrograms>(acc_.card(), created(), zktest::coresOf(c.hardware));
    const StatusCode launched = created().launch(acc_.acc());
    EXPECT_EQ(launched, StatusCode::OK) << statusCodeToString(launched);
  }
  ~AsyncLaunchedModel() {
    if (programs_) programs_->gate().open();
    if (handle_) {
      EXPECT_EQ(handle_->dispose(), StatusCode::OK);
    }
  }

  ModelImpl* model() { return handle_ && Peer::launched(created()) ? &created() : nullptr; }
  ModelImpl& created() { return *handle_->getImpl(); }
  Model& handle() { return *handle_; }
  // Destroys the model (the test's other threads must be done with it).
  void destroy() { handle_.reset(); }
  StatusCode relaunch() {
    const StatusCode disposed = created().dispose();
    return disposed != StatusCode::OK ? disposed : created().launch(acc_.acc());
  }
  const ModelSpec& spec() const { return spec_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }
  RunGate& gate() { return programs_->gate(); }
  // Pool buffers handed out and not back yet.
  size_t buffersInUse() const {
    const MemoryPool& pool = Peer::memoryPool(*handle_->getImpl());
    return pool.bufferCount() - pool.freeBufferCount();
  }

 private:
  ModelSpec spec_;
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::unique_ptr<Model> handle_;
  std::unique_ptr<GatedCardPrograms> programs_;
};

// One asynchronous request in flight: the caller's arrays (kept until the
// Future has answered) and the Future.
template <typename R, typename In>
struct InFlight {
  std::vector<std::vector<In>> storage;
  std::vector<NDArray<In>> inputs;
  StatusCode handedOver = StatusCode::InternalError;
  Future<R> future;
};

template <typename R, typename In>
std::unique_ptr<InFlight<R, In>> submit(ModelImpl& model, const Request& request, MemoryFormat format) {
  auto flight = std::make_unique<InFlight<R, In>>();
  for (size_t i = 0; i < request.values.size(); ++i) {
    flight->storage.push_back(as<In>(request.values[i]));
    flight->inputs.emplace_back(flight->storage.back().data(), request.shapes[i]);
  }
  flight->future = model.inferAsync<R, In>(flight->inputs, format, flight->handedOver);
  return flight;
}

template <typename R, typename In>
Outcome collect(InFlight<R, In>& flight) {
  Outcome outcome;
  outcome.status = flight.handedOver;
  if (flight.handedOver != StatusCode::OK) return outcome;
  const std::vector<NDArray<R>> outputs = flight.future.get(outcome.status);
  for (const NDArray<R>& output : outputs) {
    outcome.shapes.push_back(output.shape());
    outcome.values.push_back(asFloat(output.data(), static_cast<size_t>(output.size())));
  }
  return outcome;
}

template <typename R, typename In>
Outcome runAsync(ModelImpl& model, const Request& request, MemoryFormat format) {
  std::unique_ptr<InFlight<R, In>> flight = submit<R, In>(model, request, format);
  return collect(*flight);
}

// The user types' asynchronous forms, as the synchronous runRequest has
// them: float and uint8 give float, int8 gives int8 or (ToFloat) float.
inline Outcome runAsyncRequest(ModelImpl& model, const Request& request, Users users, MemoryFormat format) {
  switch (users) {
    case Users::Float: return runAsync<float, float>(model, request, format);
    case Users::Int8: return runAsync<int8_t, int8_t>(model, request, format);
    case Users::Int8ToFloat: return runAsync<float, int8_t>(model, request, format);
    case Users::Uint8: return runAsync<float, uint8_t>(model, request, format);
  }
  return {};
}

}  // namespace infertest
