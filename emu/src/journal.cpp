/*
 * Keeps a log of events that several threads can write and query. record() stamps an event with a
 * thread tag and a sequence number and appends it to events_; the queries walk that list under
 * mutex_ and hand back copies, so results stay valid after later records or a clear(). An
 * EventFilter decides what a query sees, and describe() turns the selection into text.
 */
#include "emu/journal.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace emu {

namespace {

// Relaxed increments are enough, since a tag needs to be distinct but orders nothing. Tags start
// at 1.
std::atomic<uint32_t> nextThreadTag{1};

}  // namespace

const char* toString(EventKind kind) {
  switch (kind) {
    case EventKind::Read: return "read";
    case EventKind::Write: return "write";
    case EventKind::RegisterRead: return "register read";
    case EventKind::RegisterWrite: return "register write";
    case EventKind::Start: return "start";
    case EventKind::Complete: return "complete";
    case EventKind::Reset: return "reset";
    case EventKind::Wait: return "wait";
    case EventKind::Claim: return "claim";
    case EventKind::ClaimRefused: return "claim refused";
    case EventKind::Release: return "release";
    case EventKind::BlockAllocate: return "block allocate";
    case EventKind::BlockFree: return "block free";
    case EventKind::Sync: return "sync";
    case EventKind::HostBuffer: return "host buffer";
    case EventKind::Fault: return "fault";
    case EventKind::ScenarioOp: return "scenario op";
  }
  // Reached for a value outside the enumerators above.
  return "unknown";
}

// An unset field accepts any event, and the set ones must all hold.
bool EventFilter::matches(const Event& event) const {
  if (kind && event.kind != *kind) return false;
  if (core && !(event.core == *core)) return false;
  if (origin && event.origin != *origin) return false;
  if (section && event.section != *section) return false;
  if (region && event.region != *region) return false;
  if (thread && event.thread != *thread) return false;
  // The address must fall inside the event's range, with size 0 counted as one byte: an event at
  // 0x100 of size 4 matches 0x100 to 0x103. Testing the lower bound first keeps the subtraction
  // from wrapping, and no end address is computed that could overflow.
  if (address && (*address < event.address || *address - event.address >= std::max<uint64_t>(event.size, 1)))
    return false;
  // Both bounds are exclusive: after 3 and before 6 leaves events 4 and 5.
  if (after && event.seq <= *after) return false;
  if (before && event.seq >= *before) return false;
  return true;
}

// A thread gets its tag on its first call and keeps it, so tags follow the order of first use.
uint32_t Journal::threadTag() {
  thread_local const uint32_t tag = nextThreadTag.fetch_add(1, std::memory_order_relaxed);
  return tag;
}

void Journal::record(Event event) {
  if (!recording()) return;
  event.thread = threadTag();
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbering and appending share one lock, so the list stays in sequence order, which first() and
  // last() rely on.
  event.seq = next_++;
  events_.push_back(std::move(event));
}

std::vector<Event> Journal::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Event>(events_.begin(), events_.end());
}

std::vector<Event> Journal::select(const EventFilter& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> found;
  for (const Event& event : events_)
    if (filter.matches(event)) found.push_back(event);
  return found;
}

size_t Journal::count(const EventFilter& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Event& event : events_) n += filter.matches(event);
  return n;
}

std::optional<Event> Journal::first(const EventFilter& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Event& event : events_)
    if (filter.matches(event)) return event;
  return std::nullopt;
}

std::optional<Event> Journal::last(const EventFilter& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = events_.rbegin(); it != events_.rend(); ++it)
    if (filter.matches(*it)) return *it;
  return std::nullopt;
}

std::vector<std::string> Journal::describe(const EventFilter& filter) const {
  std::vector<std::string> lines;
  // select() takes mutex_ itself, so it must not be held here; the formatting then runs without
  // blocking recorders.
  for (const Event& event : select(filter)) {
    lines.push_back(fmt::format("#{} t{} {} core {:x}/{:x} 0x{:x}+0x{:x} value 0x{:x} {}{}{}", event.seq, event.thread,
                                toString(event.kind), static_cast<uint32_t>(event.core.cluster),
                                static_cast<uint32_t>(event.core.core), event.address, event.size, event.value,
                                event.region, event.detail.empty() ? "" : " ", event.detail));
  }
  return lines;
}

void Journal::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_ is left alone, so numbers go on rising and an older "after" bound still works.
  events_.clear();
}

}  // namespace emu
