#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/spin_wait.h"
#include "quenlark/type.h"

namespace quenlark {

// Completion state of one buffer of a request. Consumers wait on it buffer
// by buffer, so output conversion can start as soon as its own buffer is
// done. Done and failed are final; only a pending state is ever changed,
// under `mutex`, followed by a notify_all on `cv`; the state is atomic so
// that a waiter can watch it for a moment before it blocks. No other lock
// is taken while `mutex` is held; the accelerator's may be held around it.
struct BufferStatus {
  enum State : uint8_t { kPending = 0, kDone = 1, kFailed = 2 };

  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<uint8_t> state{kPending};

  // Moves a pending state to `to` and wakes every waiter; a done or failed
  // state stays as it is and nobody is woken. True when the state changed.
  // The waiters are woken after the mutex is released, so none of them
  // wakes only to block on it again.
  bool settle(State to) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != kPending) return false;
      state = to;
    }
    cv.notify_all();
    return true;
  }

  // Blocks while the state is pending, without a time limit; the final
  // state.
  State wait() {
    if (spinUntil([this] { return state.load(std::memory_order_acquire) != kPending; }))
      return static_cast<State>(state.load(std::memory_order_acquire));
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return state != kPending; });
    return static_cast<State>(state.load());
  }
};

// A buffer (data pointer and size) with its shared completion state.
struct TrackedBuffer {
  Buffer buffer;
  std::shared_ptr<BufferStatus> status;
};

}  // namespace quenlark
