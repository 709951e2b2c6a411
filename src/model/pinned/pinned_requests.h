#pragma once

// Inference on pinned memory: a request whose inputs and outputs already
// lie in device memory mapped into the process (PinnedMemory), which the
// card reads and writes in place. The host converts and copies nothing: it
// synchronises the mapped ranges, posts one Task that carries the buffers'
// device addresses, and waits for it; the core's watchdog runs a copy of
// the bundle's programs relocated to those addresses (made from what the
// launch prepared, exec/pinned_image_cache.h).
//
// Only on cards with the pinned-memory capability, only for relocatable
// models whose variant is a single NPU operation, one batch item.
//
// Contract: any thread, while the model lives; several requests may run at
// once, also on the same buffers. The part keeps no state and no lock of
// its own: a request holds the model's use lock shared for its whole run
// (dispose waits for it), and holds each of its buffers acquired, so that
// the buffer's release, and the accelerator's destruction, wait for it.

#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "device/acc_impl.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "model/request/request_path.h"
#include "quenlark/pinned_memory.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

// Whether the card can read (write) an input (output) of this description
// in place from the user's memory: Float32 or Uint8 NPU data whose layout
// is the user's own (Efficient with one run) or is left to the NPU
// (NPUReposition).
bool isPinnedCompatible(const BufferDescriptor& desc);

class PinnedRequests {
 public:
  PinnedRequests(const ModelDescription& description, const IndexTables& tables, LaunchPlacement& placement,
                 RequestPath& requests)
      : description_(description), tables_(tables), placement_(placement), requests_(requests) {}
  PinnedRequests(const PinnedRequests&) = delete;
  PinnedRequests& operator=(const PinnedRequests&) = delete;

  // One request on pinned inputs of T (float or uint8_t) in HWC layout
  // ([1, H, W, C] or [H, W, C]), into float pinned outputs. An empty output
  // list is filled with outputs the model allocates on its accelerator; a
  // list given must hold one buffer per output, each of the shape the
  // request gives ([H, W, C], or four dimensions with those last). Every
  // buffer must hold at least the bytes the card reads or writes there, and
  // belong to the model's accelerator (or to the caller). The cache size
  // goes to the request's sizing.
  template <typename T>
  StatusCode inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, std::vector<PinnedMemory<float>>& outputs,
                               uint32_t cacheSize) const;
  // The same with outputs the model allocates, returned whatever the
  // status.
  template <typename T>
  std::vector<PinnedMemory<float>> inferPinnedMemory(const std::vector<PinnedMemory<T>>& inputs, uint32_t cacheSize,
                                                     StatusCode& status) const;

  // Appends one float pinned buffer per output descriptor, of shape
  // [s0 x h, s1 x w, s2 x c] with the descriptor's original (h, w, c) and
  // the request's seqlens (s0, s1, s2) of that output, allocated on
  // `accelerator`. Stops at the first allocation that fails, whose
  // unavailable result is appended too, and returns its status.
  StatusCode acquireOutputPinnedMemory(std::vector<PinnedMemory<float>>& outputs,
                                       const std::vector<std::vector<int32_t>>& seqlens,
                                       const std::vector<BufferDescriptor>& descs,
                                       AcceleratorImpl& accelerator) const;

 private:
  // The request once the model is held and known to be launched: all but
  // its prologue.
  StatusCode run(const std::vector<PinnedMemoryImpl*>& inputs, std::vector<PinnedMemory<float>>& outputs,
                 uint32_t cacheSize) const ZK_REQUIRES_SHARED(placement_.useMutex());

  const ModelDescription& description_;
  const IndexTables& tables_;
  LaunchPlacement& placement_;
  RequestPath& requests_;
};

extern template StatusCode PinnedRequests::inferPinnedMemory<float>(const std::vector<PinnedMemory<float>>&,
                                                                    std::vector<PinnedMemory<float>>&,
                                                                    uint32_t) const;
extern template StatusCode PinnedRequests::inferPinnedMemory<uint8_t>(const std::vector<PinnedMemory<uint8_t>>&,
                                                                      std::vector<PinnedMemory<float>>&,
                                                                      uint32_t) const;
extern template std::vector<PinnedMemory<float>> PinnedRequests::inferPinnedMemory<float>(
    const std::vector<PinnedMemory<float>>&, uint32_t, StatusCode&) const;
extern template std::vector<PinnedMemory<float>> PinnedRequests::inferPinnedMemory<uint8_t>(
    const std::vector<PinnedMemory<uint8_t>>&, uint32_t, StatusCode&) const;

}  // namespace quenlark
