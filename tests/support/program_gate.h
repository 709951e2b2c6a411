#pragma once

// Holds the programs a test wraps in it at their start: each started run
// waits at the gate until the test opens it, after telling that the first
// has come. For a test that must set something up while a core is known to
// be busy, without guessing from a time window.

#include <condition_variable>
#include <mutex>
#include <utility>

#include "emu/card_model.h"

namespace zktest {

class ProgramGate {
 public:
  emu::Program around(emu::Program program) {
    return [this, program = std::move(program)](emu::ProgramContext& context) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      return program(context);
    };
  }
  void awaitArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

}  // namespace zktest
