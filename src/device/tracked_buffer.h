#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quenlark/type.h"

namespace quenlark {

// Completion state of one buffer of a request. Consumers wait on it buffer
// by buffer, so output conversion can start as soon as its own buffer is
// done. Done and failed are final; only a pending state is ever changed,
// under `mutex`, followed by a notify_all on `cv`.
struct BufferStatus {
  enum State : uint8_t { kPending = 0, kDone = 1, kFailed = 2 };

  std::mutex mutex;
  std::condition_variable cv;
  uint8_t state = kPending;
};

// A buffer (data pointer and size) with its shared completion state.
struct TrackedBuffer {
  Buffer buffer;
  std::shared_ptr<BufferStatus> status;
};

}  // namespace quenlark
