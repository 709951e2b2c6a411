#pragma once

#include <cstdint>

// Per-lane scales and zero points for channel-interleaved data: lane k of
// the block starting at element b uses channel (b + k) % channels. Small
// channel counts get a repeated pattern, so every block reads W consecutive
// entries; large ones read the scales in place and assemble only what a
// block needs. Zero points are kept as floats: every kernel applies them
// in float arithmetic, where they are exact. Nothing is allocated: the
// channel count comes from the model and must not size a heap buffer.
namespace quenlark::simd {

template <int W>
class ChannelWindow {
 public:
  static constexpr int32_t kPatternChannels = 256;

  // zeroPoints may be null: no zero points.
  ChannelWindow(const float* scales, const int8_t* zeroPoints, int32_t channels)
      : scales_(scales), zeroPoints_(zeroPoints), channels_(channels), step_(W % channels) {
    if (channels_ <= kPatternChannels) {
      const int32_t n = channels_ + W - 1;
      for (int32_t j = 0, c = 0; j < n; ++j) {
        pattern_[j] = scales_[c];
        zeroPattern_[j] = zeroPoints_ ? zeroPoints_[c] : 0.0f;
        if (++c == channels_) c = 0;
      }
      inPattern_ = true;
    }
  }

  // The scales and zero points (null without) of one block.
  struct Block {
    const float* scales;
    const float* zeroPoints;
  };

  // Those of the block whose first element has channel d. A pattern's
  // block is plain pointer arithmetic, returned by value so that the
  // pointers stay in registers (kept in members, they went through the
  // stack on every block).
  Block at(int32_t d) {
    if (inPattern_) return {pattern_ + d, zeroPoints_ ? zeroPattern_ + d : nullptr};
    // channels > W here: a block wraps at most once.
    const float* scales = scales_ + d;
    if (d + W > channels_) {
      for (int k = 0, c = d; k < W; ++k, c = (c + 1 == channels_ ? 0 : c + 1)) block_[k] = scales_[c];
      scales = block_;
    }
    if (!zeroPoints_) return {scales, nullptr};
    for (int k = 0, c = d; k < W; ++k, c = (c + 1 == channels_ ? 0 : c + 1)) zeroBlock_[k] = zeroPoints_[c];
    return {scales, zeroBlock_};
  }

  // Channel of the next block, given that of this one (no division per
  // block).
  int32_t advance(int32_t d) const {
    d += step_;
    return d >= channels_ ? d - channels_ : d;
  }

 private:
  const float* scales_;
  const int8_t* zeroPoints_;
  int32_t channels_;
  int32_t step_;
  bool inPattern_ = false;
  alignas(64) float pattern_[kPatternChannels + W - 1];
  alignas(64) float zeroPattern_[kPatternChannels + W - 1];
  float block_[W];
  float zeroBlock_[W];
};

}  // namespace quenlark::simd
