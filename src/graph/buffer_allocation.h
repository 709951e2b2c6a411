#pragma once

// NPU-layout host buffers for every input (or every output) of one bundle,
// sized from the bundle's descriptors and the request's counts and taken from
// a pool.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "device/memory_pool.h"
#include "device/tracked_buffer.h"
#include "graph/npu_op_desc.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// One inner list per input (input true) or output of the bundle, in
// descriptor order, holding `count` buffers. seqlens holds one (h, w, c)
// entry per input or output, or nothing for (1, 1, 1) everywhere. An input or
// output that stays in device memory (IO type InNPU) gets placeholders: null
// data, the computed size, no pool buffer; tracked placeholders of one entry
// share one pending status, and every other tracked buffer has a pending
// status of its own.
//
// Each buffer is requestBufferBytes bytes, computed in checked 64-bit
// arithmetic. On failure the buffers this call took go back to
// the pool and the result is empty: Model_ShapeMismatched (logged) for an
// entry of seqlens that is not three positive counts, too few entries, a
// negative count, or a size beyond 63 bits; the pool's status when it cannot
// supply a buffer (MemoryPool_AllocatorNotSet without an allocator).
template <typename B = Buffer>
std::vector<std::vector<B>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& desc, int32_t count,
                                            const std::vector<std::vector<int32_t>>& seqlens, bool input,
                                            StatusCode& status);

// The single-request form: exactly one buffer per input or output.
std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool& pool, const NPUOpDesc& desc,
                                                 const std::vector<std::vector<int32_t>>& seqlens, bool input,
                                                 StatusCode& status);

// The bytes of the NPU buffer of descriptor `index` (of a bundle's inputs or
// outputs) at the counts the request's seqlens give it (npuBufferBytes), as
// acquireBufferss sizes it; the same refusals, logged, as
// Model_ShapeMismatched.
Result<uint64_t> requestBufferBytes(const BufferDescriptor& desc, size_t index,
                                    const std::vector<std::vector<int32_t>>& seqlens);

// The lists with every buffer wrapped in a status of its own, done (its data
// is ready) or pending; the shape of the lists is kept.
std::vector<std::vector<TrackedBuffer>> makeTrackedBuffers(const std::vector<std::vector<Buffer>>& lists, bool done);

extern template std::vector<std::vector<Buffer>> acquireBufferss<Buffer>(MemoryPool&, const NPUOpDesc&, int32_t,
                                                                         const std::vector<std::vector<int32_t>>&,
                                                                         bool, StatusCode&);
extern template std::vector<std::vector<TrackedBuffer>> acquireBufferss<TrackedBuffer>(
    MemoryPool&, const NPUOpDesc&, int32_t, const std::vector<std::vector<int32_t>>&, bool, StatusCode&);

}  // namespace quenlark
