#pragma once

// A latch on the runtime's own log: it holds the first thread that logs a
// line containing a text until the test opens it, so that a test knows
// where that thread is (and what it holds) while it starts something else.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "log_tap.h"

namespace zktest {

class LogGate final : public LogListener {
 public:
  // Armed and listening from here on.
  explicit LogGate(std::string text);
  // Opens, then stops listening once no call into it is under way.
  ~LogGate();
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  // Whether a thread has reached the gate (it is held there until open()).
  bool reached();
  // Waits until a thread has reached the gate.
  void waitUntilReached();
  // Waits until `count` lines with the text have been logged, the held one
  // included; the later ones pass the gate.
  void waitForLines(size_t count);
  // Lets the held thread, and every later one, go on.
  void open();

  void onLog(const spdlog::details::log_msg& message) override;

 private:
  const std::string text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t lines_ = 0;
  bool opened_ = false;
  // Last: detached before the rest goes.
  LogAttachment attachment_;
};

}  // namespace zktest
