// Asynchronous inference under load on the emulated card: threads submit
// requests of every user type and collect, poll or drop their Futures while
// another thread disposes and relaunches the model and the cores hang past
// the time-out or fail their runs now and then (after which the scheduler
// refuses the model's Tasks until the next launch). Every Future ends with a
// status, every output that reads OK holds its request's values, and the
// pool and the card hold nothing afterwards (ThreadSanitizer runs this).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infer_async_fixture.h"
#include "scoped_env.h"

namespace infertest {
namespace {

// What each user type's request gives, once.
struct Expected {
  Request request;
  std::vector<float> values;
};

// The statuses every request and every Future may end with, counted.
class Tally {
 public:
  void handOver(StatusCode status) { record(handOvers_, status); }
  void answer(StatusCode status) {
    record(answers_, status);
    if (status == StatusCode::OK) ++okAnswers_;
  }
  void output(bool matches) {
    if (!matches) ++wrongOutputs_;
  }
  int wrongOutputs() const { return wrongOutputs_.load(); }
  bool anyOkAnswer() const { return okAnswers_.load() > 0; }
  std::multiset<StatusCode> handOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handOvers_;
  }
  std::multiset<StatusCode> answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }

 private:
  void record(std::multiset<StatusCode>& into, StatusCode status) {
    std::lock_guard<std::mutex> lock(mutex_);
    into.insert(status);
  }
  std::mutex mutex_;
  std::multiset<StatusCode> handOvers_;
  std::multiset<StatusCode> answers_;
  std::atomic<int> wrongOutputs_{0};
  std::atomic<int> okAnswers_{0};
};

template <typename R, typename In>
void settle(InFlight<R, In>& flight, const Expected& expected, Tally& tally) {
  const Outcome outcome = collect(flight);
  tally.answer(outcome.status);
  if (outcome.status == StatusCode::OK) tally.output(outcome.values.size() == 1 && outcome.values[0] == expected.values);
}

// One submitter's round: a request of the round's type, and one of four
// ways to end it.
template <typename R, typename In>
void oneRound(ModelImpl& model, const Expected& expected, int way, Tally& tally,
           std::vector<std::unique_ptr<InFlight<R, In>>>& kept) {
  std::unique_ptr<InFlight<R, In>> flight = submit<R, In>(model, expected.request, MemoryFormat::HWC);
  tally.handOver(flight->handedOver);
  if (flight->handedOver != StatusCode::OK) return;
  switch (way) {
    case 0:  // collected at once
      settle(*flight, expected, tally);
      break;
    case 1:  // polled, then collected
      static_cast<void>(flight->future.waitFor(1));
      static_cast<void>(flight->future.waitFor(0));
      settle(*flight, expected, tally);
      break;
    case 2:  // dropped: the Future's destructor waits for the job
      flight.reset();
      break;
    default:  // collected a few rounds later
      kept.push_back(std::move(flight));
      if (kept.size() >= 3) {
        for (auto& k : kept) settle(*k, expected, tally);
        kept.clear();
      }
      break;
  }
}

