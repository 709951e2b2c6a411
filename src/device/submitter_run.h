#pragma once

// A Task handed back to the thread that submitted it. A synchronous request
// waits for its Task anyway; when a worker is free and nothing is queued
// ahead, the scheduler gives the Task back instead of waking a worker, and
// the submitter runs it itself once its inputs are written: no thread
// hand-over in either direction, and nobody spins while the card works.
//
// Contract: made and used on the submitting thread only. The scheduler
// fills it while that thread's push routes the Task (it checks the thread);
// the submitter calls run() once its inputs are settled, done or failed. A
// Task held here must end: when nobody ran it (the submitter left early,
// by an exception) the destructor fails it, so its completion is always
// settled and nobody waits for inputs that never come.

#include <functional>
#include <thread>
#include <utility>

namespace quenlark {

class SubmitterRun {
 public:
  SubmitterRun() = default;
  ~SubmitterRun() { end(false); }
  SubmitterRun(const SubmitterRun&) = delete;
  SubmitterRun& operator=(const SubmitterRun&) = delete;

  // Whether the calling thread is the one that made this.
  bool onSubmitter() const { return std::this_thread::get_id() == submitter_; }
  bool held() const { return static_cast<bool>(body_); }
  // Called by the scheduler, on the submitting thread, with what ends the
  // Task: body(true) runs it, body(false) fails it; it must not throw.
  void hold(std::function<void(bool)> body) { body_ = std::move(body); }
  // Runs the held Task, if any, on this thread; it is settled on return.
  void run() { end(true); }

 private:
  void end(bool run) {
    if (!body_) return;
    std::function<void(bool)> body = std::move(body_);
    body_ = nullptr;
    body(run);
  }

  std::thread::id submitter_ = std::this_thread::get_id();
  std::function<void(bool)> body_;
};

}  // namespace quenlark
