#pragma once

// Steps that give something back run every one, whatever one of them
// throws: a driver's or a log sink's exception from the first must not
// leave the others' memory, registrations or buffers held. The first
// exception is kept for the caller, who lets it go, or describes it, once
// everything has been given back.
//
//   EveryStep steps;
//   for (const Piece& piece : pieces) steps.run([&] { free(piece); });
//   steps.rethrowFirst();

#include <exception>
#include <utility>

namespace quenlark {

class EveryStep {
 public:
  // Runs the step; what it throws is kept when it is the first.
  template <typename Step>
  void run(Step&& step) noexcept {
    try {
      std::forward<Step>(step)();
    } catch (...) {
      if (!first_) first_ = std::current_exception();
    }
  }

  // The first exception a step threw, null when none did; the steps are
  // then rid of it.
  std::exception_ptr takeFirst() noexcept { return std::exchange(first_, nullptr); }
  // Throws the first exception a step threw, if one did.
  void rethrowFirst() {
    if (std::exception_ptr first = takeFirst()) std::rethrow_exception(first);
  }

 private:
  std::exception_ptr first_;
};

}  // namespace quenlark
