// Three models share one card, two of them one core, while clients send
// many requests at once and inject faults and hangs at random. Every request
// must end with a status, a fatal failure must only close its own model,
// which its clients launch again, and neither slots nor core claims may be
// left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>

#include "log_capture.h"
#include "scheduler_bench.h"
#include "scoped_env.h"
#include "scheduler_peer.h"

namespace {

using namespace schedtest;
using RT = kpx::RmemType;

constexpr int kClientsPerModel = 3;
constexpr int kRequestsPerClient = 30;
// One request in this many injects a fault before it is sent.
constexpr uint32_t kFaultOdds = 20;

// A launched model and what its clients share: a gate each request holds
// shared and a relaunch exclusively, whether a failure closed its queue,
// and how many requests it left holding their shared slot.
struct Served {
  BenchModel* model = nullptr;
  std::vector<CoreId> candidates;
  // Bundles per request: each adds one on its way from the input to the
  // output.
  int32_t bundles = 1;
  std::shared_mutex gate;
  std::atomic<bool> closed{false};
  std::atomic<int32_t> abandoned{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> failed{0};
  std::atomic<int> relaunches{0};
};

// A client's own buffers, reused for every request.
struct Client {
  Client(Driver& driver, uint32_t seed) : in(driver, kPortSize), out(driver, kPortSize), random(seed) {}
  zktest::HostBuffer in;
  zktest::HostBuffer out;
  std::mt19937 random;
};

class SchedulerStress : public ::testing::Test {
 protected:
  void SetUp() override {
    base = bench.wd.allocate(0x100000);
    for (const CoreId core : {c00, c01, c02}) {
      bench.card().setLatency(core, std::chrono::microseconds(100));
      bench.card().setLatencyJitter(core, std::chrono::microseconds(80), 7);
    }
    // A model that is not relocated on two cores, each with its own
    // placement; each Task takes one of its locked core's two slots. Both
    // placements lie in the one block, and the second slot's copy past
    // them stays below the other models' places.
    kpx::Bundle twoCores = zktest::makeBundle({coreOf(c00), coreOf(c01)});
    twoCores.setInputs({input(kPortSize, {at(c00, base), at(c01, base + 0x10000)})});
    twoCores.setOutputs({output(kPortSize, {at(c00, base + 0x1000), at(c01, base + 0x11000)})});
    twoCores.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, {at(c00, base + 0x2000)})});
    twoCores.setRmemIds({rmemId(RT::DramActivationOffset, kActivationWord)});
    serve(plain, bench.addModel({{twoCores}, {kSingle}, {c00, c01}}), {c00, c01}, 1);
    plain.model->view.programs[0] = {BundleProgram::kSectionImages, {program(c00, 0), program(c01, 0x10000)}, false};

    // A relocated model of two bundles that pass data through a shared
    // block, on a core of its own.
    const uint64_t a = base + 0x80000, b = a + 0x1000, c = a + 0x2000;
    kpx::Bundle second = relocatableBundle(c02, b, c);
    second.setRelocationInfo({zktest::makeRelocation({{b, 0x1000, 1}, {c, 0x1000, 1}})});
    serve(shared, bench.addModel({{relocatableBundle(c02, a, b), second}, {kSingle, kSingle}, {c02}, true}), {c02}, 2);
    shared.model->view.programs[0] = {BundleProgram::kSectionImages, {chunk(c02, a, b)}, false};
    shared.model->view.programs[1] = {BundleProgram::kSectionImages, {chunk(c02, b, c)}, false};

