#pragma once

#include <algorithm>
#include <cstdint>

// Per-lane scales (and zero points) for channel-interleaved data: the block
// starting at element b uses channels (b + k) % channels for its lanes.
// Small channel counts get a repeated pattern, so every block reads W
// consecutive entries; large ones read the caller's lists in place and
// assemble only the blocks that wrap around. Nothing is allocated: the
// channel count comes from the model and must not size a heap buffer.
namespace quenlark::simd {

template <int W>
class ChannelWindow {
 public:
  static constexpr int32_t kPatternChannels = 256;

  // zeroPoints may be null (no zero points).
  ChannelWindow(const float* scales, const int8_t* zeroPoints, int32_t channels)
      : scales_(scales), zeroPoints_(zeroPoints), channels_(channels) {
    if (channels_ <= kPatternChannels) {
      const int32_t n = channels_ + W - 1;
      for (int32_t j = 0, c = 0; j < n; ++j) {
        patternScales_[j] = scales_[c];
        patternZeroPoints_[j] = zeroPoints_ ? zeroPoints_[c] : 0;
        if (++c == channels_) c = 0;
      }
      scales_ = patternScales_;
      zeroPoints_ = patternZeroPoints_;
      inPattern_ = true;
    }
  }

  // Loads the window of the block whose first element has channel d.
  void select(int32_t d) {
    if (inPattern_ || d + W <= channels_) {
      offset_ = d;
      current_ = false;
      return;
    }
    // channels > W here, so one wrap at most.
    for (int k = 0, c = d; k < W; ++k) {
      blockScales_[k] = scales_[c];
      blockZeroPoints_[k] = zeroPoints_ ? zeroPoints_[c] : 0;
      if (++c == channels_) c = 0;
    }
    current_ = true;
  }

  const float* scales() const { return current_ ? blockScales_ : scales_ + offset_; }
  const int8_t* zeroPoints() const {
    if (current_) return blockZeroPoints_;
    return zeroPoints_ ? zeroPoints_ + offset_ : nullptr;
  }

  // Channel of the next block, given that of this one.
  int32_t advance(int32_t d) const {
    d += W % channels_;
    return d >= channels_ ? d - channels_ : d;
  }

 private:
  const float* scales_;
  const int8_t* zeroPoints_;
  int32_t channels_;
  int32_t offset_ = 0;
  bool inPattern_ = false;
  bool current_ = false;
  float patternScales_[kPatternChannels + W - 1];
  int8_t patternZeroPoints_[kPatternChannels + W - 1];
  float blockScales_[W];
  int8_t blockZeroPoints_[W];
};

}  // namespace quenlark::simd
