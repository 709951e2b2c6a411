#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qcommon {

// One begin ('B') or end ('E') event.
struct TSEvent {
  std::string name;
  std::string cat;
  int pid = 0;
  int tid = 0;     // the system thread id
  int64_t ts = 0;  // steady clock, microseconds
  char ph = 'B';
};

// Records events from any thread into memory and writes them to a Chrome
// trace file (a JSON array). Events go to one of two buffers; once it holds
// more than kFlushThreshold events a background thread writes it out while
// the other buffer takes new events. Names and categories are written as
// they are, so they must not hold quotes, backslashes or control characters.
// While tracing is off, an event or a scope costs one atomic load: the
// activities it marks lie on the inference paths of every thread.
class TSEventTracer {
 public:
  static constexpr size_t kFlushThreshold = 100000;

  TSEventTracer() = default;
  ~TSEventTracer();
  TSEventTracer(const TSEventTracer&) = delete;
  TSEventTracer& operator=(const TSEventTracer&) = delete;

  // Opens (truncates) the file and starts recording. True when tracing is
  // on afterwards; while it is on already, the path is ignored.
  bool start(const std::string& path);
  // Writes what is left, closes the file and stops recording. Harmless when
  // tracing is off.
  void stop();
  // True when the event was recorded (tracing is on).
  bool addEvent(std::string_view cat, std::string_view name, char ph) { return isOn() && record(cat, name, ph); }
  // Whether tracing is on; it may change at any moment after the answer.
  bool isOn() const { return on_.load(std::memory_order_relaxed); }
  // Writes out the events of one buffer and empties it: the body of the
  // flush thread, also called by stop.
  void flushEvents(int index);

 private:
  struct Buffer {
    std::vector<TSEvent> events;
    bool enabled = false;
  };
  bool record(std::string_view cat, std::string_view name, char ph);
  void writeEvent(const TSEvent& event);

  // Guards the flags, the current index, appending, and the flush-thread
  // handle.
  std::mutex mutex_;
  Buffer buffers_[2];
  std::thread flush_thread_;
  // Touched only by start, stop and the flush thread; see tracer.cpp.
  FILE* file_ = nullptr;
  bool enabled_ = false;
  uint8_t current_ = 0;
  bool flush_idle_ = true;
  bool wrote_event_ = false;
  // Held across the whole of start and of stop, so they never interleave.
  std::mutex control_mutex_;
  // enabled_ as the lock-free first test of every event; set and cleared
  // under mutex_ with it, and tested again under mutex_ before recording.
  std::atomic<bool> on_{false};
};

// The process-wide tracer.
extern TSEventTracer globalEventTracer;

// Records a begin event now and the matching end event when it goes. A
// scope that begins while tracing is off records neither, and costs that
// one atomic load.
class TSEventScope {
 public:
  TSEventScope(TSEventTracer* tracer, std::string_view cat, std::string_view name)
      : tracer_(tracer->isOn() ? tracer : nullptr) {
    if (tracer_ != nullptr) begin(cat, name);
  }
  ~TSEventScope() {
    if (tracer_ != nullptr) end();
  }
  TSEventScope(const TSEventScope&) = delete;
  TSEventScope& operator=(const TSEventScope&) = delete;

 private:
  void begin(std::string_view cat, std::string_view name);
  void end();

  TSEventTracer* tracer_;  // null when tracing was off at the start
  std::string name_;
  std::string cat_;
};

}  // namespace qcommon
