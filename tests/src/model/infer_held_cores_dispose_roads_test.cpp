// The roads that lock a core on the caller's thread, outside the
// scheduler: a request on NPU-resident data, and one that the card's
// executor runs. A request of such a road that comes to its lock once the
// model's dispose has begun starts none: it fails at once, so that the
// dispose never waits the card's cap for a core another user holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/card_driver.h"
#include "exec/slot_handout.h"
#include "gc_fixture.h"
#include "core_ids.h"
#include "log_gate.h"
#include "model_core_peer.h"
#include "npu_data_fixture.h"
#include "slot_handout_peer.h"

namespace heldcoresdisposeroads {
namespace {

using namespace quenlark;
using devtest::c00;
using devtest::c01;

// Longer than any wait of the test, so that a lock that began shows as one.
constexpr std::chrono::milliseconds kCap{1000};

// One model on its emulated card and a request of its road.
struct Subject {
  std::function<ModelImpl&()> model;
  std::function<zktest::EmulatedAccelerator&()> acc;
  std::function<StatusCode()> request;
};

struct Road {
  const char* name;
  // Makes the subject; it lives as long as the holder.
  std::function<Subject(std::shared_ptr<void>& holder)> make;
};

Subject onNPUData(std::shared_ptr<void>& holder) {
  auto launched = std::make_shared<npudatatest::LaunchedAddOne>(zktest::kBellmirRA);
  holder = launched;
  npudatatest::LaunchedAddOne* const subject = launched.get();
  return {[subject]() -> ModelImpl& { return subject->model(); },
          [subject]() -> zktest::EmulatedAccelerator& { return subject->acc(); },
          [subject] {
            const std::vector<int64_t> shape{1, npudatatest::kShape[0], npudatatest::kShape[1],
                                             npudatatest::kShape[2]};
            StatusCode status = StatusCode::OK;
            ModelImpl& model = subject->model();
            const std::shared_ptr<NPUDataImpl> in =
                model.acquireNPUData(0, shape, true, 0, false, DataType::Float32, status);
            if (!in) return status;
            npudatatest::setHostValues(*in, npudatatest::itemValues(1));
            if ((status = in->launch(subject->acc().acc())) != StatusCode::OK) return status;
            const std::shared_ptr<NPUDataImpl> out =
                model.acquireNPUData(0, shape, false, 0, true, DataType::Float32, status);
            if (!out) return status;
            return model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false);
          }};
}

Subject onTheExecutor(std::shared_ptr<void>& holder) {
  gctest::GcModelSpec spec;
  spec.cores = {c00, c01};
  auto launched = std::make_shared<gctest::LaunchedGcModel>(spec, 2);
  holder = launched;
  gctest::LaunchedGcModel* const subject = launched.get();
  return {[subject]() -> ModelImpl& { return subject->model(); },
          [subject]() -> zktest::EmulatedAccelerator& { return subject->acc(); },
          [subject] {
            std::vector<NDArray<float>> outputs;
            return subject->infer(gctest::LaunchedGcModel::request(), outputs);
          }};
}

// The test holds every activation slot, so that the request waits for one
// before its lock, while another user holds c00, which the lock asks for.
// Once the dispose has stopped the model (it is held just after, at its
// log line), the slots go back: the request comes to its lock, and fails
// without starting it.
TEST(HeldCoresDisposeRoads, ARequestThatComesToItsLockOnceTheDisposeBeganStartsNone) {
  const Road roads[] = {{"NPU-resident data", onNPUData}, {"the card's executor", onTheExecutor}};
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::shared_ptr<void> holder;
    const Subject subject = road.make(holder);
    ModelImpl& model = subject.model();
    emu::CardModel& chip = subject.acc().card();
    chip.setClaimPolicy({emu::ClaimWait::Wait, kCap});
    const auto locks = [&] { return subject.acc().cardDriver().callCount(emu::DriverCall::LockCore); };

    // The road runs alone first, with every core free.
    ASSERT_EQ(subject.request(), StatusCode::OK);

    SlotHandout& handout = Peer::slotHandout(model);
    std::vector<std::unique_ptr<HeldSlot>> slots;
    for (;;) {
      auto held = std::make_unique<HeldSlot>(handout, SlotHandout::Ask{{}, SlotHandout::kAnySlot, false});
      if (!held->slot()) break;
      slots.push_back(std::move(held));
    }
    ASSERT_FALSE(slots.empty());
    ASSERT_TRUE(chip.claim(c00));
    const uint64_t before = locks();

    std::atomic<bool> ended{false};
    StatusCode status = StatusCode::OK;
    std::thread request([&] {
      status = subject.request();
      ended = true;
    });
    ASSERT_TRUE(SlotHandoutTestPeer::awaitWaitersUnless(handout, 1, ended)) << "the request did not wait for a slot";
    std::optional<zktest::LogGate> stopped(std::in_place, "Disposing the model");
    StatusCode disposed = StatusCode::InternalError;
    std::thread disposer([&] { disposed = model.dispose(); });
    stopped->waitUntilReached();
    slots.clear();
    request.join();
    EXPECT_EQ(locks(), before) << "a lock started once the dispose had begun";
    EXPECT_EQ(status, StatusCode::Model_NotLaunched) << statusCodeToString(status);
    stopped.reset();
    disposer.join();
    EXPECT_EQ(disposed, StatusCode::OK);
    EXPECT_TRUE(chip.release(c00));
  }
}

}  // namespace
}  // namespace heldcoresdisposeroads
