#pragma once

#include <cstdint>

#include <spdlog/spdlog.h>

#include "device/driver.h"
#include "quenlark/status_code.h"

namespace quenlark {

// A host buffer of the driver's for one transfer, given back when it goes.
class StagingBuffer {
 public:
  explicit StagingBuffer(Driver& driver) : driver_(driver) {}
  // Obtains `size` bytes, once per object; on failure the driver's status,
  // logged, and nothing held.
  StatusCode allocate(uint64_t size) {
    void* data = nullptr;
    const StatusCode status = driver_.allocateHostMemory(&data, size);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate a host buffer of {} bytes for a transfer.", size);
      return status;
    }
    data_ = data;
    return StatusCode::OK;
  }
  ~StagingBuffer() {
    if (data_ != nullptr) static_cast<void>(driver_.freeHostMemory(data_));
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  // Null until allocated.
  uint8_t* data() const { return static_cast<uint8_t*>(data_); }

 private:
  Driver& driver_;
  void* data_ = nullptr;
};

}  // namespace quenlark
