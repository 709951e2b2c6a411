#include "simd/x86_64/floor_form.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"

namespace quenlark::simd {

namespace {

constexpr uint8_t kUnchosen = 0xFF;
constexpr int kLoops = 4;

// The forms in force. Any form gives the same bytes, so a kernel that reads
// a stale value while another thread chooses is still exact.
std::atomic<uint8_t> gOverride{kUnchosen};
std::atomic<uint8_t> gForms[kLoops] = {kUnchosen, kUnchosen, kUnchosen, kUnchosen};

// Runs the kernel whose blocks are the given loop, on a block that stays
// in the first-level cache (three channels for the loops of few channels).
void runLoop(FloorLoop loop, int8_t* out, const float* in, int32_t count) {
  static const float kScales[3] = {0.37f, 0.5f, 1.25f};
  static const int8_t kZeroPoints[3] = {-3, 0, 7};
  switch (loop) {
    case FloorLoop::Int8: return avx2::quantizeToInt8(out, in, count, -3, true, 0.37f);
    case FloorLoop::Int8Channels:
      return avx2::quantizeToInt8PerChannelHWC(out, in, kScales, 3, count, kZeroPoints, true);
    case FloorLoop::BInt16: return avx2::quantizeToBInt16(out, in, count, count, 0.37f);
    case FloorLoop::BInt16Channels: return avx2::quantizeToBInt16PerChannelHWC(out, in, kScales, 3, count, count);
  }
}

// Times the loop in each form. Rounds alternate the forms and the best time
// of each counts, so a stray interruption does not decide.
FloorForm measureFasterForm(FloorLoop loop) {
  constexpr int32_t kCount = 3 * 1024;
  std::vector<float> in(kCount);
  std::vector<int8_t> out(2 * kCount);
  for (int32_t i = 0; i < kCount; ++i) in[i] = static_cast<float>(i % 509) * 0.75f - 190.0f;
  auto& slot = gForms[static_cast<int>(loop)];
  using Clock = std::chrono::steady_clock;
  Clock::duration best[2] = {Clock::duration::max(), Clock::duration::max()};
  for (int round = 0; round < 8; ++round)
    for (FloorForm form : {FloorForm::Round, FloorForm::ModeSwitch}) {
      slot.store(static_cast<uint8_t>(form), std::memory_order_relaxed);
      const auto start = Clock::now();
      runLoop(loop, out.data(), in.data(), kCount);
      const auto elapsed = Clock::now() - start;
      auto& fastest = best[static_cast<int>(form)];
      if (elapsed < fastest) fastest = elapsed;
    }
  const FloorForm faster = best[static_cast<int>(FloorForm::ModeSwitch)] < best[static_cast<int>(FloorForm::Round)]
                               ? FloorForm::ModeSwitch
                               : FloorForm::Round;
  slot.store(static_cast<uint8_t>(faster), std::memory_order_relaxed);
  return faster;
}

template <FloorLoop L>
FloorForm chosen() {
  static const FloorForm form = measureFasterForm(L);
  return form;
}

}  // namespace

FloorForm floorForm(FloorLoop loop) {
  const uint8_t forced = gOverride.load(std::memory_order_relaxed);
  if (forced != kUnchosen) return static_cast<FloorForm>(forced);
  const uint8_t form = gForms[static_cast<int>(loop)].load(std::memory_order_relaxed);
  if (form != kUnchosen) return static_cast<FloorForm>(form);
  switch (loop) {
    case FloorLoop::Int8: return chosen<FloorLoop::Int8>();
    case FloorLoop::Int8Channels: return chosen<FloorLoop::Int8Channels>();
    case FloorLoop::BInt16: return chosen<FloorLoop::BInt16>();
    case FloorLoop::BInt16Channels: return chosen<FloorLoop::BInt16Channels>();
  }
  return FloorForm::Round;
}

ScopedFloorForm::ScopedFloorForm(FloorForm form) : previous_(gOverride.load(std::memory_order_relaxed)) {
  gOverride.store(static_cast<uint8_t>(form), std::memory_order_relaxed);
}

ScopedFloorForm::~ScopedFloorForm() { gOverride.store(previous_, std::memory_order_relaxed); }

}  // namespace quenlark::simd
