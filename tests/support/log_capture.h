#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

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
// lifetime and restores it after.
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
  class Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace zktest
