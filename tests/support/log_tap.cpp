#include "log_tap.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace zktest {

namespace {

// Not a base_sink: its lock would be held across the calls into the
// listeners, and a listener that holds a line back (the Python tests' log
// gate) must let other threads' lines pass meanwhile.
class LogTap final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& message) override {
    std::vector<Entry*> called;
    {
      std::lock_guard lock(mutex_);
      for (Entry& entry : entries_) {
        if (entry.detaching) continue;
        ++entry.inFlight;
        called.push_back(&entry);
      }
    }
    // Every call counted in is counted out, also when a listener throws.
    struct Release {
      LogTap& tap;
      std::vector<Entry*>& entries;
      ~Release() {
        {
          std::lock_guard lock(tap.mutex_);
          for (Entry* entry : entries) --entry->inFlight;
        }
        tap.idle_.notify_all();
      }
    } release{*this, called};
    for (Entry* entry : called) entry->listener->onLog(message);
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void attach(LogListener& listener) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{&listener});
  }
  void detach(LogListener& listener) {
    std::unique_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->listener != &listener || it->detaching) continue;
      // No new call starts; the ones under way end first.
      it->detaching = true;
      idle_.wait(lock, [&] { return it->inFlight == 0; });
      entries_.erase(it);
      return;
    }
  }

 private:
  struct Entry {
    LogListener* listener;
    size_t inFlight = 0;
    bool detaching = false;
  };
  std::mutex mutex_;
  std::condition_variable idle_;
  // A list: an entry stays where it is while calls into it are under way.
  std::list<Entry> entries_;
};

std::atomic<LogTap*> installedTap{nullptr};

bool heldByDefaultLogger(const LogTap& tap) {
  for (const spdlog::sink_ptr& sink : spdlog::default_logger_raw()->sinks())
    if (sink.get() == &tap) return true;
  return false;
}

// Installed lazily, the tap would change the sink list under whatever
// thread of the runtime logs at that moment: a program that never
// installed it is told so.
LogTap& tap() {
  LogTap* const installed = installedTap.load(std::memory_order_acquire);
  if (installed == nullptr) throw std::logic_error("the log tap was not installed before the program's threads");
  return *installed;
}

}  // namespace

void installLogTap() {
  static const std::shared_ptr<LogTap> installed = [] {
    auto made = std::make_shared<LogTap>();
    // Last: a listener that throws keeps the line from no other sink.
    spdlog::default_logger()->sinks().push_back(made);
    installedTap.store(made.get(), std::memory_order_release);
    // Kept here as well: a program that replaces the default logger drops
    // the old one's sinks.
    return made;
  }();
  static_cast<void>(installed);
}

void logEveryLevelToTheTapOnly() {
  LogTap& only = tap();
  for (const spdlog::sink_ptr& sink : spdlog::default_logger_raw()->sinks())
    if (sink.get() != &only) sink->set_level(spdlog::level::off);
  spdlog::default_logger_raw()->set_level(spdlog::level::trace);
}

OnlyTapListens::OnlyTapListens() {
  for (const spdlog::sink_ptr& sink : spdlog::default_logger_raw()->sinks()) {
    saved_.push_back(sink->level());
    if (sink.get() != &tap()) sink->set_level(spdlog::level::off);
  }
}

OnlyTapListens::~OnlyTapListens() {
  const std::vector<spdlog::sink_ptr>& sinks = spdlog::default_logger_raw()->sinks();
  for (size_t i = 0; i < sinks.size() && i < saved_.size(); ++i) sinks[i]->set_level(saved_[i]);
}

LogAttachment::LogAttachment(LogListener& listener) : listener_(listener) {
  LogTap& installed = tap();
  if (!heldByDefaultLogger(installed))
    throw std::logic_error("the default logger was replaced by one without the log tap: nothing would be heard");
  installed.attach(listener_);
}

LogAttachment::~LogAttachment() { tap().detach(listener_); }

}  // namespace zktest
