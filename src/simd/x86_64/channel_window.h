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

  // Makes scales() and zeroPoints() those of the block whose first element
  // has channel d.
  void select(int32_t d) {
    if (inPattern_) {
      scalesNow_ = pattern_ + d;
      zeroPointsNow_ = zeroPattern_ + d;
      return;
    }
    // channels > W here: a block wraps at most once.
    if (d + W <= channels_) {
      scalesNow_ = scales_ + d;
    } else {
      for (int k = 0, c = d; k < W; ++k, c = (c + 1 == channels_ ? 0 : c + 1)) block_[k] = scales_[c];
      scalesNow_ = block_;
    }
    if (zeroPoints_) {
      for (int k = 0, c = d; k < W; ++k, c = (c + 1 == channels_ ? 0 : c + 1)) zeroBlock_[k] = zeroPoints_[c];
      zeroPointsNow_ = zeroBlock_;
    }
  }

  const float* scales() const { return scalesNow_; }
  const float* zeroPoints() const { return zeroPointsNow_; }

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
  const float* scalesNow_ = nullptr;
  const float* zeroPointsNow_ = nullptr;
  float pattern_[kPatternChannels + W - 1];
  float zeroPattern_[kPatternChannels + W - 1];
  float block_[W];
  float zeroBlock_[W];
};

}  // namespace quenlark::simd
