#include "log_capture.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace zktest {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end()),
                        msg.source.funcname ? msg.source.funcname : "", msg.source.filename ? msg.source.filename : ""});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto logger = spdlog::default_logger();
  saved_level_ = logger->level();
  logger->sinks().push_back(sink_);
  logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto logger = spdlog::default_logger();
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  logger->set_level(saved_level_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->records(); }

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (const auto& r : sink_->records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(spdlog::level::level_enum level, const std::string& message) const {
  for (const auto& r : sink_->records())
    if (r.level == level && r.message == message) return true;
  return false;
}

size_t LogCapture::count(spdlog::level::level_enum level) const {
  size_t n = 0;
  for (const auto& r : sink_->records()) n += r.level == level;
  return n;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace zktest
