#pragma once

// Where and how much of a Task's buffers move between host and card, as the
// scheduler's pre-upload and the watchdog's transfers both compute it.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.h"
#include "device/driver.h"
#include "exec/detail/staging_buffer.h"
#include "exec/transfer_room.h"
#include "kpx/bundle.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"

namespace quenlark {

class AcceleratedModel;
class AcceleratorImpl;
class ActivationLayout;
class NPUOpDesc;

// The slice of the buffers split by part that part p uses: backward
// scenarios walk them from the end.
int32_t sliceIndex(const kpx::Bundle& bundle, int32_t partCount, int32_t part);

// The bytes an input or output takes in the card's mapped memory for the
// request's sequence lengths (height, width, channel counts): the buffer's
// bytes at those counts (npuBufferBytes). InternalError, logged, when they
// make none: the request was sized against the buffer before it was posted.
Result<uint64_t> mappedBytes(const BufferDescriptor& desc, const std::vector<int32_t>& seqlens);

// The offset the slot moves the bundle's inputs (input set) or outputs by;
// InternalError, logged, for a bundle or slot the layout lacks.
Result<uint64_t> activationOffsetOf(const ActivationLayout& activations, int32_t bundle, int32_t slot, bool input);

// Slice s of a buffer split into partCount parts, as the source of one
// write: in place where the driver takes any host address (inPlace, its
// in-place transfers), and for the first slice;
// otherwise copied into a host buffer of the driver's, since transfers
// start at the head of one. The staging buffer, when one is needed, lives
// in `staging` until the write is done; the driver's status when it cannot
// be had.
struct PartSource {
  const uint8_t* data = nullptr;
  uint64_t length = 0;
};
Result<PartSource> partSource(Driver& driver, const void* buffer, uint64_t size, int32_t partCount, int32_t slice,
                              bool inPlace, std::unique_ptr<StagingBuffer>& staging);

// Runs a conversion of a request's data between the request's arrays and the
// card's mapped memory (the direct road), which a worker does for the
// request: host memory running out there ends the request with BadAlloc
// (logged) instead of unwinding the worker.
StatusCode convertRequestData(const std::function<StatusCode()>& conversion);

}  // namespace quenlark
