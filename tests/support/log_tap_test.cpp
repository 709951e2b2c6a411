// The tap that every capture of the log listens at: captures come and go
// while other threads log, and an attachment ends only once no call into its
// listener is under way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "log_tap.h"

namespace {

// Logs an error line on each of a few threads, over and over, until it
// goes: the scheduler's workers and watchdogs do the same while a test's
// captures come and go.
class BusyLoggers {
 public:
  BusyLoggers() {
    for (int t = 0; t < 4; ++t) {
      threads_.emplace_back([this, t] {
        while (!stop_.load()) SPDLOG_ERROR("busy line of thread {}", t);
      });
    }
  }
  ~BusyLoggers() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  BusyLoggers(const BusyLoggers&) = delete;
  BusyLoggers& operator=(const BusyLoggers&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Each capture records the line of its own thread and lines of the others,
// while they log; none of them reaches a capture that has gone.
TEST(LogTap, CapturesComeAndGoWhileOtherThreadsLog) {
  const zktest::OnlyTapListens quiet;
  const BusyLoggers busy;
  for (int round = 0; round < 2000; ++round) {
    zktest::LogCapture log;
    SPDLOG_WARN("round {}", round);
    ASSERT_TRUE(log.contains(spdlog::level::warn, "round " + std::to_string(round)));
  }
}

// Holds the first line it receives until released; records every line.
class HoldingListener final : public zktest::LogListener {
 public:
  void onLog(const spdlog::details::log_msg& msg) override {
    std::unique_lock lock(mutex_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    callEnded_ = true;
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool received(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool callEnded() {
    std::lock_guard lock(mutex_);
    return callEnded_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
  bool released_ = false;
  bool callEnded_ = false;
};

// An attachment's end waits for a call into its listener that another
// thread is in, so the listener may go as soon as it has ended; lines
// logged meanwhile pass the listener by instead of waiting behind it.
TEST(LogTap, AnAttachmentEndsOnceNoCallIsInItsListener) {
  const zktest::OnlyTapListens quiet;
  HoldingListener listener;
  auto attachment = std::make_unique<zktest::LogAttachment>(listener);
  std::thread held([] { SPDLOG_ERROR("the held line"); });
  listener.waitUntilHeld();

  std::atomic<bool> ended{false};
  bool callEndedFirst = false;
  std::thread detacher([&] {
    attachment.reset();
    callEndedFirst = listener.callEnded();
    ended = true;
  });
  // Lines reach the listener until the end has begun; from then on they
  // pass it by (this thread would wait behind the held call otherwise).
  for (int probe = 0;; ++probe) {
    const std::string line = "probe " + std::to_string(probe);
    SPDLOG_ERROR("{}", line);
    if (!listener.received(line)) break;
  }
  EXPECT_FALSE(ended.load()) << "the attachment ended under a call into its listener";
  listener.release();
  detacher.join();
  held.join();
  EXPECT_TRUE(callEndedFirst);
}

}  // namespace
