#pragma once

// Spin-then-block for the hand-overs of a request between threads. Waking
// a sleeping thread costs tens of microseconds on some machines (a futex
// wake-up and a context switch, more on a virtual machine), and one
// inference hands its work over three times; a waiter that keeps its CPU
// for a short while sees the hand-over within a fraction of a microsecond.
// Spinning only pays with CPUs to spare: on a small machine the spinner
// would take the CPU from the thread it waits for, so there it is off and
// every wait blocks at once. On a larger machine that is busy the same
// happens one spin at a time: the thread waited for is not running, the
// spin runs out, and the CPU it burnt was taken from someone. Each place
// that spins therefore keeps a history of its spins and stops spinning for
// a while after one that ran out (`SpinBackoff`).

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quenlark {

// How long one wait spins before it blocks: longer than the usual gap
// between a request's hand-overs, short enough that an idle runtime stops
// burning CPU at once.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// Whether waits spin before they block in this process: the CPUs it may
// run on, read once, are at least `kMinSpinningCpus`.
inline constexpr unsigned kMinSpinningCpus = 4;
bool spinningPays();

// Tells the processor this is a spin loop: it yields the core's resources
// to its sibling hyperthread and eases the exit from the loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// How many waits of one place block at once after spins that ran out: one
// after the first, twice as many after each further one in a row, at most
// this many. A spin that sees the hand-over makes the next wait spin again.
inline constexpr uint32_t kMaxSpinSkips = 256;

// The spin history of one place that waits. Its counters are hints shared
// by every thread waiting there: a lost update costs one spin more or
// less, never a wait.
class SpinBackoff {
 public:
  // Whether this wait may spin; false while the place is backing off, and
  // the wait counts as one of those that block at once.
  bool shouldSpin() {
    uint32_t skips = skips_.load(std::memory_order_relaxed);
    while (skips != 0) {
      if (skips_.compare_exchange_weak(skips, skips - 1, std::memory_order_relaxed)) return false;
    }
    return true;
  }

  // Records how a spin ended.
  void record(bool sawHandOver) {
    if (sawHandOver) {
      if (failures_.load(std::memory_order_relaxed) != 0) failures_.store(0, std::memory_order_relaxed);
      return;
    }
    const uint32_t failures = failures_.load(std::memory_order_relaxed) + 1;
    failures_.store(failures, std::memory_order_relaxed);
    const uint32_t shift = failures - 1 < 8 ? failures - 1 : 8;
    const uint32_t skips = 1U << shift;
    skips_.store(skips < kMaxSpinSkips ? skips : kMaxSpinSkips, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> skips_{0};
  std::atomic<uint32_t> failures_{0};
};

namespace detail {

// Polls `ready` until it is true or kSpinBudget has passed.
template <typename Ready>
bool spinFor(Ready& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
  for (uint32_t i = 1;; ++i) {
    cpuRelax();
    if (ready()) return true;
    // The clock costs more than a poll: read it every few dozen.
    if ((i & 31U) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace detail

// Polls `ready` once, then for up to kSpinBudget when spinning pays and
// `backoff` lets it; whether it became true. The caller then blocks as it
// would without the spin, so a false answer costs only the time spent.
template <typename Ready>
bool spinUntil(Ready&& ready, SpinBackoff& backoff) {
  if (ready()) return true;
  if (!spinningPays() || !backoff.shouldSpin()) return false;
  const bool sawHandOver = detail::spinFor(ready);
  backoff.record(sawHandOver);
  return sawHandOver;
}

// The same with the history of the place that calls it: each `ready` type
// (each lambda written at a call site) keeps its own.
template <typename Ready>
bool spinUntil(Ready&& ready) {
  static SpinBackoff backoff;
  return spinUntil(ready, backoff);
}

// Lets one waiter of an object spin while the others block at once: the
// first to arrive watches for the hand-over, and spinning threads never
// outnumber the objects waited on.
class SpinnerSlot {
 public:
  // Spins on `ready` when no other waiter of this slot spins; false when
  // it did not spin or `ready` stayed false.
  template <typename Ready>
  bool spinUntil(Ready&& ready) {
    if (ready()) return true;
    if (!spinningPays() || !backoff_.shouldSpin()) return false;
    if (taken_.exchange(true, std::memory_order_acquire)) return false;
    const bool sawHandOver = detail::spinFor(ready);
    taken_.store(false, std::memory_order_release);
    backoff_.record(sawHandOver);
    return sawHandOver;
  }

  // Whether a waiter spins on this slot now.
  bool spinning() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> taken_{false};
  SpinBackoff backoff_;
};

}  // namespace quenlark
