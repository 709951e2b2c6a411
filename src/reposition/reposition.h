#pragma once

// One batch item of one model input converted from the user's tensor (HWC or
// CHW order; float32, int8 or uint8) into its NPU buffer, and one NPU output
// buffer back. A conversion has up to two stages: the data type
// (quantisation, dequantisation, or the uint8 byte flip) and the layout
// (channel interleave, and the copy into or out of the NPU layout given by
// the descriptor's runs or by the sequential layout).
//
// Arguments shared by every function here:
// - destination and source: one is the user's data of one batch item, the
//   other the NPU buffer; no alignment needed. The user side holds the
//   request's element count (original dimensions times seqlens); the NPU
//   side npuElementCount elements of npuElementBytes each (npu_buffer_size.h).
// - seqlens: the request's counts (s_h, s_w, s_c) for this input or output,
//   {1, 1, 1} without sequence lengths.
//
// Results: OK; Model_InvalidNPUDtype when the NPU data type cannot take or
// give the user's type (nothing written); Model_ShapeMismatched, logged,
// when the seqlens are not three positive counts, the request's sizes leave
// 32 bits, or the layout would reach past the NPU buffer (nothing written);
// Model_BrokenKPX, logged, when a run of the descriptor leaves its blocks or
// its layout gives some user element no place (checkUserLayout);
// Driver_FailedToAllocateHostMemory when no scratch buffer can be had;
// Model_InvalidScaleValue when a per-channel scale record is too short.
//
// Reentrant: any number of threads convert at once; they share only the
// scratch pool.

#include <array>
#include <cstdint>
#include <span>

#include "device/memory_pool.h"
#include "quenlark/status_code.h"
#include "reposition/buffer_descriptor.h"
#include "reposition/memory_format.h"

namespace quenlark {

using SeqlensHwc = std::span<const int32_t>;
inline constexpr std::array<int32_t, 3> kUnitSeqlens{1, 1, 1};

// float32 user data; NPU data types Float32, Float16, Int8 and BInt16.
StatusCode repositionFloatInput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens);
StatusCode repositionFloatOutput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                 SeqlensHwc seqlens);
// uint8 user data; NPU data types Int8 (bytes flipped by 0x80) and Uint8.
// The input direction logs its refusal of another type, the output one not.
StatusCode repositionUintInput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                               SeqlensHwc seqlens);
StatusCode repositionUintOutput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens);

// The layout stage alone, for one-byte elements: the user's values are the
// NPU's values. They interleave a planar (CHW) tensor of more than one
// channel and pixel, then lay it out as the descriptor's reposition type
// says, except that a tensor needing no repositioning (needsReposition) is
// interleaved or copied straight into the destination. The pair serves int8
// user data and the Int8 and Uint8 NPU types; the entry points above lay
// out the other NPU types through the same stage.
StatusCode repositionInt8Input(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                               SeqlensHwc seqlens);
StatusCode repositionInt8Output(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens);
// BInt16 carries each value as two byte planes. On the user side the low
// plane starts the request's element count after the high plane; on the NPU
// side npuCount bytes after it, npuCount being the buffer's element count
// (npuElementCount), on every path.
StatusCode repositionBInt16Input(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                 int64_t npuCount, SeqlensHwc seqlens);

// Whether the NPU layout differs from the user's HWC order, so that the data
// cannot go straight between the user's tensor and the NPU buffer.
// NPUReposition never needs it; the other layouts beyond Efficient always
// do; Default and Efficient do unless one run from the start of both sides
// covers the whole user block (a run index without runs counts as needing
// it), the steps map onto NPU blocks of the same size, and, for an input,
// the NPU pixel holds more than one channel and the compiler did not fold
// the rows. Missing seqlens count as 1. Every conversion asks it: without a
// layout stage the data goes straight, in the user's HWC order.
bool needsReposition(const BufferDescriptor& desc, bool input, SeqlensHwc seqlens);

// Whether the user's data can be converted into or out of the buffer: OK,
// or Model_BrokenKPX, logged, when its layout gives some user element no
// place (refusesUserData), so that only data already in the NPU's layout
// serves it. Every road that converts user data asks it of each buffer it
// converts before it allocates anything for the request, above all the
// outputs, whose user shape a file may declare of any size; the
// conversions above refuse such a buffer too.
StatusCode checkUserLayout(const BufferDescriptor& desc);

// The process-wide pool of scratch buffers (32-byte aligned heap blocks),
// made at its first use and destroyed at exit. Every conversion gives its
// scratch buffers back before it returns, so a steady stream of requests of
// one shape allocates nothing after the first.
MemoryPool& getReposScratchPool();

}  // namespace quenlark
