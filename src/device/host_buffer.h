#pragma once

#include <cstdint>

#include "device/driver.h"
#include "quenlark/status_code.h"

namespace quenlark {

// A host buffer from Driver::allocateHostMemory, given back to the same
// driver when it goes.
class HostBuffer {
 public:
  explicit HostBuffer(Driver& driver) : driver_(driver) {}
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;

  // Obtains `size` bytes, once per object; on failure the driver's status,
  // and nothing held.
  StatusCode allocate(uint64_t size);
  // Null until allocated.
  uint8_t* bytes() const { return static_cast<uint8_t*>(data_); }

 private:
  Driver& driver_;
  void* data_ = nullptr;
};

}  // namespace quenlark
