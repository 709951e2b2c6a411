#pragma once

#include <cstdint>
#include <vector>

#include "quenlark/type.h"
#include "reposition/memory_format.h"

namespace quenlark {

// The sizing of one inference request on an NPU bundle, made by
// NPUOpDesc::acquireInferInfo. It sizes the request's NPU buffers, drives
// repositioning, gives the user's output shapes and carries the values the
// watchdog writes into the RMEM words before a run. A plain value owned by
// whoever asked for it.
struct InferInfo {
  // Per input (output): how many times the stored original height, width
  // and channel count are repeated in the request; three values each.
  std::vector<std::vector<int32_t>> inputSeqlensHwc;
  std::vector<std::vector<int32_t>> outputSeqlensHwc;
  // Per batch item (one set for a request without BatchParams), one value
  // per RMEM id of the bundle, by the id's position.
  std::vector<std::vector<uint32_t>> rmemValues;
  MemoryFormat format = MemoryFormat::Undetermined;
  // Error until the model core sets them.
  DataType inputDataType = DataType::Error;
  DataType outputDataType = DataType::Error;
  // Set by the model core when the request's buffers are the card's mapped
  // memory, and for pinned memory.
  bool mappedMemory = false;
  // Set for pinned memory and NPU-resident data, whose buffers already lie
  // in device memory at pinnedAddresses: the inputs', then the outputs'.
  bool pinnedMemory = false;
  std::vector<uint64_t> pinnedAddresses;
};

}  // namespace quenlark
