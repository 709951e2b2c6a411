// Records of NPU-layout buffers kept across a dispose and a new launch.
// The pool that handed them out went with the dispose: their memory is the
// driver's again (freed, or forgotten by the pool), or another holder's. A
// request on them must be refused, whether the dispose came long before it
// or races it from another thread, and must never run on that memory.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/programs.h"
#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "model_on_card.h"
#include "model_core_peer.h"
#include "reposition/npu_buffer_size.h"

namespace infertest::relaunch {
namespace {

using Lists = std::vector<std::vector<Buffer>>;

const char* const kNotThePools = " is not one the model's pool has handed out.";

class RelaunchedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    acc_ = std::make_unique<zktest::EmulatedAccelerator>("tarsa-rb");
    ASSERT_TRUE(model_.adopt(createInferModel(files_, {})));
    model_.launch(*acc_);
    ASSERT_TRUE(model_.ready());
    // A fixed-address model comes back to the same device memory, where
    // the card keeps running the program.
    const kpx::Bundle& bundle = Peer::placedBundles(*model_)[0];
    const NPUOpDesc& desc = model_->description().npuOpDescs()[0];
    int64_t elements = 0;
    ASSERT_TRUE(npuElementCount(desc.inputs[0], 1, 1, 1, elements));
    acc_->card().attachProgram(c00, emu::programs::addOne(bundle.getInputs()[0].targets.at(0).address,
                                                          bundle.getOutputs()[0].targets.at(0).address,
                                                          static_cast<uint64_t>(elements)));
  }

  void relaunch() {
    ASSERT_EQ(model_->dispose(), StatusCode::OK);
    ASSERT_EQ(model_->launch(acc_->acc()), StatusCode::OK);
  }

  zktest::ModelFiles files_;
  std::unique_ptr<zktest::EmulatedAccelerator> acc_;
  ModelOnCard model_;
};

// Every road that takes the caller's buffers refuses the records of the
// earlier launch, names the first one, and runs nothing on the card; the
// new launch's own buffers run.
TEST_F(RelaunchedModel, RecordsFromBeforeADisposeAndRelaunchAreRefused) {
  Lists staleIn = model_->acquireInputBuffers(0, 1, {});
  Lists staleOut = model_->acquireOutputBuffers(0, 1, {});
  std::vector<Buffer> staleSingle = model_->acquireOutputBuffer(0, {});
  ASSERT_EQ(staleIn.size(), 1u);
  ASSERT_EQ(staleSingle.size(), 1u);
  // They are the pool's while the launch lasts.
  ASSERT_EQ(model_->inferBuffer(staleIn, staleOut, {}, 0), StatusCode::OK);
  // Not given back: the dispose forgets them.
  relaunch();
  Lists freshIn = model_->acquireInputBuffers(0, 1, {});
  Lists freshOut = model_->acquireOutputBuffers(0, 1, {});

  emu::Journal& journal = acc_->card().journal();
  journal.clear();
  const std::string input = std::string("The buffer of input 0 for batch item 0") + kNotThePools;
  const std::string output = std::string("The buffer of output 0 for batch item 0") + kNotThePools;
  const struct {
    const char* name;
    std::function<StatusCode()> call;
    std::string line;
  } rows[] = {
      {"stale inputs", [&] { return model_->inferBuffer(staleIn, freshOut, {}, 0); }, input},
      {"stale outputs", [&] { return model_->inferBuffer(freshIn, staleOut, {}, 0); }, output},
      {"stale inputs to float",
       [&] {
         std::vector<std::vector<float>> values;
         return model_->inferBufferToFloat(staleIn, values, {}, 0);
       },
       input},
      {"stale outputs of a speed run", [&] { return model_->runNPUModelTest(0, staleSingle); }, output},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    zktest::LogCapture logs;
    EXPECT_EQ(row.call(), StatusCode::MemoryPool_BufNotFound);
    EXPECT_TRUE(logs.contains(err, row.line)) << ::testing::PrintToString(logs.messages(err));
  }
  emu::EventFilter starts;
  starts.kind = emu::EventKind::Start;
  EXPECT_EQ(journal.count(starts), 0u) << "a refused request ran on the card";

  EXPECT_EQ(model_->inferBuffer(freshIn, freshOut, {}, 0), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffers(freshIn), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffers(freshOut), StatusCode::OK);
  // The pool forgot the stale buffers without freeing them; nothing else
  // gives them back to the driver.
  for (const Lists* lists : {&staleIn, &staleOut})
    for (const std::vector<Buffer>& list : *lists)
      for (const Buffer& buffer : list) EXPECT_EQ(acc_->acc().freeHostMemory(buffer.data), StatusCode::OK);
  EXPECT_EQ(acc_->acc().freeHostMemory(staleSingle[0].data), StatusCode::OK);
}

// Threads run requests on the records of the current launch while another
// gives those records back, disposes (which frees their memory), launches
// again and publishes new ones. A request runs on a buffer its pool still
// holds, or finds the model not launched, or is refused, or fails because
// a dispose began while its Task still waited for the core (the scheduler
// starts no lock from then on); none may touch freed memory
// (AddressSanitizer) or race the dispose (ThreadSanitizer), and none may
// fail on the card: every run the card started ends done.
TEST_F(RelaunchedModel, RequestsRacingDisposeAndRelaunchRunOnTheirPoolOrAreRefused) {
  struct Records {
    Lists in, out;
  };
  const auto acquire = [this] {
    return std::make_shared<const Records>(
        Records{model_->acquireInputBuffers(0, 1, {}), model_->acquireOutputBuffers(0, 1, {})});
  };
  std::mutex mutex;
  std::shared_ptr<const Records> current = acquire();
  std::atomic<bool> done{false};
  constexpr int kThreads = 3;
  constexpr int kCycles = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        std::shared_ptr<const Records> records;
        {
          std::lock_guard lock(mutex);
          records = current;
        }
        Lists outputs = records->out;
        const StatusCode status = model_->inferBuffer(records->in, outputs, {}, 0);
        EXPECT_TRUE(status == StatusCode::OK || status == StatusCode::Model_NotLaunched ||
                    status == StatusCode::MemoryPool_BufNotFound || status == StatusCode::Model_NotAlive)
            << statusCodeToString(status);
      }
    });
  }
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::shared_ptr<const Records> old;
    {
      std::lock_guard lock(mutex);
      old = current;
    }
    // Given back, the buffers are freed by the dispose, while the other
    // threads still hold their records.
    Lists in = old->in, out = old->out;
    EXPECT_EQ(model_->releaseBuffers(in), StatusCode::OK);
    EXPECT_EQ(model_->releaseBuffers(out), StatusCode::OK);
    relaunch();
    std::shared_ptr<const Records> fresh = acquire();
    std::lock_guard lock(mutex);
    current = fresh;
  }
  done.store(true);
  for (std::thread& thread : threads) thread.join();
  emu::EventFilter completions;
  completions.kind = emu::EventKind::Complete;
  for (const emu::Event& run : acc_->card().journal().select(completions))
    EXPECT_EQ(run.size, 1u) << "run " << run.value << " failed on the card";

  // The last launch's records run.
  Lists in = current->in, out = current->out;
  EXPECT_EQ(model_->inferBuffer(in, out, {}, 0), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffers(in), StatusCode::OK);
  EXPECT_EQ(model_->releaseBuffers(out), StatusCode::OK);
}

}  // namespace
}  // namespace infertest::relaunch
