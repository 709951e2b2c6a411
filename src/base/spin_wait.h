#pragma once

// Spin-then-block for the hand-overs of a request between threads. Waking
// a sleeping thread costs tens of microseconds on some machines (a futex
// wake-up and a context switch, more on a virtual machine), and one
// inference hands its work over three times; a waiter that keeps its CPU
// for a short while sees the hand-over within a fraction of a microsecond.
// Spinning only pays with CPUs to spare: on a small machine the spinner
// would take the CPU from the thread it waits for, so there it is off and
// every wait blocks at once.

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

// Polls `ready` for up to kSpinBudget when spinning pays; whether it
// became true. The caller then blocks as it would without the spin, so a
// false answer costs only the time spent.
template <typename Ready>
bool spinUntil(Ready&& ready) {
  if (ready()) return true;
  if (!spinningPays()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kSpinBudget;
  for (uint32_t i = 1;; ++i) {
    cpuRelax();
    if (ready()) return true;
    // The clock costs more than a poll: read it every few dozen.
    if ((i & 31U) == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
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
    if (taken_.exchange(true, std::memory_order_acquire)) return false;
    const bool result = quenlark::spinUntil(ready);
    taken_.store(false, std::memory_order_release);
    return result;
  }

  // Whether a waiter spins on this slot now.
  bool spinning() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace quenlark
