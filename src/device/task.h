#pragma once

#include <future>
#include <vector>

#include "device/tracked_buffer.h"

namespace quenlark {

// One NPU request, filled completely by its submitter before it enters a
// model's TaskQueue. The submitter waits on `completion` and on the states
// of its output buffers. The record grows with the request's routing and
// execution fields as the scheduler and the model core need them.
struct Task {
  // Per input (output) of the bundle, the buffers that go to (come from) the
  // input's (output's) targets.
  std::vector<std::vector<TrackedBuffer>> inputBuffers;
  std::vector<std::vector<TrackedBuffer>> outputBuffers;
  std::promise<bool> completion;
};

}  // namespace quenlark
