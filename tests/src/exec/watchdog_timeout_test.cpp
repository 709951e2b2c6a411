/*
 * Runs watchdogs against the bench's emulated card with a 100 ms time-out and hangs chosen cores
 * to see how far one time-out reaches. In single-core mode four watchdogs run at once, and a hang
 * fails the task of its own core while the rest finish. In global mode one task spans two cores,
 * so a hang on one fails the whole task, yet the other core is still waited for. Both tests take
 * the completion futures and start the log capture before the run, then check status, buffers, log
 * and released claims.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "log_capture.h"
#include "scoped_env.h"
#include "watchdog_bench.h"

namespace {

using namespace wdtest;
using spdlog::level::err;

// Sets the environment variable and also fills the expected message, so the two stay in step.
constexpr uint64_t kTimeoutMs = 100;

std::string timeoutMessage(CoreId core) {
  return fmt::format(
      "[{:x}] Timeout occurred after {} ms. The model may be stuck, or the timeout may be too short. Try increasing "
      "timeout value via environment variable `ZKRUNTIME_NPU_TIMEOUT_MS`.",
      packedCoreId(core), kTimeoutMs);
}

// Four single-core watchdogs of one model, one per core of cluster 0, each
// core adding one to its own input.
class FourCores : public ::testing::Test {
 protected:
  // One bundle lists all four cores as targets, while each watchdog gets a single core. Core i
  // reads its port at inputOf(i) and writes it kOutputOffset further on.
  void SetUp() override {
    base = bench.allocate(0x100000);
    std::vector<kpx::CoreConfig> configs;
    std::vector<kpx::Target> inputs, outputs;
    for (size_t i = 0; i < cores.size(); ++i) {
      configs.push_back(coreOf(cores[i]));
      inputs.push_back(at(cores[i], inputOf(i)));
      outputs.push_back(at(cores[i], inputOf(i) + kOutputOffset));
    }
    kpx::Bundle bundle = zktest::makeBundle(configs);
    bundle.setInputs({input(kPortSize, inputs)});
    bundle.setOutputs({output(kPortSize, outputs)});
    bench.load({bundle}, {kSingle}, {cores.begin(), cores.end()});
    for (size_t i = 0; i < cores.size(); ++i) {
      bench.card().attachProgram(cores[i], emu::programs::addOne(inputOf(i), inputOf(i) + kOutputOffset, kPortSize));
      watchdogs.push_back(bench.watchdog(kSingle, {cores[i]}));
    }
  }
  // Slots are 0x4000 apart: core 2 reads at base + 0x8000.
  uint64_t inputOf(size_t i) const { return base + 0x4000 * i; }

  // Runs one Task on each watchdog, all at once; their results.
  std::array<StatusCode, 4> runAll(std::vector<Task>& tasks) {
    std::array<StatusCode, 4> results{};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cores.size(); ++i) {
      // The index is captured by value because the loop moves on while the threads run. Each
      // thread locks only its own core, keeps that lock until runTask returns, and writes only its
      // own slot of results.
      threads.emplace_back([&, i] {
        const Lock held = bench.lock({cores[i]});
        results[i] = watchdogs[i]->runTask(tasks[i], 0, held.previous, held.id);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return results;
  }
  // Core i gets the pattern seeded with seed + i, so the inputs are set apart by core: tasks(10)
  // uses seeds 10 to 13.
  std::vector<Task> tasks(uint8_t seed) {
    std::vector<Task> list;
    for (size_t i = 0; i < cores.size(); ++i)
      list.push_back(bench.task(0, {{zktest::pattern(kPortSize, static_cast<uint8_t>(seed + i))}}, {{kPortSize}}));
    return list;
  }

  // Members are built in declaration order, so the variable is set before the bench and the
  // watchdogs exist, and it outlives both.
  zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", std::to_string(kTimeoutMs)};
  WatchdogBench bench;
  uint64_t base = 0;
  const std::array<CoreId, 4> cores{c00, c01, c02, c03};
  std::vector<std::unique_ptr<NPUWatchdog>> watchdogs;
};

TEST_F(FourCores, TwoHungCoresFailTheirTasksAndTheOtherCoresKeepServing) {
  bench.card().setFate(c01, emu::CoreFate::Hang);
  bench.card().setFate(c03, emu::CoreFate::Hang);
  std::vector<Task> first = tasks(10);
  std::vector<std::future<bool>> done;
  for (Task& task : first) done.push_back(task.completion.get_future());
  zktest::LogCapture log;
  const auto results = runAll(first);

  for (size_t i = 0; i < cores.size(); ++i) {
    SCOPED_TRACE(i);
    // Indices 1 and 3 are c01 and c03, the cores set to hang above.
    const bool hung = i % 2 == 1;
    EXPECT_EQ(results[i], hung ? StatusCode::Acc_NPUTimeout : StatusCode::OK);
    EXPECT_EQ(done[i].get(), !hung);
    EXPECT_EQ(first[i].outputBuffers[0][0].status->state, hung ? BufferStatus::kFailed : BufferStatus::kDone);
    EXPECT_EQ(log.contains(err, timeoutMessage(cores[i])), hung);
    EXPECT_FALSE(bench.card().isClaimed(cores[i]));
  }
  // The loop above shows that each hung core is named; this count shows that neither is reported
  // twice.
  size_t timeouts = 0;
  for (const std::string& message : log.messages(err))
    timeouts += message.find("Timeout occurred after") != std::string::npos;
  EXPECT_EQ(timeouts, 2u);

  // The hung cores are reset and serve again, beside the others.
  for (const CoreId core : {c01, c03}) {
    bench.card().resetCore(core);
    bench.card().setFate(core, emu::CoreFate::Finish);
  }
  std::vector<Task> second = tasks(20);
  for (const StatusCode result : runAll(second)) EXPECT_EQ(result, StatusCode::OK);
  for (size_t i = 0; i < cores.size(); ++i)
    EXPECT_EQ(bench.bytesOf(second[i].outputBuffers[0][0]),
              plus(zktest::pattern(kPortSize, static_cast<uint8_t>(20 + i)), 1));
}

TEST(WatchdogGlobal, EveryCoreIsWaitedForAndReleasedWhenOneOfThemHangs) {
  zktest::ScopedEnv timeout("ZKRUNTIME_NPU_TIMEOUT_MS", std::to_string(kTimeoutMs));
  WatchdogBench bench;
  const uint64_t base = bench.allocate(0x100000);
  const kpx::CoreMode global = kpx::CoreMode::Global;
  kpx::Bundle bundle = zktest::makeBundle({coreOf(c0g, global), coreOf(c1g, global)});
  bundle.setInputs({input(kPortSize, {at(c0g, base)})});
  bundle.setOutputs({output(kPortSize, {at(c0g, base + kOutputOffset)})});
  bench.load({bundle}, {kGlobal}, {c0g, c1g});
  const auto watchdog = bench.watchdog(kGlobal, {c0g, c1g});
  bench.card().setFate(c0g, emu::CoreFate::Hang);

  Task task = bench.task(0, {{zktest::pattern(kPortSize, 1)}}, {{kPortSize}}, kGlobal);
  std::future<bool> done = task.completion.get_future();
  const std::vector<CoreId> everyCore = bench.card().cores();
  // The lock covers every core of the card, not just the two in the bundle, and all of them must
  // be unclaimed after the time-out.
  const Lock held = bench.lock(everyCore, kGlobal);
  zktest::LogCapture log;
  EXPECT_EQ(watchdog->runTask(task, 0, held.previous, held.id), StatusCode::Acc_NPUTimeout);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(task.outputBuffers[0][0].status->state, BufferStatus::kFailed);
  EXPECT_TRUE(log.contains(err, timeoutMessage(c0g)));
  EXPECT_FALSE(log.contains(err, timeoutMessage(c1g)));
  // c0g hangs, yet the journal must hold exactly one wait on c1g: the time-out does not cut the
  // waiting short.
  emu::EventFilter waits;
  waits.kind = emu::EventKind::Wait;
  waits.core = c1g;
  EXPECT_EQ(bench.journal().count(waits), 1u);
  for (const CoreId& core : everyCore) EXPECT_FALSE(bench.card().isClaimed(core));
  bench.card().resetCore(c0g);
}

}  // namespace
