#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "log_tap.h"

namespace zktest {

// One captured log call: its level, the formatted message alone, and the
// function that logged it.
struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
  std::string function;
  std::string file;
};

// Captures what the default logger writes while it lives, so tests assert
// log lines instead of reading them. Lowers the level to debug for its
// lifetime and restores it after. It listens at the process's log tap
// (log_tap.h), so it may come and go while the runtime's threads log.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages(spdlog::level::level_enum level) const;
  // True when some record has exactly this level and message.
  bool contains(spdlog::level::level_enum level, const std::string& message) const;
  size_t count(spdlog::level::level_enum level) const;
  void clear();

 private:
  class Records;
  std::unique_ptr<Records> records_;
  spdlog::level::level_enum saved_level_;
  // Last: detached, so that no call reaches the records, before they go.
  std::unique_ptr<LogAttachment> attachment_;
};

}  // namespace zktest
