#pragma once

#include <cstdint>

namespace quenlark::simd {

// How the 256-bit quantisation loops floor: a rounding instruction per
// vector, or the conversion under a switched rounding mode per chunk. Both
// give the same bytes; which is faster depends on the processor (the mode
// switches are cheap on some cores and dominate on others), so the process
// times both once, at the first call, on a small cached block, and keeps
// the faster.
enum class FloorForm : uint8_t { Round, ModeSwitch };

FloorForm floorForm();

// For tests: every 256-bit quantisation loop uses `form` while this lives.
class ScopedFloorForm {
 public:
  explicit ScopedFloorForm(FloorForm form);
  ~ScopedFloorForm();
  ScopedFloorForm(const ScopedFloorForm&) = delete;
  ScopedFloorForm& operator=(const ScopedFloorForm&) = delete;

 private:
  uint8_t previous_;
};

}  // namespace quenlark::simd
