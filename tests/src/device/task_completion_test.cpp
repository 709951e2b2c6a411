#include "device/task_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "device/posted_tasks.h"
#include "device/task_queue.h"

using quenlark::BufferStatus;
using quenlark::completeBufferStatuses;
using quenlark::failTask;
using quenlark::PostedTasks;
using quenlark::StatusCode;
using quenlark::Task;
using quenlark::TaskQueue;
using quenlark::TrackedBuffer;

namespace {

using Lists = std::vector<std::vector<TrackedBuffer>>;

std::shared_ptr<BufferStatus> statusIn(uint8_t state) {
  auto status = std::make_shared<BufferStatus>();
  status->state = state;
  return status;
}

TrackedBuffer tracked(const std::shared_ptr<BufferStatus>& status) { return {{nullptr, 0}, status}; }

// A consumer blocked on the buffer, reporting the state it wakes to.
std::future<uint8_t> waiter(const std::shared_ptr<BufferStatus>& status) {
  return std::async(std::launch::async, [status] { return static_cast<uint8_t>(status->wait()); });
}

constexpr auto kSoon = std::chrono::milliseconds(20);
constexpr auto kLong = std::chrono::seconds(10);

TEST(TaskCompletionTest, FailTaskFailsThePromiseAndThePendingOutputsOnly) {
  Task task;
  auto pendingOut = statusIn(BufferStatus::kPending), doneOut = statusIn(BufferStatus::kDone),
       secondOut = statusIn(BufferStatus::kPending), pendingIn = statusIn(BufferStatus::kPending);
  task.inputBuffers = {{tracked(pendingIn)}};
  task.outputBuffers = {{tracked(pendingOut), tracked(doneOut)}, {tracked(secondOut)}};
  auto result = task.completion.get_future();
  auto blocked = waiter(secondOut);
  ASSERT_EQ(blocked.wait_for(kSoon), std::future_status::timeout);

  failTask(task);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(pendingOut->state, BufferStatus::kFailed);
  EXPECT_EQ(doneOut->state, BufferStatus::kDone) << "a settled state is final";
  EXPECT_EQ(pendingIn->state, BufferStatus::kPending) << "inputs belong to their producer";
  ASSERT_EQ(blocked.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(blocked.get(), BufferStatus::kFailed);

  // Without outputs only the promise changes.
  Task bare;
  auto bareResult = bare.completion.get_future();
  failTask(bare);
  EXPECT_FALSE(bareResult.get());
}

TEST(TaskCompletionTest, FailingATaskTwiceRaisesButStillFailsTheOutputs) {
  Task task;
  auto out = statusIn(BufferStatus::kPending);
  task.outputBuffers = {{tracked(out)}};
  task.completion.set_value(true);
  EXPECT_THROW(failTask(task), std::future_error);
  EXPECT_EQ(out->state, BufferStatus::kFailed) << "nobody may wait for ever on an output of a finished Task";
}

TEST(TaskCompletionTest, CompleteSettlesOnlyPendingBuffers) {
  for (const bool ok : {true, false}) {
    auto pending = statusIn(BufferStatus::kPending), failed = statusIn(BufferStatus::kFailed),
         done = statusIn(BufferStatus::kDone);
    Lists lists{{tracked(pending), tracked(failed)}, {}, {tracked(done), TrackedBuffer{}}};
    auto blocked = waiter(pending);
    completeBufferStatuses(lists, ok);
    EXPECT_EQ(pending->state, ok ? BufferStatus::kDone : BufferStatus::kFailed);
    EXPECT_EQ(failed->state, BufferStatus::kFailed);
    EXPECT_EQ(done->state, BufferStatus::kDone);
    ASSERT_EQ(blocked.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(blocked.get(), pending->state);
  }
  // settle reports whether it changed anything, so nobody is woken for a
  // state that was final already.
  BufferStatus status;
  EXPECT_TRUE(status.settle(BufferStatus::kDone));
  EXPECT_FALSE(status.settle(BufferStatus::kFailed));
  EXPECT_EQ(status.state, BufferStatus::kDone);
}

// Producers settle buffers on their threads while consumers wait on them on
// theirs, each buffer by itself: every consumer wakes to the state its
// buffer was given, whichever side came first.
TEST(TaskCompletionTest, HandOffsAcrossThreads) {
  constexpr int kBuffers = 64;
  std::vector<std::shared_ptr<BufferStatus>> statuses;
  Lists lists(2);
  for (int i = 0; i < kBuffers; ++i) {
    statuses.push_back(statusIn(BufferStatus::kPending));
    lists[i % 2].push_back(tracked(statuses.back()));
  }
  std::vector<std::future<uint8_t>> consumers;
  for (int i = 0; i < kBuffers; i += 2) consumers.push_back(waiter(statuses[i]));
  std::thread producer([&] {
    for (int i = 0; i < kBuffers; i += 4) statuses[i]->settle(BufferStatus::kDone);
  });
  std::thread failer([&] {
    Task task;
    task.outputBuffers = lists;
    failTask(task);
  });
  producer.join();
  failer.join();
  for (int i = 1; i < kBuffers; i += 2) consumers.push_back(waiter(statuses[i]));
  for (size_t c = 0; c < consumers.size(); ++c) {
    ASSERT_EQ(consumers[c].wait_for(kLong), std::future_status::ready);
    const uint8_t state = consumers[c].get();
    EXPECT_NE(state, BufferStatus::kPending);
  }
  for (int i = 0; i < kBuffers; ++i) {
    if (i % 4 != 0) EXPECT_EQ(statuses[i]->state, BufferStatus::kFailed) << i;
    else EXPECT_NE(statuses[i]->state, BufferStatus::kPending) << i;
  }
}

// How a request learns how its posted Tasks ended: each ran, failed, or was
// dropped without an answer; the later failure replaces the earlier, and
// nothing is held afterwards. A Task the queue refuses is not held at all.
TEST(PostedTasksTest, AwaitAllAnswersForEveryTaskAndHoldsNoneAfter) {
  enum End { kRan, kFailed, kDropped };
  const struct {
    const char* name;
    std::vector<End> ends;
    StatusCode expected;
  } cases[] = {
      {"all ran", {kRan, kRan}, StatusCode::OK},
      {"one failed", {kRan, kFailed, kRan}, StatusCode::Model_NotAlive},
      {"one dropped", {kDropped, kRan}, StatusCode::InternalError},
      {"a later failure replaces an earlier", {kDropped, kFailed}, StatusCode::Model_NotAlive},
      {"and the other way round", {kFailed, kDropped}, StatusCode::InternalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskQueue<Task> queue;
    PostedTasks posted;
    for (size_t i = 0; i < c.ends.size(); ++i) EXPECT_TRUE(posted.post(queue, Task{}));
    EXPECT_EQ(posted.size(), c.ends.size());
    for (const End end : c.ends) {
      Task task;
      ASSERT_EQ(queue.pop(task), StatusCode::OK);
      if (end == kRan) task.completion.set_value(true);
      if (end == kFailed) failTask(task);
    }
    EXPECT_EQ(posted.awaitAll(StatusCode::OK), c.expected);
    EXPECT_TRUE(posted.empty());
  }
  // The request's own result stands when every Task ran.
  TaskQueue<Task> queue;
  PostedTasks posted;
  EXPECT_TRUE(posted.post(queue, Task{}));
  Task task;
  ASSERT_EQ(queue.pop(task), StatusCode::OK);
  task.completion.set_value(true);
  EXPECT_EQ(posted.awaitAll(StatusCode::Model_ShapeMismatched), StatusCode::Model_ShapeMismatched);
  queue.close();
  EXPECT_FALSE(posted.post(queue, Task{}));
  EXPECT_TRUE(posted.empty()) << "a refused Task is not waited for";
}

// A request of many Tasks posts them in time linear in their number: the
// room kept for their completions grows by doubling, not by one place a
// post, which moved every completion held on every post.
TEST(PostedTasksTest, RoomForCompletionsGrowsByDoubling) {
  constexpr size_t kTasks = 4096;
  // The queue goes first should the test stop early: its Tasks' completions
  // break, and the holder's wait ends.
  PostedTasks posted;
  TaskQueue<Task> queue;
  size_t growths = 0;
  for (size_t i = 0; i < kTasks; ++i) {
    const size_t before = posted.capacity();
    ASSERT_TRUE(posted.post(queue, Task{}));
    ASSERT_GE(posted.capacity(), posted.size()) << "the room is made before the push";
    if (posted.capacity() != before) ++growths;
  }
  // 8, 16, ..., 4096.
  EXPECT_LE(growths, 10u);
  for (size_t i = 0; i < kTasks; ++i) {
    Task task;
    ASSERT_EQ(queue.pop(task), StatusCode::OK);
    task.completion.set_value(true);
  }
  EXPECT_EQ(posted.awaitAll(StatusCode::OK), StatusCode::OK);
}

// Whatever ends a request, the Tasks it posted have ended before their
// holder goes: a move hands them over, and the holder that goes waits for
// them, here for a card that starts on them only as it goes.
TEST(PostedTasksTest, AHolderThatGoesWaitsForItsTasks) {
  TaskQueue<Task> queue;
  std::atomic<int> ended{0};
  std::promise<void> start;
  std::thread card([&] {
    start.get_future().wait();
    Task task;
    while (queue.pop(task) == StatusCode::OK) {
      ++ended;
      task.completion.set_value(true);
    }
  });
  {
    PostedTasks posted;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(posted.post(queue, Task{}));
    PostedTasks holder(std::move(posted));
    EXPECT_TRUE(posted.empty());  // NOLINT(bugprone-use-after-move): a moved holder holds none
    EXPECT_EQ(holder.size(), 3u);
    PostedTasks assigned;
    assigned = std::move(holder);
    EXPECT_EQ(assigned.size(), 3u);
    start.set_value();
  }
  EXPECT_EQ(ended.load(), 3);
  queue.close();
  card.join();
}

}  // namespace
