#pragma once

#include <cstdint>

// Channel-interleaved data with few channels: when the channel count
// divides 3 L, 4 L or 8 L (L lanes per vector), the per-lane scales and
// zero points repeat every 3, 4 or 8 vectors. The kernels then keep those few
// vectors in registers for the whole loop, instead of reading a window of
// scales and zero points beside every vector of data (which made the
// per-channel loops wait on loads rather than arithmetic; with 64 channels
// at 256 bits the window loops ran at half the speed of these).
namespace quenlark::simd {

template <int L>
class RepeatingChannels {
 public:
  // Vectors per repetition for this channel count, or 0 when the pattern
  // is longer than eight vectors (or does not divide eight).
  static int period(int32_t channels) {
    if (channels <= 0) return 0;
    if ((4 * L) % channels == 0) return 4;
    if ((3 * L) % channels == 0) return 3;
    if ((8 * L) % channels == 0) return 8;
    return 0;
  }

  // zeroPoints may be null: zero points of 0. channels must have a period;
  // lane 0 of vector 0 has channel `first`.
  RepeatingChannels(const float* scaleList, const int8_t* zeroPoints, int32_t channels, int32_t first = 0) {
    for (int32_t j = 0, c = first; j < 8 * L; ++j) {
      scales_[j] = scaleList[c];
      zeroPoints_[j] = zeroPoints ? zeroPoints[c] : 0.0f;
      if (++c == channels) c = 0;
    }
  }

  // Lane k of vector p (p < period) has channel (first + p * L + k) % channels.
  const float* scalesOf(int p) const { return scales_ + p * L; }
  const float* zeroPointsOf(int p) const { return zeroPoints_ + p * L; }

 private:
  alignas(64) float scales_[8 * L];
  alignas(64) float zeroPoints_[8 * L];
};

// Blocks of four vectors per pass over a repetition of `period` vectors
// (1 for uniform data): with 3 a pass covers three blocks (12 vectors),
// with 8 two, so every pass starts on a whole repetition again.
template <int P>
inline constexpr int32_t kRepeatingBlocks = P == 3 ? 3 : P == 8 ? 2 : 1;

constexpr int32_t repeatingBlocks(int period) {
  return period == 3 ? kRepeatingBlocks<3> : period == 8 ? kRepeatingBlocks<8> : kRepeatingBlocks<4>;
}

}  // namespace quenlark::simd
