/*
 * Decides from the scenario and the input counts how many parts a request runs in, and tells which
 * buffers are moved slice by slice along those parts.
 */
#include "graph/request_parts.h"

#include <algorithm>
#include <limits>

namespace quenlark {

bool isRecurrent(kpx::InferenceScenario scenario) {
  return scenario == kpx::InferenceScenario::RNN || scenario == kpx::InferenceScenario::LSTM || isBackward(scenario);
}

bool isBackward(kpx::InferenceScenario scenario) {
  return scenario == kpx::InferenceScenario::BackwardRNN || scenario == kpx::InferenceScenario::BackwardLSTM;
}

int32_t requestParts(kpx::InferenceScenario scenario, const std::vector<std::vector<int32_t>>& inputSeqlensHwc) {
  if (!isRecurrent(scenario)) return 1;
  constexpr int64_t kMost = std::numeric_limits<int32_t>::max();
  int64_t parts = 1;
  // Counts {1, 5, 1} and {1, 8, 1} give products 5 and 8, hence 8 parts. A zero or negative count
  // makes its product 0, which the starting value of 1 outweighs.
  for (const std::vector<int32_t>& counts : inputSeqlensHwc) {
    int64_t product = 1;
    // Held at the most at every factor, so that the product cannot leave
    // 64 bits.
    for (const int32_t count : counts) product = std::min(product * std::max<int64_t>(count, 0), kMost);
    parts = std::max(parts, product);
  }
  // The cast loses nothing, as no product exceeds kMost.
  return static_cast<int32_t>(parts);
}

bool movesBySlice(kpx::IOType type, bool input) {
  return input ? type == kpx::IOType::Normal : type == kpx::IOType::TotalHidden;
}

}  // namespace quenlark