TEST(AsyncStress, SubmittersMeetDisposesRelaunchesAndFaultyCores) {
  const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "30"};
  AsyncLaunchedModel launched({zktest::kTarsaRB, kpx::CoreMode::Single, {c00, c01}, false});
  ASSERT_NE(launched.model(), nullptr);
  ModelImpl& model = launched.created();
  emu::CardModel& card = launched.acc().card();
  card.setLatency(c00, std::chrono::microseconds(200));
  card.setLatency(c01, std::chrono::microseconds(300));
  card.setLatencyJitter(c01, std::chrono::microseconds(150), 7);

  const NPUOpDesc& desc = Peer::indexTables(model).operation(0);
  auto expect = [&](Users users) {
    Expected e;
    e.request = makeRequest(launched.spec(), users, MemoryFormat::HWC, 1, false);
    e.values = expectedOutput(desc, e.request, users, MemoryFormat::HWC);
    return e;
  };
  const Expected floats = expect(Users::Float);
  const Expected int8s = expect(Users::Int8);
  const Expected toFloats = expect(Users::Int8ToFloat);
  const Expected uint8s = expect(Users::Uint8);

  Tally tally;
  std::vector<StatusCode> launches;
  guardedFor(240, [&] {
    constexpr int kSubmitters = 4;
    constexpr int kRounds = 60;
    // On a loaded machine (sanitizers, other builds) the 30 ms time-outs
    // can end every request of the rounds while the cores wait for a
    // processor: the submitters then go on, faults, disposes and relaunches
    // with them, until one request is answered OK or their patience ends.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto goOn = [&](int round) {
      return round < kRounds || (!tally.anyOkAnswer() && std::chrono::steady_clock::now() < patience);
    };
    std::atomic<int> submitting{kSubmitters};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSubmitters; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::unique_ptr<InFlight<float, float>>> keptFloats;
        std::vector<std::unique_ptr<InFlight<int8_t, int8_t>>> keptInt8s;
        std::vector<std::unique_ptr<InFlight<float, int8_t>>> keptToFloats;
        std::vector<std::unique_ptr<InFlight<float, uint8_t>>> keptUint8s;
        for (int r = 0; goOn(r); ++r) {
          const int way = (r + t) % 4;
          switch ((r / 4 + t) % 4) {
            case 0: oneRound(model, floats, way, tally, keptFloats); break;
            case 1: oneRound(model, int8s, way, tally, keptInt8s); break;
            case 2: oneRound(model, toFloats, way, tally, keptToFloats); break;
            default: oneRound(model, uint8s, way, tally, keptUint8s); break;
          }
        }
        for (auto& k : keptFloats) settle(*k, floats, tally);
        for (auto& k : keptInt8s) settle(*k, int8s, tally);
        for (auto& k : keptToFloats) settle(*k, toFloats, tally);
        for (auto& k : keptUint8s) settle(*k, uint8s, tally);
        --submitting;
      });
    }
    // Faults now and then, on either core.
    threads.emplace_back([&] {
      for (int n = 0; submitting.load() > 0; ++n) {
        const CoreId core = n % 2 == 0 ? c00 : c01;
        card.setRunFate(core, 2, n % 3 == 0 ? emu::CoreFate::Hang : emu::CoreFate::Fail);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      }
    });
    // Disposes and relaunches while all that runs.
    for (int n = 0; submitting.load() > 0; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (n % 3 == 2) {
        EXPECT_EQ(model.dispose(), StatusCode::OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        launches.push_back(model.launch(launched.acc().acc()));
      } else {
        launches.push_back(launched.relaunch());
      }
    }
    for (std::thread& thread : threads) thread.join();
  });

  for (const StatusCode status : launches) EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  const std::set<StatusCode> handOverCodes{StatusCode::OK, StatusCode::Model_NotLaunched,
                                           StatusCode::Model_AsyncPipelineNotAlive};
  for (const StatusCode status : tally.handOvers())
    EXPECT_TRUE(handOverCodes.count(status)) << "hand-over: " << statusCodeToString(status);
  // A core's failure makes the scheduler close the model's queue until the
  // next launch: the jobs that reach it then read Model_NotLaunched.
  const std::set<StatusCode> answerCodes{StatusCode::OK, StatusCode::Model_AsyncPipelineNotAlive,
                                         StatusCode::Model_NotLaunched};
  const std::multiset<StatusCode> answers = tally.answers();
  for (const StatusCode status : answers) EXPECT_TRUE(answerCodes.count(status)) << "answer: " << statusCodeToString(status);
  EXPECT_EQ(tally.wrongOutputs(), 0);
  // The load is not so high that nothing gets through.
  EXPECT_GT(answers.count(StatusCode::OK), 0u);
  EXPECT_EQ(launched.buffersInUse(), 0u);

  // The model serves once the faults are over: each core has at most two
  // faulty runs still to come, and each fault wants a relaunch.
  bool served = false;
  for (int attempt = 0; attempt < 6 && !served; ++attempt) {
    ASSERT_EQ(launched.relaunch(), StatusCode::OK);
    const Outcome after = runAsyncRequest(model, floats.request, Users::Float, MemoryFormat::HWC);
    EXPECT_TRUE(answerCodes.count(after.status)) << statusCodeToString(after.status);
    served = after.status == StatusCode::OK;
  }
  EXPECT_TRUE(served);
  static_cast<void>(launched.acc().takeFaults());
}

}  // namespace
}  // namespace infertest
