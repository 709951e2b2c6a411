#include "device/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/spin_wait.h"
#include "device/task.h"

using quenlark::StatusCode;
using quenlark::Task;
using quenlark::TaskQueue;

namespace {

using IntQueue = TaskQueue<std::unique_ptr<int>>;

std::unique_ptr<int> boxed(int v) { return std::make_unique<int>(v); }

TEST(TaskQueueTest, DeliversInOrderAlsoAcrossClose) {
  for (const bool closeFirst : {false, true}) {
    IntQueue queue;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(queue.push(boxed(i)), IntQueue::kPushed);
    if (closeFirst) queue.close();
    std::unique_ptr<int> out;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(queue.pop(out), StatusCode::OK);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(*out, i);
    }
    if (closeFirst) {
      out.reset();
      EXPECT_EQ(queue.pop(out), StatusCode::Model_TaskQueueClosed);
      EXPECT_EQ(out, nullptr) << "a failed pop leaves the out argument alone";
      EXPECT_EQ(queue.pop(out), StatusCode::Model_TaskQueueClosed) << "the end is reported again";
    }
  }
}

TEST(TaskQueueTest, ClosedQueueRefusesAndLeavesTheElementWithTheCaller) {
  IntQueue queue;
  queue.close();
  auto element = boxed(7);
  EXPECT_EQ(queue.push(std::move(element)), 2);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(*element, 7);

  // Opening again accepts elements, and they come out as usual.
  queue.open();
  EXPECT_EQ(queue.push(std::move(element)), IntQueue::kPushed);
  std::unique_ptr<int> out;
  ASSERT_EQ(queue.pop(out), StatusCode::OK);
  EXPECT_EQ(*out, 7);
}

