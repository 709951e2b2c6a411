#pragma once

#include <cstdint>

namespace quenlark::simd {

// How the 256-bit quantisation loops floor: a rounding instruction per
// vector, or the conversion under a switched rounding mode per chunk. Both
// give the same bytes; which is faster depends on the processor (the mode
// switches are cheap on some cores and dominate on others) and even on the
// loop (on one core they cost a few per cent in one loop and four times
// the loop's time in another), so the process times both forms of each
// loop once, at the loop's first call, on a small cached block, and keeps
// the faster. Loops that stream their output always round per vector: a
// mode switch there waits for the streamed stores (on the core above it
// cost from a tenth to two fifths of the loop's time out of cache).
enum class FloorForm : uint8_t { Round, ModeSwitch };

// The loops that floor: int8 and BInt16, each with one scale (also every
// channel run of channel-major data) and with the scales of few channels.
enum class FloorLoop : uint8_t { Int8, Int8Channels, BInt16, BInt16Channels };

FloorForm floorForm(FloorLoop loop);

// For tests: every 256-bit quantisation loop that does not stream uses
// `form` while this lives.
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
