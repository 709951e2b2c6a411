/*
 * Counts the log lines that contain the text and holds the thread logging the first one until
 * open(); one mutex guards count and flag, and one condition variable announces both.
 */
#include "log_gate.h"

#include <string_view>
#include <utility>

namespace zktest {

LogGate::LogGate(std::string text) : text_(std::move(text)), attachment_(*this) {}

// Opening comes first because the attachment's end waits for a call still held in onLog.
LogGate::~LogGate() { open(); }

bool LogGate::reached() {
  std::lock_guard lock(mutex_);
  return lines_ > 0;
}

void LogGate::waitUntilReached() { waitForLines(1); }

void LogGate::waitForLines(size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return lines_ >= count; });
}

void LogGate::open() {
  {
    std::lock_guard lock(mutex_);
    opened_ = true;
  }
  changed_.notify_all();
}

void LogGate::onLog(const spdlog::details::log_msg& message) {
  const std::string_view line(message.payload.data(), message.payload.size());
  if (line.find(text_) == std::string_view::npos) return;
  std::unique_lock lock(mutex_);
  const bool first = lines_++ == 0;
  changed_.notify_all();
  // The wait gives up the mutex, so later matching lines are still counted meanwhile.
  if (first) changed_.wait(lock, [this] { return opened_; });
}

}  // namespace zktest
