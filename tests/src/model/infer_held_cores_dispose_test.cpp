// A model's dispose, or the end of its accelerator, while requests of a
// three-layer chain wait for cores another user holds. From the call on,
// the scheduler starts no lock: the requests' first Tasks, which wait for a
// core, fail at once, and the call returns once the card has answered the
// locks already under way, within one cap of it. A refusal among those
// starts no further lock (a probe of the core just refused, which the end
// would wait for up to a second cap).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "chain_fixture.h"
#include "exec/slot_handout.h"

namespace heldcoresdisposetest {
namespace {

using namespace chaintest;

// Long enough to tell one cap from two, short enough for a test.
constexpr std::chrono::milliseconds kCap{1000};

// Another user holds c00 and c01; the test holds both slots of c01's memory
// (lane 1), so that each request is tried at c00 alone, one lock for each
// of c00's free slots: a refusal there leaves c01 to try, and, before the
// mend, brought a probe of c00 that the dispose waited for. The test's
// slots are held as a run on the caller's thread holds its slot, under the
// model's use lock, and go back once the requests have ended, or once a
// lock began after the dispose was called.
TEST(HeldCoresDispose, NoLockStartsOnceTheDisposeIsCalledAndItReturnsWithinOneCap) {
  struct End {
    const char* name;
    std::function<void(ChainCard&)> call;
  };
  const End ends[] = {
      {"the model's dispose", [](ChainCard& card) { EXPECT_EQ(card.model()->dispose(), StatusCode::OK); }},
      {"the accelerator's end", [](ChainCard& card) { card.acc().close(); }},
  };
  for (const End& end : ends) {
    for (const int requests : {1, 2}) {
      SCOPED_TRACE(testing::Message() << end.name << ", " << requests << " request(s) waiting");
      ChainSpec spec{"tarsa-rb, three layers on two cores", zktest::kTarsaRB};
      spec.layers = 3;
      spec.cores = {c00, c01};
      ChainCard card(spec);
      ModelImpl* model = card.model();
      ASSERT_NE(model, nullptr);
      emu::CardModel& chip = card.acc().card();
      chip.setClaimPolicy({emu::ClaimWait::Wait, kCap});
      const auto locks = [&card] { return card.acc().cardDriver().callCount(emu::DriverCall::LockCore); };
      ASSERT_TRUE(chip.claim(c00));
      ASSERT_TRUE(chip.claim(c01));

      std::atomic<int> ended{0};
      std::vector<StatusCode> statuses(static_cast<size_t>(requests), StatusCode::OK);
      std::vector<std::thread> threads;
      std::optional<std::thread> disposer;
      std::chrono::steady_clock::duration took{};
      uint64_t before = 0;
      uint64_t called = 0;
      uint64_t mark = 0;
      {
        SharedLockGuard use(Peer::placement(*model).useMutex());
        SlotHandout& handout = Peer::slotHandout(*model);
        const SlotHandout::Ask onC01{{SlotHandout::lane(1)}, SlotHandout::kAnySlot, false};
        const HeldSlot first(handout, onC01);
        const HeldSlot second(handout, onC01);
        ASSERT_TRUE(first.slot() && second.slot());
        before = locks();
        mark = chip.journal().last({})->seq;
        for (int r = 0; r < requests; ++r) {
          threads.emplace_back([&, r] {
            std::vector<float> result;
            statuses[static_cast<size_t>(r)] = card.infer(valuesOf(r), result);
            ++ended;
          });
        }
        // Each request waits in the lock of c00 (its two slots bring two).
        while (locks() < before + static_cast<uint64_t>(std::min(requests, 2))) std::this_thread::yield();
        called = locks();
        disposer.emplace([&] {
          const auto start = std::chrono::steady_clock::now();
          end.call(card);
          took = std::chrono::steady_clock::now() - start;
        });
        while (ended.load() < requests && locks() == called) std::this_thread::yield();
      }
      for (std::thread& thread : threads) thread.join();
      disposer->join();
      // Every lock of the runtime's was refused at the cap: those that began
      // before the call, and none after.
      EXPECT_EQ(chip.journal().count({.kind = emu::EventKind::ClaimRefused, .after = mark}), called - before)
          << "a lock started after the call";
      EXPECT_LT(took, kCap + kCap / 2);
      for (const StatusCode status : statuses) EXPECT_NE(status, StatusCode::OK);
      EXPECT_TRUE(chip.release(c00));
      EXPECT_TRUE(chip.release(c01));
    }
  }
}

}  // namespace
}  // namespace heldcoresdisposetest
