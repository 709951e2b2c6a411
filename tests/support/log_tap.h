#pragma once

// The one sink through which tests see what the runtime logs. The logging
// library reads the default logger's sink list on every line without a
// lock, and the runtime's threads (scheduler workers, watchdogs, pipeline
// stages) log whenever they like: a sink added or removed while one of
// them logs is a use of freed memory. So the tap is added once, before any
// such thread exists, and never removed; what a test captures attaches to
// it and detaches from it under the tap's own lock.

#include <vector>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

namespace zktest {

// Receives every line the default logger lets through while attached, on
// the thread that logs it. Lines of several threads may arrive at once.
// A listener may throw: the line then reaches no listener attached after
// it, and the exception goes to the logging thread as a sink's would.
class LogListener {
 public:
  virtual void onLog(const spdlog::details::log_msg& message) = 0;

 protected:
  ~LogListener() = default;
};

// Adds the tap to the default logger's sinks, once per process; later
// calls do nothing. Every program that attaches listeners calls it before
// any thread of the runtime starts: the test programs before main
// (logging_ready.cpp), the Python test module when it is loaded.
void installLogTap();

// Attaches the listener behind those already attached for the
// attachment's lifetime. Its end waits for every call into the listener in
// flight, so the listener may go right after it. std::logic_error when the
// tap was not installed, or when the default logger was replaced by one
// without it (a capture there would hear nothing).
class LogAttachment {
 public:
  explicit LogAttachment(LogListener& listener);
  ~LogAttachment();
  LogAttachment(const LogAttachment&) = delete;
  LogAttachment& operator=(const LogAttachment&) = delete;

 private:
  LogListener& listener_;
};

// For the rest of the program the default logger lets every level through
// and only the tap hears it: for a program that runs hostile input down
// every logging path without printing what it logs. Nothing is replaced.
void logEveryLevelToTheTapOnly();

// Silences every other sink of the default logger (the console) while it
// lives, for a test whose threads log more than a reader wants to see. Only
// the sinks' levels change, never the list.
class OnlyTapListens {
 public:
  OnlyTapListens();
  ~OnlyTapListens();
  OnlyTapListens(const OnlyTapListens&) = delete;
  OnlyTapListens& operator=(const OnlyTapListens&) = delete;

 private:
  std::vector<spdlog::level::level_enum> saved_;
};

}  // namespace zktest
