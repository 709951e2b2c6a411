#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quenlark/type.h"

namespace emu {

// What happened on the card, in the order it happened.
enum class EventKind : uint8_t {
  Read = 0,       // card memory read: address, size, region
  Write,          // card memory written: address, size, region
  RegisterRead,   // address, value
  RegisterWrite,  // address, value
  Start,          // core, value = run index, address = command-queue address, size = the run's latency in µs
  Complete,       // core, value = run index, size = 1 done / 0 failed (effects visible from here on)
  Reset,          // core: its run stopped without effects
  Wait,           // core, value = timeout asked for in ns, size = 0 done / 1 timed out / 2 failed
  Claim,          // core, value = lock id (one event per core claimed)
  ClaimRefused,   // core = first core asked for, detail = why
  Release,        // core
  BlockAllocate,  // address, size
  BlockFree,      // address, size
  Sync,           // address, size, value = 1 towards the card / 0 towards the host
  HostBuffer,     // address = host address, size; value = 1 allocated / 0 freed
  Fault,          // address, size, detail
  // A global core's executor takes up the next op of its scenario: core =
  // the global core, value = the op's place in the scenario from 0, address
  // and size = its slot on the card (the copied range's source for a copy,
  // 0 without either), detail = the op's name and parameters.
  ScenarioOp,
};

const char* toString(EventKind kind);

// Who moved the bytes of a memory event.
enum class Origin : uint8_t {
  Host = 0,     // a transfer the host asked for (a Driver call or a kernel request)
  Program = 1,  // a program running on a core, when its run completes
  Mapping = 2,  // a host mapping of card memory, synchronised by a request
  Executor = 3,  // a global core's executor, as it goes: its scenario, the images it loads, its copies
};

struct Event {
  uint64_t seq = 0;     // position in the journal, from 1
  uint32_t thread = 0;  // the tag of the thread that caused it
  EventKind kind = EventKind::Read;
  Origin origin = Origin::Host;
  quenlark::CoreId core{quenlark::Cluster::Error, quenlark::Core::Error};
  uint64_t address = 0;
  uint64_t size = 0;
  uint64_t value = 0;
  std::string region;   // the region of the first byte: "cluster0.core1.RMEM", "registers", ...
  std::string section;  // its memory section alone: "RMEM", "DDR", ... (empty for the register file)
  std::string detail;
  // A memory event of a program (Origin::Program): the core whose run made
  // it, whichever region it reached.
  quenlark::CoreId byCore{quenlark::Cluster::Error, quenlark::Core::Error};
};

// Selects events; every field that is set must match. `before` and
// `after` bound the sequence number (exclusive).
struct EventFilter {
  std::optional<EventKind> kind{};
  std::optional<quenlark::CoreId> core{};
  std::optional<Origin> origin{};
  std::optional<std::string> section{};
  std::optional<std::string> region{};
  std::optional<uint32_t> thread{};
  std::optional<uint64_t> address{};  // events whose range holds this address
  std::optional<uint64_t> after{};
  std::optional<uint64_t> before{};

  bool matches(const Event& event) const;
};

// The card's record of events, for tests that state what reached the card
// and in which order ("one RMEM write per core before the start"). Every
// event carries the tag of the thread that caused it. Safe to use from
// several threads.
//
// Recording is on from the start. Every access of every core appends under
// the journal's one mutex, and the journal only grows (a second of a
// four-core stream of short runs keeps about 200 000 events, tens of MB,
// allocated and first touched under that mutex), so a benchmark that
// measures the runtime above the card switches it off: no real card keeps
// such a record, and its cost is not the runtime's.
class Journal {
 public:
  // The calling thread's tag: 1 for the first thread that asks, counting up.
  static uint32_t threadTag();

  // Drops the event while recording is off; the events kept so far stay,
  // and the sequence numbers go on from the last one kept.
  void record(Event event);
  void setRecording(bool on) { recording_.store(on, std::memory_order_relaxed); }
  bool recording() const { return recording_.load(std::memory_order_relaxed); }
  std::vector<Event> events() const;
  std::vector<Event> select(const EventFilter& filter) const;
  size_t count(const EventFilter& filter) const;
  std::optional<Event> first(const EventFilter& filter) const;
  std::optional<Event> last(const EventFilter& filter) const;
  // One line per event, for a test's failure message.
  std::vector<std::string> describe(const EventFilter& filter = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  // A deque: a long run's journal grows by blocks, instead of moving every
  // event it holds, under the mutex every card access takes, each time a
  // vector would double.
  std::deque<Event> events_;
  uint64_t next_ = 1;
  std::atomic<bool> recording_{true};
};

}  // namespace emu
