#pragma once

// Host buffers reused by exact size. A model keeps one for the NPU-layout
// copies of its inputs and outputs and for host copies of its binaries
// (buffers from the accelerator it is launched on); repositioning keeps one,
// process-wide, for its scratch buffers (32-byte aligned heap blocks).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "base/thread_annotations.h"
#include "device/tracked_buffer.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// Where a pool's memory comes from and goes back to. The accelerator
// answers these two calls with the same signatures.
class HostAllocator {
 public:
  virtual ~HostAllocator() = default;
  // A new buffer of size bytes in *buffer and OK; on failure a non-zero
  // status, logged by the allocator, and *buffer untouched.
  virtual StatusCode allocateHostMemory(void** buffer, uint64_t size) = 0;
  virtual StatusCode freeHostMemory(void* buffer) = 0;
};

// Thread-safe. A buffer given back stays with the pool and serves a later
// request of exactly its size (the one given back longest ago first); memory
// goes back to the allocator only when the pool is reset. The lock guards
// only the pool's books: it is never held while the allocator allocates, so
// two threads that miss at once both allocate.
class MemoryPool {
 public:
  explicit MemoryPool(HostAllocator* allocator = nullptr) : allocator_(allocator) {}
  // Does what reset(nullptr) does.
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // A free buffer of exactly size bytes, else a new one from the allocator,
  // in *buffer. MemoryPool_AllocatorNotSet without an allocator; the
  // allocator's status when it fails. On failure *buffer is untouched and
  // the pool unchanged.
  StatusCode allocateHostMemory(void** buffer, uint64_t size);
  // Takes back a buffer this pool handed out; MemoryPool_BufNotFound,
  // logged, for any other pointer (null, or one given back already).
  StatusCode freeHostMemory(void* buffer);
  // Takes back every buffer of the lists that has storage (placeholders with
  // null data are skipped silently), empties the outer list and returns OK.
  // A buffer the pool does not hold (given back already, or another pool's)
  // is logged and skipped and the walk goes on: it is not this pool's to
  // take, and the lists' other buffers must still come back.
  StatusCode freeHostMemory(std::vector<std::vector<Buffer>>& lists);
  // The same for tracked buffers; their statuses go with the lists.
  StatusCode freeHostMemory(std::vector<std::vector<TrackedBuffer>>& lists);

  // Gives every free buffer back to the current allocator (if any), forgets
  // the buffers still handed out (logging how many; they are never freed)
  // and installs the new allocator, which may be null. The pool is reset
  // and every free buffer given back before anything is logged; what the
  // allocator throws for one comes out once all have gone.
  void reset(HostAllocator* allocator);

  // How many buffers the pool holds, free or handed out: the number of
  // allocations it has made since its last reset.
  size_t bufferCount() const;
  size_t freeBufferCount() const;
  // Whether buffer is one this pool has handed out and not taken back, of
  // at least `bytes`: a request on a caller's buffer asks it, under its
  // model's use lock, so that no reset frees the buffer meanwhile.
  bool holds(const void* buffer, uint64_t bytes) const;

 private:
  template <typename B>
  StatusCode freeLists(std::vector<std::vector<B>>& lists);

  mutable Mutex mutex_;
  HostAllocator* allocator_ ZK_GUARDED_BY(mutex_);
  // Equal sizes keep the order in which their buffers came back.
  std::multimap<uint64_t, int8_t*> freeBuffers_ ZK_GUARDED_BY(mutex_);
  std::map<int8_t*, uint64_t> usedBuffers_ ZK_GUARDED_BY(mutex_);
};

}  // namespace quenlark
