#include "device/host_buffer.h"

#include <spdlog/spdlog.h>

namespace quenlark {

HostBuffer::~HostBuffer() {
  if (data_ == nullptr) return;
  // Nobody is left to take a failure here, and what the buffer served has
  // its own result already. A device that cannot release a buffer keeps it
  // (the card may still write into it), so only the log line remains to do.
  if (driver_.freeHostMemory(data_) != StatusCode::OK)
    SPDLOG_WARN("Host buffer 0x{:x} was not given back to the device.", reinterpret_cast<uintptr_t>(data_));
}

StatusCode HostBuffer::allocate(uint64_t size) {
  void* data = nullptr;
  const StatusCode status = driver_.allocateHostMemory(&data, size);
  if (status != StatusCode::OK) return status;
  data_ = data;
  return StatusCode::OK;
}

}  // namespace quenlark
