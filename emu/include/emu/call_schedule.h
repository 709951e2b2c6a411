#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace emu {

// What a scheduled fault does to its call: fails it with an error number,
// or cuts its transfer short to a number of bytes.
struct DueFault {
  int error = 0;
  std::optional<uint64_t> bytes{};
};

// Counts calls by kind and keeps the faults a test scheduled for the nth
// call of a kind from now on; each applies once. Safe to use from several
// threads.
template <typename Kind>
class CallSchedule {
 public:
  void fail(Kind kind, uint64_t nth, int error) { add(kind, nth, DueFault{error, std::nullopt}); }
  void shorten(Kind kind, uint64_t nth, uint64_t bytes) { add(kind, nth, DueFault{0, bytes}); }

  uint64_t count(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }

  // Counts the call; the fault due now, if any.
  std::optional<DueFault> enter(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t count = ++counts_[kind];
    const auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.kind == kind && e.at == count; });
    if (it == entries_.end()) return std::nullopt;
    const DueFault due = it->fault;
    entries_.erase(it);
    return due;
  }

 private:
  struct Entry {
    Kind kind;
    uint64_t at;  // the count of the call it is due for
    DueFault fault;
  };

  void add(Kind kind, uint64_t nth, DueFault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({kind, counts_[kind] + nth, fault});
  }

  mutable std::mutex mutex_;
  std::map<Kind, uint64_t> counts_;
  std::vector<Entry> entries_;
};

}  // namespace emu