TEST(TaskQueueTest, BlockedConsumerWakesForAPushOrAClose) {
  for (const bool byClose : {false, true}) {
    IntQueue queue;
    std::atomic<bool> returned{false};
    StatusCode result = StatusCode::InternalError;
    std::unique_ptr<int> out;
    std::thread consumer([&] {
      result = queue.pop(out);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load()) << "pop returned from an empty open queue";
    if (byClose) queue.close();
    else ASSERT_EQ(queue.push(boxed(42)), IntQueue::kPushed);
    consumer.join();
    if (byClose) {
      EXPECT_EQ(result, StatusCode::Model_TaskQueueClosed);
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(result, StatusCode::OK);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(*out, 42);
    }
  }
}

TEST(TaskQueueTest, OneCloseWakesEveryBlockedConsumer) {
  IntQueue queue;
  constexpr int kConsumers = 4;
  std::vector<std::future<StatusCode>> results;
  for (int i = 0; i < kConsumers; ++i) {
    results.push_back(std::async(std::launch::async, [&queue] {
      std::unique_ptr<int> out;
      return queue.pop(out);
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.close();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(r.get(), StatusCode::Model_TaskQueueClosed);
  }
}

// Several producers and consumers at once; the queue is closed while
// consumers still drain it. Every element reaches exactly one consumer, and
// each producer's elements come out in the order it pushed them.
TEST(TaskQueueTest, ManyProducersAndConsumersDeliverEachElementOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  TaskQueue<std::pair<int, int>> queue;
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&queue, &mine = received[c]] {
      std::pair<int, int> out;
      while (queue.pop(out) == StatusCode::OK) mine.push_back(out);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto element = std::make_pair(p, i);
        ASSERT_EQ(queue.push(std::move(element)), 0);
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.close();
  for (auto& t : consumers) t.join();

  std::set<std::pair<int, int>> all;
  for (const auto& mine : received) {
    std::vector<int> last(kProducers, -1);
    for (const auto& [p, i] : mine) {
      EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
      last[p] = i;
      EXPECT_TRUE(all.insert({p, i}).second) << "delivered twice: " << p << "," << i;
    }
  }
  EXPECT_EQ(all.size(), size_t{kProducers} * kPerProducer);

  // A push racing the close either lands and is delivered, or is refused.
  TaskQueue<int> racing;
  std::atomic<int> accepted{0};
  std::thread pusher([&] {
    for (int i = 0; i < 1000; ++i) {
      int v = i;
      if (racing.push(std::move(v)) == 0) ++accepted;
    }
  });
  racing.close();
  pusher.join();
  int drained = 0, out = 0;
  while (racing.pop(out) == StatusCode::OK) ++drained;
  EXPECT_EQ(drained, accepted.load());
}

// Consumers that each take one element, without a close to wake them: an
// element pushed while one consumer spins and others sleep must still reach
// a consumer, whenever the spinner gives up. Pushes are spaced around the
// spin budget so that they meet spinners at every stage.
TEST(TaskQueueTest, EveryPushReachesAConsumerWhileOthersSpinOrSleep) {
  constexpr int kConsumers = 3;
  std::mt19937 random(7);
  // Half of the pushes follow the one before at once.
  std::uniform_int_distribution<int> gapUs(-2 * static_cast<int>(quenlark::kSpinBudget.count()),
                                           2 * static_cast<int>(quenlark::kSpinBudget.count()));
  for (int round = 0; round < 300; ++round) {
    IntQueue queue;
    std::vector<std::future<int>> taken;
    for (int c = 0; c < kConsumers; ++c) {
      taken.push_back(std::async(std::launch::async, [&queue] {
        std::unique_ptr<int> out;
        return queue.pop(out) == StatusCode::OK && out ? *out : -1;
      }));
    }
    int sum = 0;
    for (int c = 0; c < kConsumers; ++c) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(std::max(0, gapUs(random)));
      while (std::chrono::steady_clock::now() < until) {
      }
      ASSERT_EQ(queue.push(boxed(c + 1)), IntQueue::kPushed);
      sum += c + 1;
    }
    int got = 0;
    for (auto& one : taken) {
      ASSERT_EQ(one.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "round " << round << ": an element waits in the queue while its consumer sleeps";
      got += one.get();
    }
    EXPECT_EQ(got, sum);
  }
}

// Records what it is handed, with the thread that handed it, and refuses
// the element whose value is `refuse`.
class RecordingForwarder final : public IntQueue::Forwarder {
 public:
  explicit RecordingForwarder(int refuse = -1) : refuse_(refuse) {}
  bool forward(std::unique_ptr<int>& element) override {
    if (element && *element == refuse_) return false;
    taken.push_back(*element);
    threads.push_back(std::this_thread::get_id());
    element.reset();
    return true;
  }
  std::vector<int> taken;
  std::vector<std::thread::id> threads;

 private:
  int refuse_;
};

// Elements pushed while a forwarder is attached reach it at once, on the
// pushing thread, in push order, and never wait in the queue; what the
// queue held when it was attached goes to it first.
TEST(TaskQueueTest, AnAttachedForwarderTakesEveryPushOnThePushingThreadInOrder) {
  IntQueue queue;
  ASSERT_EQ(queue.push(boxed(1)), IntQueue::kPushed);
  ASSERT_EQ(queue.push(boxed(2)), IntQueue::kPushed);
  RecordingForwarder forwarder;
  queue.attachForwarder(forwarder);
  EXPECT_EQ(forwarder.taken, (std::vector<int>{1, 2})) << "the queued elements are handed over at the attach";
  for (int i = 3; i <= 5; ++i) {
    auto element = boxed(i);
    ASSERT_EQ(queue.push(std::move(element)), IntQueue::kPushed);
    EXPECT_EQ(element, nullptr) << "a forwarded element is taken";
  }
  EXPECT_EQ(forwarder.taken, (std::vector<int>{1, 2, 3, 4, 5}));
  for (const std::thread::id& thread : forwarder.threads) EXPECT_EQ(thread, std::this_thread::get_id());

  // Nothing waits for a consumer: a close ends the consumers at once.
  queue.close();
  std::unique_ptr<int> out;
  EXPECT_EQ(queue.pop(out), StatusCode::Model_TaskQueueClosed);
  EXPECT_EQ(queue.push(boxed(6)), IntQueue::kClosed) << "a closed queue forwards nothing";
  EXPECT_EQ(forwarder.taken.size(), 5u);
}

// A forwarder that cannot take an element closes the queue: the push is
// refused with the element left to its caller, a consumer waiting on the
// queue ends, and at the attach the refused element and those after it stay
// queued for the consumers.
TEST(TaskQueueTest, AForwarderThatCannotTakeAnElementClosesTheQueue) {
  for (const bool atAttach : {false, true}) {
    SCOPED_TRACE(atAttach ? "refused at the attach" : "refused at a push");
    IntQueue queue;
    RecordingForwarder forwarder(/*refuse=*/2);
    std::future<StatusCode> consumer;
    if (atAttach) {
      for (int i = 1; i <= 3; ++i) ASSERT_EQ(queue.push(boxed(i)), IntQueue::kPushed);
      queue.attachForwarder(forwarder);
    } else {
      queue.attachForwarder(forwarder);
      consumer = std::async(std::launch::async, [&queue] {
        std::unique_ptr<int> out;
        return queue.pop(out);
      });
      ASSERT_EQ(queue.push(boxed(1)), IntQueue::kPushed);
      auto refused = boxed(2);
      EXPECT_EQ(queue.push(std::move(refused)), IntQueue::kClosed);
      ASSERT_NE(refused, nullptr) << "the refused element stays with its caller";
      EXPECT_EQ(*refused, 2);
      ASSERT_EQ(consumer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(consumer.get(), StatusCode::Model_TaskQueueClosed);
    }
    EXPECT_EQ(forwarder.taken, std::vector<int>{1});
    EXPECT_EQ(queue.push(boxed(4)), IntQueue::kClosed);
    std::vector<int> left;
    std::unique_ptr<int> out;
    while (queue.pop(out) == StatusCode::OK) left.push_back(*out);
    EXPECT_EQ(left, atAttach ? (std::vector<int>{2, 3}) : std::vector<int>{});
  }
}

// Detaching removes only the forwarder attached: one that replaced it
// stays, and without one pushes wait in the queue for its consumers again.
TEST(TaskQueueTest, DetachingRemovesOnlyTheAttachedForwarder) {
  IntQueue queue;
  RecordingForwarder first, second;
  queue.attachForwarder(first);
  queue.attachForwarder(second);
  queue.detachForwarder(first);
  ASSERT_EQ(queue.push(boxed(1)), IntQueue::kPushed);
  EXPECT_TRUE(first.taken.empty());
  EXPECT_EQ(second.taken, std::vector<int>{1});
  queue.detachForwarder(second);
  ASSERT_EQ(queue.push(boxed(2)), IntQueue::kPushed);
  EXPECT_EQ(second.taken, std::vector<int>{1});
  std::unique_ptr<int> out;
  ASSERT_EQ(queue.pop(out), StatusCode::OK);
  EXPECT_EQ(*out, 2);
}

TEST(TaskQueueTest, DestroyingAQueueBreaksThePromisesOfItsTasks) {
  std::future<bool> done;
  std::future<void> waiter;
  {
    TaskQueue<Task> queue;
    Task task;
    done = task.completion.get_future();
    ASSERT_EQ(queue.push(std::move(task)), 0);
    waiter = std::async(std::launch::async, [&done] { done.get(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    waiter.get();
    FAIL() << "the wait ended without an error";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(TaskQueueTest, TasksCarryTheirBuffersThrough) {
  TaskQueue<Task> queue;
  Task task;
  auto status = std::make_shared<quenlark::BufferStatus>();
  int8_t bytes[4] = {};
  task.outputBuffers.push_back({quenlark::TrackedBuffer{{bytes, sizeof bytes}, status}});
  auto result = task.completion.get_future();
  ASSERT_EQ(queue.push(std::move(task)), 0);
  queue.close();

  // What a drain does with a popped task: fail it and its pending outputs.
  Task popped;
  ASSERT_EQ(queue.pop(popped), StatusCode::OK);
  ASSERT_EQ(popped.outputBuffers.size(), 1u);
  ASSERT_EQ(popped.outputBuffers[0].size(), 1u);
  EXPECT_EQ(popped.outputBuffers[0][0].buffer.data, bytes);
  EXPECT_EQ(popped.outputBuffers[0][0].status, status);
  EXPECT_EQ(status->state, quenlark::BufferStatus::kPending);
  popped.completion.set_value(false);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(queue.pop(popped), StatusCode::Model_TaskQueueClosed);
}

}  // namespace
