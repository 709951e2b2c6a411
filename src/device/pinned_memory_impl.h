#pragma once

// The buffer behind PinnedMemory handles: device memory of a card mapped
// into the process (or memory the caller mapped), and whether it may still
// be used. Inference holds it acquired for the length of a request;
// invalidating it waits until no request holds it, and from then on every
// acquisition fails, so its memory can go.
//
// Contract: any thread, any operation. The mutex guards the state and the
// user count; everything else is fixed at creation. A buffer of an
// accelerator is released by its last handle (the destructor hands it back
// to the accelerator, which waits for its users and frees it) or by the
// accelerator's destruction, whichever comes first; the other then finds
// nothing to do.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "quenlark/type.h"

namespace quenlark {

class AcceleratorImpl;
class PinnedMemoryImpl;

// One acquisition of a buffer, released when the guard goes. `acquired`
// is false when the buffer was no longer available; nothing is released
// then.
class PinnedMemoryGuard {
 public:
  PinnedMemoryGuard() = default;
  PinnedMemoryGuard(PinnedMemoryImpl* memory, bool acquired) : memory_(memory), acquired_(acquired) {}
  ~PinnedMemoryGuard();
  PinnedMemoryGuard(PinnedMemoryGuard&& other) noexcept;
  PinnedMemoryGuard& operator=(PinnedMemoryGuard&& other) noexcept;
  PinnedMemoryGuard(const PinnedMemoryGuard&) = delete;
  PinnedMemoryGuard& operator=(const PinnedMemoryGuard&) = delete;

  bool acquired() const { return acquired_; }

 private:
  PinnedMemoryImpl* memory_ = nullptr;
  bool acquired_ = false;
};

class PinnedMemoryImpl {
 public:
  enum State : uint32_t { kUnavailable = 0, kIdle = 1, kInUse = 2 };

  // A buffer of `owner` (null for memory the caller mapped), usable.
  PinnedMemoryImpl(AcceleratorImpl* owner, std::vector<int64_t> shape, uint64_t deviceAddress, uint64_t byteSize,
                   DataType dataType, void* hostPointer, bool external);
  // What a failed allocation gives: the shape asked for, nothing else.
  static std::shared_ptr<PinnedMemoryImpl> unavailable(std::vector<int64_t> shape);
  // A buffer of an accelerator goes back to it, which waits for its users
  // and frees its memory; one whose accelerator has gone has nothing to
  // give back.
  ~PinnedMemoryImpl();
  PinnedMemoryImpl(const PinnedMemoryImpl&) = delete;
  PinnedMemoryImpl& operator=(const PinnedMemoryImpl&) = delete;

  // The bytes `shape` elements of `dataType` take (1 element for an empty
  // shape; 4 bytes for Float32, 2 for Float16 and BInt16, 1 for the rest);
  // false when a dimension is negative or the count leaves 64 bits.
  static bool byteSizeOf(const std::vector<int64_t>& shape, DataType dataType, uint64_t& bytes);

  // One more user, unless the buffer is unavailable (false).
  bool tryAcquire() ZK_EXCLUDES(mutex_);
  PinnedMemoryGuard acquire() ZK_EXCLUDES(mutex_);
  // One user less; the last one leaving wakes invalidate.
  void release() ZK_EXCLUDES(mutex_);
  // Waits until no user holds the buffer, then makes it unavailable for
  // good.
  void invalidate() ZK_EXCLUDES(mutex_);
  bool isAvailable() const ZK_EXCLUDES(mutex_);
  uint32_t userCount() const ZK_EXCLUDES(mutex_);
  // The accelerator has freed the memory and is going: the buffer has no
  // owner any more. Called after invalidate.
  void orphan() ZK_EXCLUDES(mutex_);

  // The accelerator the memory belongs to; null for the caller's memory,
  // an unavailable result, and once the accelerator has gone.
  AcceleratorImpl* owner() const ZK_EXCLUDES(mutex_);
  const std::vector<int64_t>& shape() const { return shape_; }
  uint64_t deviceAddress() const { return deviceAddress_; }
  uint64_t byteSize() const { return byteSize_; }
  DataType dataType() const { return dataType_; }
  void* hostPointer() const { return hostPointer_; }
  bool isExternal() const { return external_; }

 private:
  const std::vector<int64_t> shape_;
  const uint64_t deviceAddress_;
  const uint64_t byteSize_;
  const DataType dataType_;
  void* const hostPointer_;
  mutable Mutex mutex_;
  std::condition_variable released_;
  AcceleratorImpl* owner_ ZK_GUARDED_BY(mutex_);
  uint32_t state_ ZK_GUARDED_BY(mutex_);
  uint32_t users_ ZK_GUARDED_BY(mutex_) = 0;
  const bool external_;
};

}  // namespace quenlark