    // A relocated model with three slots on the first model's first core:
    // each model's runs there follow the other's lock and reload.
    const uint64_t in = base + 0xA0000, out = base + 0xB0000;
    ModelSetup third{{relocatableBundle(c00, in, out)}, {kSingle}, {c00}, true, 3};
    serve(crowded, bench.addModel(third), {c00}, 1);
    crowded.model->view.programs[0] = {BundleProgram::kSectionImages, {chunk(c00, in, out)}, false};
    for (Served* served : models) served->model->launch();
  }

  void serve(Served& served, BenchModel& model, std::vector<CoreId> candidates, int32_t bundles) {
    served.model = &model;
    served.candidates = std::move(candidates);
    served.bundles = bundles;
  }
  BinaryChunk chunk(CoreId core, uint64_t in, uint64_t out) {
    return bench.wd.imemProgram(core, addOneProgram("tarsa-rb", in, out, kActivationWord));
  }
  BinaryChunk program(CoreId core, uint64_t at) { return chunk(core, base + at, base + at + 0x1000); }

  // Some fault, somewhere on the card, for whichever run meets it first.
  void injectFault(std::mt19937& random) {
    const CoreId cores[] = {c00, c01, c02};
    const CoreId core = cores[random() % 3];
    switch (random() % 6) {
      case 0: bench.cardDriver().failCall(emu::DriverCall::WriteMemory, 1); break;
      case 1: bench.cardDriver().failCall(emu::DriverCall::ReadMemory, 1); break;
      case 2: bench.cardDriver().failCall(emu::DriverCall::LockCore, 1); break;
      case 3: bench.cardDriver().failCall(emu::DriverCall::PostInfer, 1); break;
      case 4: bench.card().setRunFate(core, 1, emu::CoreFate::Fail); break;
      default: bench.card().setRunFate(core, 1, emu::CoreFate::Hang); break;
    }
  }

  // One request: its bundles one after the other, each waited for.
  void request(Served& served, Client& client, uint64_t id) {
    const std::vector<uint8_t> bytes = zktest::pattern(kPortSize, static_cast<uint8_t>(client.random()));
    client.in.fill(bytes);
    std::shared_lock<std::shared_mutex> gate(served.gate);
    auto outStatus = std::make_shared<BufferStatus>();
    for (int32_t bundle = 0; bundle < served.bundles; ++bundle) {
      const bool first = bundle == 0, last = bundle == served.bundles - 1;
      Task task;
      task.requestId = id;
      task.bundleIndex = bundle;
      task.lastBundleIndex = served.bundles - 1;
      task.coreMode = kSingle;
      task.candidateCores = served.candidates;
      task.dmaSync = std::make_shared<DmaSyncManager>();
      if (first) {
        auto done = std::make_shared<BufferStatus>();
        done->state = BufferStatus::kDone;
        task.inputBuffers = {{{{reinterpret_cast<int8_t*>(client.in.data()), kPortSize}, done}}};
      }
      if (last) task.outputBuffers = {{{{reinterpret_cast<int8_t*>(client.out.data()), kPortSize}, outStatus}}};
      Submitted submitted = served.model->submit(std::move(task));
      if (!submitted.queued) {
        // A bundle after the first leaves the request's slot with the
        // scheduler until the model goes.
        if (!first) ++served.abandoned;
        served.closed = true;
        return;
      }
      if (!completion(submitted.done)) {
        if (last) {
          EXPECT_EQ(outStatus->wait(), BufferStatus::kFailed);
        }
        ++served.failed;
        served.closed = true;
        return;
      }
    }
    EXPECT_EQ(outStatus->state, BufferStatus::kDone);
    EXPECT_EQ(std::vector<uint8_t>(client.out.data(), client.out.data() + kPortSize),
              plus(bytes, static_cast<uint8_t>(served.bundles)));
    ++served.succeeded;
  }

  // Once no request is in flight: every slot is back but those of abandoned
  // requests, and a failed model is launched again.
  void relaunchIfClosed(Served& served) {
    if (!served.closed) return;
    std::unique_lock<std::shared_mutex> gate(served.gate);
    if (!served.closed) return;
    const int32_t slots = NPUTaskSchedulerTestPeer::slotCount(served.model->scheduler());
    EXPECT_TRUE(freeSlotsAre(served.model->slots(), slots - served.abandoned.load()));
    EXPECT_EQ(served.model->dispose(), StatusCode::OK);
    served.model->launch();
    served.closed = false;
    served.abandoned = 0;
    ++served.relaunches;
  }

  zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "100"};
  zktest::LogCapture log;
  HangGuard guard{std::chrono::seconds(120)};
  SchedulerBench bench;
  uint64_t base = 0;
  Served plain, shared, crowded;
  const std::vector<Served*> models{&plain, &shared, &crowded};
};

TEST_F(SchedulerStress, EveryRequestEndsWithAStatusAndNoSlotOrClaimIsLeftBehind) {
  std::atomic<uint64_t> ids{1};
  std::vector<std::thread> clients;
  for (size_t m = 0; m < models.size(); ++m) {
    for (int k = 0; k < kClientsPerModel; ++k) {
      clients.emplace_back([this, &ids, served = models[m], seed = static_cast<uint32_t>(m * 10 + k)] {
        Client client(bench.driver(), seed);
        for (int r = 0; r < kRequestsPerClient; ++r) {
          if (client.random() % kFaultOdds == 0) injectFault(client.random);
          request(*served, client, ids++);
          relaunchIfClosed(*served);
        }
      });
    }
  }
  for (std::thread& client : clients) client.join();

  int relaunches = 0;
  for (Served* served : models) {
    EXPECT_GT(served->succeeded.load(), 0);
    relaunches += served->relaunches;
    const int32_t slots = NPUTaskSchedulerTestPeer::slotCount(served->model->scheduler());
    EXPECT_TRUE(freeSlotsAre(served->model->slots(), slots - served->abandoned.load()));
    EXPECT_EQ(served->model->dispose(), StatusCode::OK);
  }
  EXPECT_GT(relaunches, 0) << "no fault reached a run";
  for (const CoreId& core : bench.card().cores()) {
    EXPECT_FALSE(bench.card().isClaimed(core));
    // A run left hanging by the last injection stops.
    bench.card().resetCore(core);
  }
}

}  // namespace
