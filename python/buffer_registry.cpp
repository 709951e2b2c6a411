#include "buffer_registry.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zkpy {

namespace {

struct Memory {
  uint64_t bytes = 0;
  const void* owner = nullptr;
  // Calls that hold it in use.
  uint32_t uses = 0;
  // Being given back: no new use may start.
  bool going = false;
};

// Calls that release the interpreter lock use it, so it has a lock of its
// own.
struct Registry {
  std::mutex mutex;
  // Signalled when the last use of memory being given back ends.
  std::condition_variable idle;
  std::map<const int8_t*, Memory> memory;
  // Model to the accelerator it is launched on.
  std::map<const void*, const void*> launches;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Marks the memory that `matches` as going and tells whether any of it is
// still in use. Marked again on every look, for memory handed out while
// the caller waited. Under the registry's lock.
template <typename Matches>
bool markGoing(Registry& r, const Matches& matches) {
  bool busy = false;
  for (auto& [data, memory] : r.memory) {
    if (!matches(data, memory)) continue;
    memory.going = true;
    busy = busy || memory.uses > 0;
  }
  return busy;
}

// Forgets the memory that `matches` once no call uses it, then runs
// `alsoForget` under the same lock. Waits without the interpreter lock;
// the last look and the forgetting are made with it, so the caller's
// native call that frees the memory follows before any new buffer is
// handed out or any new use starts.
template <typename Matches, typename AlsoForget>
void forgetWhenUnused(const Matches& matches, const AlsoForget& alsoForget) {
  Registry& r = registry();
  for (;;) {
    {
      std::lock_guard lock(r.mutex);
      if (!markGoing(r, matches)) {
        std::erase_if(r.memory, [&](const auto& entry) { return matches(entry.first, entry.second); });
        alsoForget();
        return;
      }
    }
    // The lock is let go before the interpreter lock is taken back.
    py::gil_scoped_release unlocked;
    std::unique_lock lock(r.mutex);
    r.idle.wait(lock, [&] { return !markGoing(r, matches); });
  }
}

void forgetWhenUnused(const auto& matches) {
  forgetWhenUnused(matches, [] {});
}

}  // namespace

void rememberBufferMemory(const int8_t* data, uint64_t bytes, const void* owner) {
  std::lock_guard lock(registry().mutex);
  // Memory at an address still known is memory handed out anew: its uses
  // stay counted, and if it is being given back, it goes too.
  Memory& memory = registry().memory[data];
  memory.bytes = bytes;
  memory.owner = owner;
}

void forgetBufferMemory(const std::vector<quenlark::Buffer>& records, const void* owner) {
  forgetWhenUnused([&](const int8_t* address, const Memory& memory) {
    return memory.owner == owner && std::any_of(records.begin(), records.end(),
                                                [address](const quenlark::Buffer& record) { return record.data == address; });
  });
}

void forgetBuffersOf(const void* owner) {
  forgetWhenUnused([owner](const int8_t*, const Memory& memory) { return memory.owner == owner; },
                   [owner] { registry().launches.erase(owner); });
}

void rememberLaunch(const void* owner, const void* accelerator) {
  std::lock_guard lock(registry().mutex);
  registry().launches[owner] = accelerator;
}

void forgetBuffersOn(const void* accelerator) {
  Registry& r = registry();
  // Looked up at every look: a model disposed and launched elsewhere
  // meanwhile is no longer this accelerator's.
  forgetWhenUnused(
      [&](const int8_t*, const Memory& memory) {
        const auto launch = r.launches.find(memory.owner);
        return launch != r.launches.end() && launch->second == accelerator;
      },
      [&] { std::erase_if(r.launches, [&](const auto& launch) { return launch.second == accelerator; }); });
}

std::optional<uint64_t> bufferMemoryBytes(const int8_t* data) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().memory.find(data);
  if (found == registry().memory.end() || found->second.going) return std::nullopt;
  return found->second.bytes;
}

std::optional<BufferMemoryState> bufferMemoryState(const int8_t* data) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().memory.find(data);
  if (found == registry().memory.end()) return std::nullopt;
  return BufferMemoryState{found->second.uses, found->second.going};
}

BufferUse::BufferUse(const std::vector<quenlark::Buffer>& records) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Every record is checked before any is held, so a refusal holds nothing.
  for (const quenlark::Buffer& buffer : records) {
    if (buffer.data == nullptr) continue;
    const auto found = r.memory.find(buffer.data);
    if (found == r.memory.end() || found->second.going)
      throw std::domain_error("Buffer's memory is no longer held: it has been released");
    if (buffer.size > found->second.bytes) {
      throw std::domain_error("Buffer size " + std::to_string(buffer.size) + " exceeds its memory of " +
                              std::to_string(found->second.bytes) + " bytes");
    }
  }
  held_.reserve(records.size());
  for (const quenlark::Buffer& buffer : records) {
    if (buffer.data == nullptr) continue;
    ++r.memory[buffer.data].uses;
    held_.push_back(buffer.data);
  }
}

BufferUse::~BufferUse() {
  Registry& r = registry();
  bool awaited = false;
  {
    std::lock_guard lock(r.mutex);
    for (const int8_t* data : held_) {
      // Memory in use is never forgotten, so it is still there.
      const auto found = r.memory.find(data);
      if (found == r.memory.end()) continue;
      Memory& memory = found->second;
      --memory.uses;
      awaited = awaited || (memory.going && memory.uses == 0);
    }
  }
  if (awaited) r.idle.notify_all();
}

}  // namespace zkpy
