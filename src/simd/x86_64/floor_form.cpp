#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "simd/x86_64/conversion_kernels.h"
#include "simd/x86_64/floor_form.h"

namespace quenlark::simd {

namespace {

constexpr uint8_t kUnchosen = 0xFF;

// The form in force. Any form gives the same bytes, so a kernel that reads
// a stale value while another thread chooses is still exact.
std::atomic<uint8_t> gForm{kUnchosen};

// Times the uniform int8 loop, which every other quantisation loop of the
// level resembles, in each form on a block that stays in the first-level
// cache. Rounds alternate the forms and the best time of each counts, so a
// stray interruption does not decide.
FloorForm measureFasterForm() {
  constexpr int32_t kCount = 4096;
  std::vector<float> in(kCount);
  std::vector<int8_t> out(kCount);
  for (int32_t i = 0; i < kCount; ++i) in[i] = static_cast<float>(i % 509) * 0.75f - 190.0f;
  using Clock = std::chrono::steady_clock;
  Clock::duration best[2] = {Clock::duration::max(), Clock::duration::max()};
  for (int round = 0; round < 8; ++round)
    for (FloorForm form : {FloorForm::Round, FloorForm::ModeSwitch}) {
      gForm.store(static_cast<uint8_t>(form), std::memory_order_relaxed);
      const auto start = Clock::now();
      avx2::quantizeToInt8(out.data(), in.data(), kCount, -3, true, 0.37f);
      const auto elapsed = Clock::now() - start;
      auto& slot = best[static_cast<int>(form)];
      if (elapsed < slot) slot = elapsed;
    }
  return best[static_cast<int>(FloorForm::ModeSwitch)] < best[static_cast<int>(FloorForm::Round)]
             ? FloorForm::ModeSwitch
             : FloorForm::Round;
}

}  // namespace

FloorForm floorForm() {
  const uint8_t form = gForm.load(std::memory_order_relaxed);
  if (form != kUnchosen) return static_cast<FloorForm>(form);
  static const FloorForm chosen = [] {
    const FloorForm faster = measureFasterForm();
    gForm.store(static_cast<uint8_t>(faster), std::memory_order_relaxed);
    return faster;
  }();
  return chosen;
}

ScopedFloorForm::ScopedFloorForm(FloorForm form) : previous_(gForm.load(std::memory_order_relaxed)) {
  gForm.store(static_cast<uint8_t>(form), std::memory_order_relaxed);
}

ScopedFloorForm::~ScopedFloorForm() { gForm.store(previous_, std::memory_order_relaxed); }

}  // namespace quenlark::simd
