#include "qcommon/tracer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace qcommon {

TSEventTracer globalEventTracer;

namespace {

constexpr char kTooLong[] = "{\"err\": \"Too long\"}";
constexpr size_t kEventTextSize = 256;

int64_t nowMicroseconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return ns.count() / 1000;
}

int threadId() { return static_cast<int>(::syscall(SYS_gettid)); }

}  // namespace

// Who touches what without the mutex: the file, wrote_event_ and the buffer
// being flushed belong to the flush thread from its start until it sets
// flush_idle_, and otherwise to start and stop, which hold control_mutex_
// and write to the file only once no flush thread is left.

TSEventTracer::~TSEventTracer() { stop(); }

bool TSEventTracer::start(const std::string& path) {
  std::lock_guard<std::mutex> control(control_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_) return true;
  }
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  // Flushed at once: a file that cannot take even the opening bracket (a
  // full disk) would otherwise only fail unseen, when the events are written.
  if (std::fputs("[\n", file) == EOF || std::fflush(file) != 0) {
    std::fclose(file);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = file;
  wrote_event_ = false;
  buffers_[0].enabled = true;
  buffers_[1].enabled = true;
  enabled_ = true;
  on_.store(true, std::memory_order_relaxed);
  return true;
}

void TSEventTracer::stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  std::thread flusher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    on_.store(false, std::memory_order_relaxed);
    enabled_ = false;
    buffers_[0].enabled = false;
    buffers_[1].enabled = false;
    flusher = std::move(flush_thread_);
  }
  if (flusher.joinable()) flusher.join();
  flushEvents(0);
  flushEvents(1);
  if (file_ != nullptr) {
    std::fputs("\n]\n", file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  current_ = 0;
  flush_idle_ = true;
}

bool TSEventTracer::record(std::string_view cat, std::string_view name, char ph) {
  std::lock_guard<std::mutex> lock(mutex_);
  Buffer& buffer = buffers_[current_];
  // Tracing may have stopped since the caller looked.
  if (!enabled_ || !buffer.enabled) return false;
  buffer.events.push_back(TSEvent{std::string(name), std::string(cat), static_cast<int>(::getpid()), threadId(),
                                  nowMicroseconds(), ph});
  if (buffer.events.size() > kFlushThreshold && flush_idle_) {
    const int full = current_;
    flush_idle_ = false;
    current_ = static_cast<uint8_t>(1 - current_);
    // The previous flush has set flush_idle_ as its last step, so this join
    // only waits for its thread to return.
    if (flush_thread_.joinable()) flush_thread_.join();
    flush_thread_ = std::thread([this, full] { flushEvents(full); });
  }
  return true;
}

void TSEventTracer::writeEvent(const TSEvent& event) {
  char text[kEventTextSize];
  const int length = std::snprintf(text, sizeof(text), "{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"%c\",\"pid\":%d,\"tid\":%d,\"ts\":%ld}",
                                   event.name.c_str(), event.cat.c_str(), event.ph, event.pid, event.tid,
                                   static_cast<long>(event.ts));
  const bool fits = length >= 0 && static_cast<size_t>(length) < sizeof(text);
  // A separator goes before every event but the first, so that the array
  // stays valid whatever the file is (a pipe has no position to ask).
  if (wrote_event_) std::fputs(",\n", file_);
  std::fputs(fits ? text : kTooLong, file_);
  std::fflush(file_);
  wrote_event_ = true;
}

void TSEventTracer::flushEvents(int index) {
  if (index != 0 && index != 1) return;
  Buffer& buffer = buffers_[index];
  if (file_ != nullptr) {
    for (const TSEvent& event : buffer.events) writeEvent(event);
  }
  buffer.events.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  flush_idle_ = true;
}

void TSEventScope::begin(std::string_view cat, std::string_view name) {
  name_ = name;
  cat_ = cat;
  tracer_->addEvent(cat_, name_, 'B');
}

void TSEventScope::end() { tracer_->addEvent(cat_, name_, 'E'); }

}  // namespace qcommon
