// Batched requests on a relocatable model whose two variants read their
// input from one block, so that its bundles share an activation block and
// a request's Tasks meet in its slots: every batch item of every request
// runs in a slot of its own, whatever the batch, the cores and the number
// of threads. Each request runs alone first, then on several threads at
// once, on the layer's road and on the raw-buffer road; every result that
// comes back OK equals the lone request's, which equals what the card
// program (one added to every NPU byte) makes of the input, and the card
// records no access outside the memory it handed out.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "add_one_model.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "graph/activation_manager.h"
#include "model/model_impl.h"
#include "model_test_support.h"

namespace slotitems {
namespace {

using namespace quenlark;
using namespace modeltest;
using zktest::Hardware;

// Variant 0 and variant 1 read the same input block; the input's shape
// picks the variant.
constexpr kpx::Shape3 kShapes[2] = {{2, 4, 64}, {2, 2, 64}};
constexpr float kInputScale = 4.0f;
constexpr float kOutputScale = 0.5f;
constexpr int kThreads = 4;
constexpr int kRequestsPerThread = 16;

struct Request {
  int variant = 0;
  int seed = 0;
  int64_t batch = 1;
  bool buffers = false;  // the raw-buffer road, else the layer's
  bool operator<(const Request& other) const {
    return std::tie(variant, seed, batch, buffers) < std::tie(other.variant, other.seed, other.batch, other.buffers);
  }
};

size_t itemSize(int variant) {
  const kpx::Shape3& s = kShapes[variant];
  return size_t{s[0]} * s[1] * s[2];
}

std::vector<int64_t> dimsOf(const Request& request) {
  const kpx::Shape3& s = kShapes[request.variant];
  return {request.batch, s[0], s[1], s[2]};
}

// User values the scales carry exactly, different for each seed and item.
std::vector<float> valuesOf(const Request& request) {
  std::vector<float> values;
  for (int64_t item = 0; item < request.batch; ++item)
    for (size_t e = 0; e < itemSize(request.variant); ++e)
      values.push_back(kInputScale *
                       static_cast<float>(static_cast<int>((e * 7 + static_cast<size_t>(request.seed * 5 + item)) % 41) - 20));
  return values;
}

std::vector<float> expectedOf(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (size_t e = 0; e < values.size(); ++e) out[e] = (values[e] / kInputScale + 1.0f) * kOutputScale;
  return out;
}

struct Outcome {
  StatusCode status = StatusCode::InternalError;
  std::vector<float> values;
};

// The model with two activation slots, launched on its own emulated card
// whose cores run its programs.
class SharedBlockModel {
 public:
  SharedBlockModel(const Hardware& hardware, const std::vector<CoreId>& cores) : acc_(hardware.name) {
    const std::vector<zktest::AddOneVariant> variants{{kShapes[0], kInputScale, kOutputScale, true, false},
                                                      {kShapes[1], kInputScale, kOutputScale, true, true}};
    const kpx::Model file = zktest::addOneModel(hardware.name, hardware.version, variants, files_.directory());
    EXPECT_FALSE(file.getBundles().empty()) << "the add-one model's payloads were not written";
    StatusCode status = StatusCode::InternalError;
    model_ = ModelImpl::create(files_.write(file), withSlots(singleConfig(cores), 2), status);
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
    if (!model_) return;
    for (const CoreId& core : zktest::coresOf(hardware)) acc_.card().attachProgram(core, emu::programs::interpreter());
    status = model_->launch(acc_.acc());
    EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  }
  ~SharedBlockModel() {
    if (model_) {
      EXPECT_EQ(model_->dispose(), StatusCode::OK);
    }
  }
  SharedBlockModel(const SharedBlockModel&) = delete;
  SharedBlockModel& operator=(const SharedBlockModel&) = delete;

  bool ready() const { return model_ != nullptr && Peer::launched(*model_); }
  ModelImpl& model() { return *model_; }
  zktest::EmulatedAccelerator& acc() { return acc_; }

  Outcome run(const Request& request) { return request.buffers ? throughBuffers(request) : throughLayer(request); }

 private:
  Outcome throughLayer(const Request& request) {
    std::vector<float> data = valuesOf(request);
    const std::vector<NDArray<float>> inputs{NDArray<float>(data.data(), dimsOf(request))};
    std::vector<NDArray<float>> outputs;
    Outcome outcome;
    outcome.status = model_->infer<float, float>(inputs, outputs, MemoryFormat::HWC, 0, {});
    if (outcome.status == StatusCode::OK && outputs.size() == 1)
      outcome.values.assign(outputs[0].data(), outputs[0].data() + outputs[0].size());
    return outcome;
  }

