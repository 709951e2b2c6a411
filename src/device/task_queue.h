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
// is both closed and empty. No other lock is taken while its mutex is held,
// except by its forwarder.
template <typename E>
class TaskQueue {
 public:
  // Results of `push`. Callers only tell kPushed from anything else and map
  // the refusal to their own status.
  static constexpr int kPushed = 0;
  static constexpr int kClosed = 2;

  // Takes each pushed element on the pushing thread, where a consumer would
  // otherwise have to be woken to pop it: one thread hand-over less per
  // element. While one is attached the queue holds nothing, so elements
  // reach it in push order and never overtake one a consumer still holds.
  // It is called under the queue's mutex: it must not block, call back into
  // the queue, or take a lock that is ever held while this queue's mutex is
  // wanted.
  class Forwarder {
   public:
    // True when it took `element`. False when it could not, and the queue
    // must close: the element is left as it was, and the push refused.
    virtual bool forward(E& element) = 0;

   protected:
    ~Forwarder() = default;
  };

  TaskQueue() = default;
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // kPushed when stored or forwarded; kClosed when the queue is closed, or
  // closes because its forwarder could not take the element, which then
  // stays with the caller.
  int push(E&& element) {
    enum class Wake { kNone, kOne, kAll } wake = Wake::kNone;
    {
      LockGuard lock(mutex_);
      if (!open_) return kClosed;
      if (forwarder_ != nullptr) {
        if (forwarder_->forward(element)) return kPushed;
        closeLocked();
        wake = Wake::kAll;
      } else {
        elements_.push_back(std::move(element));
        size_.store(elements_.size(), std::memory_order_release);
        // A lone element goes to the consumer spinning for it; waking a
        // sleeping one too would only make it find the queue empty. Read
        // under the mutex: a spinner that gives up clears its mark before
        // it takes the mutex to look for itself, so either it finds the
        // element or this push sees it gone and wakes a sleeper.
        if (!(elements_.size() == 1 && spinner_.spinning())) wake = Wake::kOne;
      }
    }
    // Notify after unlocking so the woken consumer does not block on the
    // mutex we still hold.
    if (wake == Wake::kOne) cv_.notify_one();
    if (wake == Wake::kAll) {
      cv_.notify_all();
      return kClosed;
    }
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

  // The oldest element moved into `out` when there is one, without waiting;
  // false when the queue holds none, open or closed.
  [[nodiscard]] bool tryPop(E& out) {
    if (size_.load(std::memory_order_acquire) == 0) return false;
    LockGuard lock(mutex_);
    if (elements_.empty()) return false;
    out = std::move(elements_.front());
    elements_.pop_front();
    size_.store(elements_.size(), std::memory_order_release);
    return true;
  }

  // Refuses further elements and wakes every waiting consumer, so each of
  // them returns once the queue is drained.
  void close() {
    {
      LockGuard lock(mutex_);
      closeLocked();
    }
    cv_.notify_all();
  }

  // Attaches `forwarder` in place of any other and hands it what the queue
  // holds, in order. When it cannot take one of them the queue closes and
  // keeps that element and the rest for its consumers.
  void attachForwarder(Forwarder& forwarder) {
    bool closed = false;
    {
      LockGuard lock(mutex_);
      forwarder_ = &forwarder;
      while (!elements_.empty() && !closed) {
        closed = !forwarder.forward(elements_.front());
        if (!closed) elements_.pop_front();
      }
      size_.store(elements_.size(), std::memory_order_release);
      if (closed) closeLocked();
    }
    if (closed) cv_.notify_all();
  }

  // Detaches `forwarder` when it is the one attached: once this returns it
  // is not called again, and pushes queue their elements for the
  // consumers.
  void detachForwarder(const Forwarder& forwarder) {
    LockGuard lock(mutex_);
    if (forwarder_ == &forwarder) forwarder_ = nullptr;
  }

  // Accepts elements again.
  void open() {
    LockGuard lock(mutex_);
    open_ = true;
    openHint_.store(true, std::memory_order_release);
  }

 private:
  void closeLocked() ZK_REQUIRES(mutex_) {
    open_ = false;
    openHint_.store(false, std::memory_order_release);
  }

  Mutex mutex_;
  std::deque<E> elements_ ZK_GUARDED_BY(mutex_);
  bool open_ ZK_GUARDED_BY(mutex_) = true;
  Forwarder* forwarder_ ZK_GUARDED_BY(mutex_) = nullptr;
  std::condition_variable cv_;
  // Copies of the element count and the open state, written under the
  // mutex, for the spinning consumer to watch without taking it; the
  // decision is always made again under the mutex.
  std::atomic<size_t> size_{0};
  std::atomic<bool> openHint_{true};
  SpinnerSlot spinner_;
};

}  // namespace quenlark
