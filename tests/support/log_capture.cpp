/*
 * Collects the default logger's messages while a LogCapture lives and answers queries from copies
 * of them. The listener guards its list with a mutex, since messages may arrive from other threads
 * while a test reads or clears it.
 */
#include "log_capture.h"

#include <spdlog/spdlog.h>

namespace zktest {

class LogCapture::Records final : public LogListener {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }
  void onLog(const spdlog::details::log_msg& msg) override {
    // The message only views its text, so the record copies it; null source names become empty
    // strings.
    LogRecord record{msg.level, std::string(msg.payload.begin(), msg.payload.end()),
                     msg.source.funcname ? msg.source.funcname : "", msg.source.filename ? msg.source.filename : ""};
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(std::move(record));
  }

 private:
  std::mutex mutex_;
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture()
    : records_(std::make_unique<Records>()),
      saved_level_(spdlog::default_logger_raw()->level()),
      attachment_(std::make_unique<LogAttachment>(*records_)) {
  // Comes after the old level was saved in the initializer list; trace messages stay below the new
  // level.
  spdlog::default_logger_raw()->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  // Detaching comes first, so restoring the level happens with nothing listening. The level goes
  // back to whichever logger is the default now, so a test should not swap it meanwhile.
  attachment_.reset();
  spdlog::default_logger_raw()->set_level(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const { return records_->records(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (const auto& r : records_->records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& message) const {
  // The message must match in full; a part of it does not count.
  for (const auto& r : records_->records())
    if (r.level == level && r.message == message) return true;
  return false;
}

size_t LogCapture::count(spdlog::level::level_enum level) const {
  size_t n = 0;
  for (const auto& r : records_->records()) n += r.level == level;
  return n;
}

void LogCapture::clear() { records_->clear(); }

}  // namespace zktest
