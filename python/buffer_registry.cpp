#include "buffer_registry.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zkpy {

namespace {

struct Memory {
  uint64_t bytes = 0;
  const void* owner = nullptr;
};

// Calls that release the interpreter lock read it, so it has a lock of its
// own.
struct Registry {
  std::mutex mutex;
  std::map<const int8_t*, Memory> memory;
  // Model to the accelerator it is launched on.
  std::map<const void*, const void*> launches;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void rememberBufferMemory(const int8_t* data, uint64_t bytes, const void* owner) {
  std::lock_guard lock(registry().mutex);
  registry().memory[data] = Memory{bytes, owner};
}

void forgetBufferMemory(const int8_t* data, const void* owner) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().memory.find(data);
  // A buffer of another model stays: releasing it here released nothing.
  if (found != registry().memory.end() && found->second.owner == owner) registry().memory.erase(found);
}

void forgetBuffersOf(const void* owner) {
  std::lock_guard lock(registry().mutex);
  std::erase_if(registry().memory, [owner](const auto& entry) { return entry.second.owner == owner; });
  registry().launches.erase(owner);
}

void rememberLaunch(const void* owner, const void* accelerator) {
  std::lock_guard lock(registry().mutex);
  registry().launches[owner] = accelerator;
}

void forgetBuffersOn(const void* accelerator) {
  std::lock_guard lock(registry().mutex);
  for (auto launch = registry().launches.begin(); launch != registry().launches.end();) {
    if (launch->second != accelerator) {
      ++launch;
      continue;
    }
    const void* owner = launch->first;
    std::erase_if(registry().memory, [owner](const auto& entry) { return entry.second.owner == owner; });
    launch = registry().launches.erase(launch);
  }
}

std::optional<uint64_t> bufferMemoryBytes(const int8_t* data) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().memory.find(data);
  if (found == registry().memory.end()) return std::nullopt;
  return found->second.bytes;
}

void checkBufferRecord(const quenlark::Buffer& buffer) {
  if (buffer.data == nullptr) return;
  const std::optional<uint64_t> capacity = bufferMemoryBytes(buffer.data);
  if (!capacity) throw std::domain_error("Buffer's memory is no longer held: it has been released");
  if (buffer.size > *capacity) {
    throw std::domain_error("Buffer size " + std::to_string(buffer.size) + " exceeds its memory of " +
                            std::to_string(*capacity) + " bytes");
  }
}

void checkBufferRecords(const std::vector<quenlark::Buffer>& buffers) {
  for (const quenlark::Buffer& buffer : buffers) checkBufferRecord(buffer);
}

}  // namespace zkpy
