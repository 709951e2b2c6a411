#pragma once

#include <cstdint>
#include <vector>

#include "kpx/enums.h"
#include "quenlark/type.h"

namespace quenlark {

// Runs that form one strided group: user elements [0, pixels x planes x
// length) in order, run j (pixel j / planes, plane j % planes) of `length`
// elements to NPU element (j % planes) x planeStride + (j / planes) x
// rowStride, for an output the other way round. Two forms only: rows of one
// plane (planes 1, rowStride >= length, the gaps between them the layout's
// to clear) and channel blocks tiling their planes (rowStride = length,
// planeStride = pixels x length). pixels 0: the runs are no such group.
struct RunGroup {
  int32_t pixels = 0;
  int32_t planes = 0;
  int32_t length = 0;
  int32_t rowStride = 0;
  int32_t planeStride = 0;
};

// How one input or output of an NPU program maps between the user tensor and
// the NPU buffer. Built once when the model is loaded, then only read, by any
// number of threads at once.
struct BufferDescriptor {
  BufferInfo info;
  // Inputs hold reciprocals (user value x scale = NPU value), outputs the
  // stored factors (NPU value x scale = user value).
  Scale scale;
  kpx::RepositionType repositionType = kpx::RepositionType::Error;
  kpx::DataType npuDataType = kpx::DataType::Error;
  // NPU element position of each user element of one sequence step, in HWC
  // and in CHW user order; empty unless repositionType is Default.
  std::vector<int32_t> hwcIndices;
  std::vector<int32_t> chwIndices;
  // Run r copies runLengths[r] elements from runSrcStarts[r] of the copy's
  // source to runDstStarts[r] of its destination (user block to NPU block for
  // an input, the other way round for an output). The three lists have
  // equal lengths.
  std::vector<int32_t> runSrcStarts;
  std::vector<int32_t> runLengths;
  std::vector<int32_t> runDstStarts;
  // The same runs as one group, when they form one (findRunGroup): whole
  // chunks of pixels then move at a time, not run by run. Describes the
  // three lists beside it, so it is found again whenever they change.
  RunGroup runGroup;
  // The layout leaves user elements without a place: a Default layout
  // whose positions reach past the NPU block without being one run from its
  // start, or runs from the file that leave elements of the user block out
  // (none at all for the types that carry no runs). A conversion would
  // read or write elements it never places, so every request of user data
  // on it is refused before anything is allocated or converted
  // (checkUserLayout); data already in the NPU's layout still serves. A
  // Default layout so marked never has its tables built.
  bool refusesUserData = false;
  // The channel block: how many channels one NPU pixel slot holds.
  int32_t sizePE = 0;
  // Pixels per NPU row when non-zero.
  int32_t maxBatchDataSize = 0;
};

}  // namespace quenlark