  Outcome throughBuffers(const Request& request) {
    std::vector<float> data = valuesOf(request);
    std::vector<std::vector<Buffer>> inputs =
        model_->acquireInputBuffers(request.variant, static_cast<int32_t>(request.batch), {});
    Outcome outcome;
    outcome.status = model_->repositionInputs(request.variant, {data.data()}, inputs, {});
    std::vector<std::vector<float>> outputs;
    if (outcome.status == StatusCode::OK)
      outcome.status = model_->inferBufferToFloat(inputs, outputs, {dimsOf(request)}, 0);
    if (outcome.status == StatusCode::OK && outputs.size() == 1) outcome.values = outputs[0];
    EXPECT_EQ(model_->releaseBuffers(inputs), StatusCode::OK);
    return outcome;
  }

  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_;
  std::unique_ptr<ModelImpl> model_;
};

// Thread t's requests: both variants, both roads, batches of two to four.
std::vector<Request> planFor(int thread) {
  std::vector<Request> plan;
  for (int r = 0; r < kRequestsPerThread; ++r) {
    const int k = r + thread;
    plan.push_back({k % 2, k % 7, 2 + k % 3, (k / 2) % 2 == 1});
  }
  return plan;
}

std::string faultsOf(zktest::EmulatedAccelerator& acc) {
  std::string lines;
  for (const emu::AccessFault& fault : acc.takeFaults())
    lines += fmt::format("\n  {} 0x{:x}+0x{:x}: {}", fault.write ? "write" : "read", fault.address, fault.size,
                         fault.reason);
  return lines;
}

struct Case {
  const char* name;
  Hardware hardware;
  std::vector<CoreId> cores;
};

TEST(SlotItems, EachItemOfABatchRunsInASlotOfItsOwn) {
  const Case cases[] = {
      {"tarsa-rb, one core", zktest::kTarsaRB, {c00}},
      {"tarsa-rb, four cores", zktest::kTarsaRB, {c00, c01, c10, c11}},
      {"bellmir-ra", zktest::kBellmirRA, {c00}},
      {"bellmir-rb", zktest::kBellmirRB, {c00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedBlockModel subject(c.hardware, c.cores);
    ASSERT_TRUE(subject.ready());
    const ActivationManager& activations = Peer::activationManager(subject.model());
    ASSERT_TRUE(activations.isSharedActivation());
    ASSERT_EQ(activations.getSlotCount(), 2);

    // Alone, one request at a time: a batch's items already run beside
    // each other.
    std::map<Request, std::vector<float>> lone;
    for (int t = 0; t < kThreads; ++t) {
      for (const Request& request : planFor(t)) {
        if (lone.count(request) != 0) continue;
        SCOPED_TRACE(fmt::format("alone: variant {}, seed {}, batch {}, {}", request.variant, request.seed,
                                 request.batch, request.buffers ? "buffers" : "layer"));
        const Outcome outcome = subject.run(request);
        ASSERT_EQ(outcome.status, StatusCode::OK) << statusCodeToString(outcome.status);
        ASSERT_EQ(outcome.values, expectedOf(valuesOf(request)));
        lone[request] = outcome.values;
      }
    }
    EXPECT_EQ(faultsOf(subject.acc()), "") << "faults of the lone requests";

    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::mutex firstMutex;
    std::string first;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (const Request& request : planFor(t)) {
          const Outcome outcome = subject.run(request);
          std::string what;
          if (outcome.status != StatusCode::OK) {
            ++failed;
            what = statusCodeToString(outcome.status);
          } else if (outcome.values != lone.at(request)) {
            ++wrong;
            what = "not the lone request's values";
          }
          if (what.empty()) continue;
          std::lock_guard<std::mutex> lock(firstMutex);
          if (first.empty())
            first = fmt::format("thread {}, variant {}, seed {}, batch {}, {}: {}", t, request.variant, request.seed,
                                request.batch, request.buffers ? "buffers" : "layer", what);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0) << first;
    EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kRequestsPerThread << " requests; first: " << first;
    EXPECT_EQ(faultsOf(subject.acc()), "") << "faults of the concurrent requests";
  }
}

}  // namespace
}  // namespace slotitems
