#pragma once

// What the calls on NPU-layout buffers share: the variant a call names, the
// NPU operations at its ends, and the check of the caller's buffers against
// what the card will read from or write into them.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "device/memory_pool.h"
#include "graph/model_desc.h"
#include "graph/npu_op_desc.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/request/request_scope.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

namespace rawbuffers {

// The variant of that index; Model_InvalidVariantIdx, logged, otherwise.
Result<const ModelDesc*> variantOf(const ModelDescription& description, int32_t index);

// The NPU operation of the variant's first (last) NPU layer, whose inputs
// (outputs) are the model's, as requests read it: with its index tables once
// they are built.
const NPUOpDesc& firstNpuOp(const IndexTables& tables, const ModelDesc& variant);
const NPUOpDesc& lastNpuOp(const IndexTables& tables, const ModelDesc& variant);

// One caller buffer that the card reads (input) or writes (output): it must
// have storage of at least `bytes` (Model_ShapeMismatched otherwise), and be
// one the live pool has handed out and not taken back, with those bytes
// (MemoryPool_BufNotFound otherwise): a record kept from before a release,
// a dispose or its accelerator's end names memory that is someone else's or
// freed. Each refusal is logged, naming input or output `index` and batch
// item `item`.
StatusCode checkBuffer(const Buffer& buffer, uint64_t bytes, const MemoryPool& pool, bool input, size_t index,
                       size_t item);

// The caller's [input or output][batch item] lists for the operation's
// inputs (input true) or outputs, checked and cut to the exact sizes the
// request's seqlens give: the card moves a buffer's whole size, so a larger
// one would spill over the next activation. One list per input or output,
// all of one length, every buffer large enough; an input or output that
// stays in device memory keeps its entries as placeholders. Model_ShapeMismatched,
// logged, otherwise.
// Every other buffer must also be one `pool` has handed out and not taken
// back, with memory for the request's size: a record kept from before a
// release or a dispose names memory that is freed or someone else's.
// MemoryPool_BufNotFound, logged, otherwise. The caller holds its model's
// use lock from this check to the end of the request, so no dispose frees
// the buffers in between.
Result<std::vector<std::vector<Buffer>>> fitBuffers(const NPUOpDesc& desc, bool input,
                                                    const std::vector<std::vector<Buffer>>& lists,
                                                    const std::vector<std::vector<int32_t>>& seqlens,
                                                    const MemoryPool& pool);

// What the log calls a call on buffers when it throws.
inline constexpr const char* kBufferCall = "a call on NPU buffers";

// No exception leaves a call on buffers: what the standard library throws
// on the way (an allocation, mostly) becomes a status, logged. Called from
// a handler.
StatusCode failureOfException();

// The prologues of the calls on buffers (model/request/request_scope.h): a
// request on buffers is traced as an inference and refused before a launch;
// an acquisition or a release is not traced, and the pool answers it whether
// launched or not.
inline constexpr RequestKind kBufferRequest{"infer", true, kBufferCall};
inline constexpr RequestKind kBufferUse{nullptr, false, kBufferCall};

}  // namespace rawbuffers

}  // namespace quenlark
