#include "buffer_registry.h"

#include <map>
#include <mutex>

namespace zkpy {

namespace {

// Calls that release the interpreter lock may read it, so it has a lock of
// its own.
struct Registry {
  std::mutex mutex;
  std::map<const int8_t*, uint64_t> bytes;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void rememberBufferMemory(const int8_t* data, uint64_t bytes) {
  std::lock_guard lock(registry().mutex);
  registry().bytes[data] = bytes;
}

void forgetBufferMemory(const int8_t* data) {
  std::lock_guard lock(registry().mutex);
  registry().bytes.erase(data);
}

std::optional<uint64_t> bufferMemoryBytes(const int8_t* data) {
  std::lock_guard lock(registry().mutex);
  const auto found = registry().bytes.find(data);
  if (found == registry().bytes.end()) return std::nullopt;
  return found->second;
}

}  // namespace zkpy
