#pragma once

#include <cstdint>

#include "quenlark/status_code.h"

namespace quenlark::detail {

// A buffer of the scratch pool for the length of one conversion, given back
// when it goes, on every path. A size of 0 takes nothing from the pool.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(uint64_t bytes);
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  // OK, or the pool's failure (logged there); without a buffer the
  // conversion must not go on.
  StatusCode status() const { return status_; }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  bool pooled_ = false;
  StatusCode status_ = StatusCode::OK;
};

}  // namespace quenlark::detail
