// A model's end and the end of the accelerator it is launched on, on two
// threads, while requests on cores that hang are in flight: the model's end
// first, the accelerator's first, both at once, or the model disposed and
// launched on another card while the first goes. Neither end reaches what
// the other let go (AddressSanitizer and ThreadSanitizer run this program),
// each card holds nothing once its accelerator has gone, and a model that
// outlives its accelerator is a handle that launches again and serves.

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "log_gate.h"
#include "npu_data_fixture.h"
#include "quenlark/future.h"
#include "quenlark/model.h"

namespace cardendtest {
namespace {

using namespace npudatatest;

enum class Order : uint8_t { ModelFirst, AcceleratorFirst, BothAtOnce, ModelMovesOn };

const char* nameOf(Order order) {
  switch (order) {
    case Order::ModelFirst: return "ModelFirst";
    case Order::AcceleratorFirst: return "AcceleratorFirst";
    case Order::BothAtOnce: return "BothAtOnce";
    case Order::ModelMovesOn: return "ModelMovesOn";
  }
  return "?";
}

std::vector<NDArray<float>> itemOf(std::vector<float>& values) {
  return {NDArray<float>(values.data(), {1, 2, 4, 64})};
}

size_t runsStarted(emu::CardModel& card, CoreId core) {
  emu::EventFilter filter;
  filter.kind = emu::EventKind::Start;
  filter.core = core;
  return card.journal().count(filter);
}

// Polls until the condition holds; false when it has not within 20 s.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A request on a launched model gives what the card's program makes of it.
void expectServes(ModelImpl& model) {
  std::vector<float> values = itemValues(5);
  std::vector<NDArray<float>> outputs;
  ASSERT_EQ((model.infer<float, float>(itemOf(values), outputs, MemoryFormat::HWC, 0, {})), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(std::vector<float>(outputs[0].data(), outputs[0].data() + outputs[0].size()), expectedOf(values));
}

// Two models with the asynchronous pipeline launched on one card, each on a
// core of its own: `kept`, registered first, outlives the card; `going`
// ends beside it, or moves on to the second card. Every run of either core
// of the first card hangs once requests are made.
class CardEndRound {
 public:
  explicit CardEndRound(const Hardware& hardware)
      : hardware_(hardware),
        second_(std::make_unique<EmulatedAccelerator>(hardware.name)),
        acc_(std::make_unique<EmulatedAccelerator>(hardware.name)) {
    for (EmulatedAccelerator* card : {acc_.get(), second_.get()}) {
      for (const CoreId& core : {c00, c10}) card->card().attachProgram(core, emu::programs::interpreter());
    }
    // Only the first card's watchdogs give up soon; on the second card a
    // request has all the time a loaded machine needs.
    const zktest::ScopedEnv timeout{"ZKRUNTIME_NPU_TIMEOUT_MS", "200"};
    kept_ = launch(c00);
    going_ = launch(c10);
  }
  ~CardEndRound() {
    if (request_.joinable()) request_.join();
  }
  CardEndRound(const CardEndRound&) = delete;
  CardEndRound& operator=(const CardEndRound&) = delete;

  bool ready() const { return kept_ && going_; }
  ModelImpl& kept() { return *kept_->getImpl(); }
  ModelImpl& going() { return *going_->getImpl(); }
  EmulatedAccelerator& second() { return *second_; }
  // Destroys the accelerator, which checks that the card holds nothing.
  void endAccelerator() { acc_.reset(); }
  void endModel() { going_.reset(); }
  void moveModelOn() {
    EXPECT_EQ(going().dispose(), StatusCode::OK);
    EXPECT_EQ(going().launch(second_->acc()), StatusCode::OK);
  }

  // A request of each model in flight on its hung core, and a second,
  // synchronous one of `kept` on a thread of its own; back once each core
  // has started a run that hangs.
  void makeRequestsHang() {
    emu::CardModel& card = acc_->card();
    const size_t started00 = runsStarted(card, c00);
    const size_t started10 = runsStarted(card, c10);
    card.setFate(c00, emu::CoreFate::Hang);
    card.setFate(c10, emu::CoreFate::Hang);
    for (ModelImpl* model : {&kept(), &going()}) {
      StatusCode handedOver = StatusCode::InternalError;
      futures_.push_back(model->inferAsync<float, float>(itemOf(values_), MemoryFormat::HWC, handedOver));
      EXPECT_EQ(handedOver, StatusCode::OK);
    }
    request_ = std::thread([this] {
      std::vector<float> values = itemValues(3);
      std::vector<NDArray<float>> outputs;
      syncStatus_ = kept().infer<float, float>(itemOf(values), outputs, MemoryFormat::HWC, 0, {});
    });
    EXPECT_TRUE(eventually([&] { return runsStarted(card, c00) > started00 && runsStarted(card, c10) > started10; }));
  }

  // What the requests answered once both ends are over: a status, not OK
  // (no run finished), and no outputs.
  void expectRequestsFailed() {
    request_.join();
    EXPECT_NE(syncStatus_, StatusCode::OK);
    for (Future<float>& future : futures_) {
      StatusCode status = StatusCode::OK;
      EXPECT_TRUE(future.get(status).empty());
      EXPECT_NE(status, StatusCode::OK);
    }
  }

 private:
  std::unique_ptr<Model> launch(CoreId core) {
    ModelConfig config = singleConfig({core});
    config.setAsyncPipelineEnabled(true);
    std::unique_ptr<ModelImpl> impl = models_.create(hardware_, config);
    if (!impl) return nullptr;
    const StatusCode launched = impl->launch(acc_->acc());
    EXPECT_EQ(launched, StatusCode::OK) << statusCodeToString(launched);
    if (launched != StatusCode::OK) return nullptr;
    return std::make_unique<Model>(std::move(impl));
  }

  Hardware hardware_;
  AddOneModels models_;
  std::unique_ptr<EmulatedAccelerator> second_;
  std::unique_ptr<EmulatedAccelerator> acc_;
  std::unique_ptr<Model> kept_;
  std::unique_ptr<Model> going_;
  std::vector<float> values_ = itemValues(1);
  std::vector<Future<float>> futures_;
  std::thread request_;
  StatusCode syncStatus_ = StatusCode::OK;
};

// What each model's dispose logs once its requests have ended and the card
// has let it go; the end that writes it holds the model's use lock until
// it goes on, and the accelerator's end the model's tie as well.
constexpr const char* kDisposed = "Model disposed.";

// Ends the first card, and ends or moves the going model, in the order
// asked for. The first end is held at its dispose, under way, while the
// second begins.
void endInOrder(Order order, CardEndRound& round) {
  switch (order) {
    case Order::ModelFirst: {
      // The model's end, its handles' record cut and its requests over, is
      // held before its tie is cut until the accelerator's end has
      // disposed `kept`, the model registered first: the accelerator's end
      // then reaches `going` while the model's end is still on its way.
      zktest::LogGate disposed(kDisposed);
      std::thread model([&] { round.endModel(); });
      disposed.waitUntilReached();
      std::thread accelerator([&] { round.endAccelerator(); });
      disposed.waitForLines(2);
      disposed.open();
      model.join();
      accelerator.join();
      break;
    }
    case Order::AcceleratorFirst:
    case Order::ModelMovesOn: {
      // The accelerator's end, with the models to end in hand, is held in
      // its dispose of `kept` while `going` ends, or is disposed and
      // launched on the second card.
      zktest::LogGate disposed(kDisposed);
      std::thread accelerator([&] { round.endAccelerator(); });
      disposed.waitUntilReached();
      if (order == Order::ModelMovesOn) {
        round.moveModelOn();
      } else {
        round.endModel();
      }
      disposed.open();
      accelerator.join();
      break;
    }
    case Order::BothAtOnce: {
      // Neither begins before both threads are there.
      std::latch ready(2);
      std::thread model([&] {
        ready.arrive_and_wait();
        round.endModel();
      });
      std::thread accelerator([&] {
        ready.arrive_and_wait();
        round.endAccelerator();
      });
      model.join();
      accelerator.join();
      break;
    }
  }
}

class CardEndOrders : public ::testing::TestWithParam<Order> {};

TEST_P(CardEndOrders, NeitherEndReachesWhatTheOtherLetGo) {
  CardEndRound round(zktest::kTarsaRB);
  ASSERT_TRUE(round.ready());
  round.makeRequestsHang();
  endInOrder(GetParam(), round);
  round.expectRequestsFailed();

  // The model that outlived its card kept nothing of it: a handle whose pool
  // is empty, which launches on another card and serves there.
  ModelImpl& kept = round.kept();
  EXPECT_FALSE(Peer::launched(kept));
  EXPECT_EQ(Peer::memoryPool(kept).bufferCount(), 0u);
  ASSERT_EQ(kept.launch(round.second().acc()), StatusCode::OK);
  expectServes(kept);
  // A model that moved on meanwhile is not the first card's to end.
  if (GetParam() == Order::ModelMovesOn) {
    EXPECT_TRUE(Peer::launched(round.going()));
    expectServes(round.going());
  }
  // Each dispose lets the card forget the model.
  EXPECT_EQ(kept.dispose(), StatusCode::OK);
  EXPECT_EQ(round.second().acc().tiedModelCount(), GetParam() == Order::ModelMovesOn ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, CardEndOrders,
                         ::testing::Values(Order::ModelFirst, Order::AcceleratorFirst, Order::BothAtOnce,
                                           Order::ModelMovesOn),
                         [](const ::testing::TestParamInfo<Order>& param) { return nameOf(param.param); });

}  // namespace
}  // namespace cardendtest
