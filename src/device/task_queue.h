#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <utility>

#include "base/spin_wait.h"
#include "base/thread_annotations.h"
#include "quenlark/status_code.h"

namespace quenlark {

// Closable, blocking first-in-first-out queue that carries NPU work between
// threads. Any number of producers and consumers; a closed queue still
// delivers what it holds, in order, and `pop` reports the end only once it
// is both closed and empty. Its mutex is the innermost lock: no other is
// taken while it is held.
template <typename E>
class TaskQueue {
 public:
  // Results of `push`. Callers only tell kPushed from anything else and map
  // the refusal to their own status.
  static constexpr int kPushed = 0;
  static constexpr int kClosed = 2;

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // kPushed when stored; kClosed when the queue is closed, and the element
  // then stays with the caller.
  int push(E&& element) {
    bool spinnerTakesIt = false;
    {
      LockGuard lock(mutex_);
      if (!open_) return kClosed;
      elements_.push_back(std::move(element));
      size_.store(elements_.size(), std::memory_order_release);
      // A lone element goes to the consumer spinning for it; waking a
      // sleeping one too would only make it find the queue empty. Read
      // under the mutex: a spinner that gives up clears its mark before
      // it takes the mutex to look for itself, so either it finds the
      // element or this push sees it gone and wakes a sleeper.
      spinnerTakesIt = elements_.size() == 1 && spinner_.spinning();
    }
    // Notify after unlocking so the woken consumer does not block on the
    // mutex we still hold.
    if (!spinnerTakesIt) cv_.notify_one();
    return kPushed;
  }

  // OK with the oldest element moved into `out`; Model_TaskQueueClosed once
  // the queue is closed and empty. Blocks while it is open and empty; one
  // consumer at a time spins briefly first, so an element pushed soon after
  // is taken without a wake-up.
  StatusCode pop(E& out) {
    spinner_.spinUntil([this] {
      return size_.load(std::memory_order_acquire) != 0 || !openHint_.load(std::memory_order_acquire);
    });
    UniqueLock lock(mutex_);
    while (elements_.empty()) {
      if (!open_) return StatusCode::Model_TaskQueueClosed;
      cv_.wait(lock.native());
    }
    out = std::move(elements_.front());
    elements_.pop_front();
    size_.store(elements_.size(), std::memory_order_release);
    return StatusCode::OK;
  }

  // Refuses further elements and wakes every waiting consumer, so each of
  // them returns once the queue is drained.
  void close() {
    {
      LockGuard lock(mutex_);
      open_ = false;
      openHint_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
  }

  // Accepts elements again.
  void open() {
    LockGuard lock(mutex_);
    open_ = true;
    openHint_.store(true, std::memory_order_release);
  }

 private:
  Mutex mutex_;
  std::deque<E> elements_ ZK_GUARDED_BY(mutex_);
  bool open_ ZK_GUARDED_BY(mutex_) = true;
  std::condition_variable cv_;
  // Copies of the element count and the open state, written under the
  // mutex, for the spinning consumer to watch without taking it; the
  // decision is always made again under the mutex.
  std::atomic<size_t> size_{0};
  std::atomic<bool> openHint_{true};
  SpinnerSlot spinner_;
};

}  // namespace quenlark
