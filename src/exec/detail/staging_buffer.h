#pragma once

#include <cstdint>

#include <spdlog/spdlog.h>

#include "device/driver.h"

namespace quenlark {

// A host buffer of the driver's for one transfer, given back when it goes.
class StagingBuffer {
 public:
  StagingBuffer(Driver& driver, uint64_t size, StatusCode& status) : driver_(driver) {
    status = driver_.allocateHostMemory(&data_, size);
    if (status != StatusCode::OK) {
      SPDLOG_ERROR("Failed to allocate a host buffer of {} bytes for a transfer.", size);
      data_ = nullptr;
    }
  }
  ~StagingBuffer() {
    if (data_ != nullptr) static_cast<void>(driver_.freeHostMemory(data_));
  }
  StagingBuffer(const StagingBuffer&) = delete;
  StagingBuffer& operator=(const StagingBuffer&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(data_); }

 private:
  Driver& driver_;
  void* data_ = nullptr;
};

}  // namespace quenlark
