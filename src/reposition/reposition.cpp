/*
 * Converts one batch item between a user's tensor and an NPU buffer, in either direction. The
 * float and uint8 entry points check the NPU data type, build the geometry, and then choose a
 * path: straight between the two sides, or through a scratch buffer with the data-type and layout
 * stages run one after the other. Float data has a third path that does both stages in one pass
 * without scratch. Inputs convert values before laying them out, outputs do the reverse. The int8
 * and BInt16 entry points run the layout stage alone. A failing status ends a conversion at once
 * and is returned to the caller.
 */
#include "reposition/reposition.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "qcommon/tracer.h"
#include "reposition/detail/data_type_stage.h"
#include "reposition/detail/layout_stage.h"
#include "reposition/detail/one_pass.h"
#include "reposition/detail/reposition_geometry.h"
#include "reposition/detail/scratch_buffer.h"
#include "reposition/npu_buffer_size.h"
#include "simd/x86_64/simd_dispatch.h"

namespace quenlark {

namespace {

using detail::ReposGeometry;
using detail::ScratchBuffer;
using qcommon::TSEventScope;

constexpr const char* kNoCategory = "";

// The NPU types that float32 user data converts to and from.
bool takesFloat(kpx::DataType type) {
  return type == kpx::DataType::Float32 || type == kpx::DataType::Float16 || type == kpx::DataType::Int8 ||
         type == kpx::DataType::BInt16;
}

// Bytes per element in one plane, and the number of planes.
int planeBytes(kpx::DataType type) { return type == kpx::DataType::BInt16 ? 1 : npuElementBytes(type); }
// BInt16 is laid out as two planes of one byte each, so 100 elements make 2 x 100 bytes. The other
// types keep their elements whole in a single plane. This must stay in step with planeBytes, since
// the layout stage receives both values together.
int planeCount(kpx::DataType type) { return type == kpx::DataType::BInt16 ? 2 : 1; }

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// The layout stage alone, into the NPU buffer (input) or out of it.
StatusCode layoutStage(bool input, void* dst, const void* src, const BufferDescriptor& desc, const ReposGeometry& g,
                       SeqlensHwc seqlens, int elementBytes, int planes) {
  return input ? detail::layoutInput(bytes(dst), bytes(src), desc, g, seqlens, elementBytes, planes)
               : detail::layoutOutput(bytes(dst), bytes(src), desc, g, seqlens, elementBytes, planes);
}

// The layout stage of one-byte elements, with its own geometry.
StatusCode routine(bool input, void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                   SeqlensHwc seqlens) {
  ReposGeometry g;
  const StatusCode status = detail::makeReposGeometry(desc, format, seqlens, g);
  if (status != StatusCode::OK) return status;
  return layoutStage(input, dst, src, desc, g, seqlens, 1, 1);
}

// The geometry of a conversion with a data-type stage, and whether the data
// may go straight between the user's tensor and the NPU buffer (then checked
// to fit it) rather than through a scratch buffer and the layout stage.
StatusCode conversionGeometry(const BufferDescriptor& desc, MemoryFormat format, SeqlensHwc seqlens, bool input,
                              ReposGeometry& g, bool& direct) {
  const StatusCode status = detail::makeReposGeometry(desc, format, seqlens, g);
  if (status != StatusCode::OK) return status;
  // A planar tensor that has to be interleaved can never go direct: with 2 channels of 4 pixels
  // the source holds four values of one channel and then four of the other, and a straight
  // conversion would keep that order.
  direct = !g.interleave && !needsReposition(desc, input, seqlens);
  return direct ? detail::checkNpuBufferFits(desc, g, false) : StatusCode::OK;
}

// The geometry of a BInt16 routine, whose caller names the NPU plane
// distance.
StatusCode bint16Geometry(const BufferDescriptor& desc, MemoryFormat format, int64_t npuCount, SeqlensHwc seqlens,
                          ReposGeometry& g) {
  const StatusCode status = detail::makeReposGeometry(desc, format, seqlens, g);
  if (status != StatusCode::OK) return status;
  if (npuCount < 0) {
    SPDLOG_ERROR("A BInt16 NPU buffer of {} elements per plane cannot be laid out.", npuCount);
    return StatusCode::Model_ShapeMismatched;
  }
  // Set after makeReposGeometry, which fills g, so that the caller's plane distance is the one the
  // layout stage sees. Zero passes the test above; only negative counts are refused there.
  g.npuCount = npuCount;
  return StatusCode::OK;
}

}  // namespace

bool needsReposition(const BufferDescriptor& desc, bool input, SeqlensHwc seqlens) {
  // Types with a value above 1 are decided by type alone, and their runs are not looked at. Only
  // values 0 and 1 go on to the tests below.
  if (static_cast<uint8_t>(desc.repositionType) > 1) return desc.repositionType != kpx::RepositionType::NPUReposition;
  const BufferInfo& info = desc.info;
  using Wide = UInt128;
  // The product is formed in 128 bits because three large dimensions can overflow 64: 4194304 x
  // 4194304 x 4194304 is 2^66, which would wrap to 0 and could then match a wrong run length.
  const Wide n = Wide{info.original_height} * info.original_width * info.original_channel;
  // One run of the whole block, from the start of both sides: a run placed
  // anywhere else moves the block, which a straight copy would not.
  if (desc.runLengths.empty() || Wide(uint32_t(desc.runLengths[0])) != n || desc.runLengths[0] < 0 ||
      desc.runSrcStarts.empty() || desc.runSrcStarts[0] != 0 || desc.runDstStarts.empty() ||
      desc.runDstStarts[0] != 0)
    return true;
  bool severalSteps = false;
  for (size_t i = 0; i < seqlens.size() && i < 3; ++i) severalSteps = severalSteps || seqlens[i] != 1;
  // With several steps, equal block sizes keep each step at the same offset on both sides. If the
  // user block has 32 elements and the NPU block 64, the second step starts at 32 on one side and
  // at 64 on the other, so one straight copy would misplace it.
  if (severalSteps && n != Wide{info.height} * info.width * info.channel) return true;
  // Outputs are settled here; the channel and row tests below apply to inputs only.
  if (!input) return false;
  if (info.channel == 1) return true;
  // Compares the elements in one row on each side. A user row of 224 x 3 = 672 matches a reshaped
  // row of 112 x 6 = 672 and can go straight, while 224 x 4 = 896 cannot.
  return uint64_t{info.original_width} * info.original_channel != uint64_t{info.reshaped_width} * info.reshaped_channel;
}

StatusCode checkUserLayout(const BufferDescriptor& desc) {
  // The flag alone decides; the shapes are read only for the log message.
  if (!desc.refusesUserData) return StatusCode::OK;
  const BufferInfo& info = desc.info;
  SPDLOG_ERROR("Original shape ({}, {}, {}) cannot be laid out in NPU shape ({}, {}, {}): only data in the NPU's "
               "layout can be given to this buffer.",
               info.original_height, info.original_width, info.original_channel, info.height, info.width,
               info.channel);
  return StatusCode::Model_BrokenKPX;
}

StatusCode repositionFloatInput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens) {
  TSEventScope trace(&qcommon::globalEventTracer, kNoCategory, "reposition input");
  const kpx::DataType type = desc.npuDataType;
  if (!takesFloat(type)) return StatusCode::Model_InvalidNPUDtype;
  ReposGeometry g;
  bool direct = false;
  StatusCode status = conversionGeometry(desc, format, seqlens, true, g, direct);
  if (status != StatusCode::OK) return status;
  const auto* from = static_cast<const float*>(src);
  if (direct) {
    TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale input");
    // The last argument is the distance between the planes at the destination. Here that is the
    // NPU buffer, so it is g.npuCount; the scratch path below packs its planes g.total apart. For
    // 100 user elements in a buffer of 128, the second plane starts at 128 here and at 100 in
    // scratch.
    return detail::quantizeStage(dst, from, desc, g, g.npuCount);
  }
  // Asked only once the direct path is ruled out, and before any scratch buffer is taken, since
  // the pass needs none.
  if (detail::takesOnePass(desc, g, true, seqlens)) {
    // Both stages at once, chunk by chunk: "scale input" spans the pass,
    // and the layout stage's event follows it, empty, so that a trace
    // still shows the two stages in their order.
    StatusCode pass;
    {
      TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale input");
      pass = detail::onePassInput(bytes(dst), from, desc, g);
    }
    TSEventScope layout(&qcommon::globalEventTracer, kNoCategory, "reposition acc input");
    return pass;
  }
  ScratchBuffer scratch(uint64_t(g.total) * npuElementBytes(type));
  // Nothing has been written to dst yet, so a failed allocation leaves the NPU buffer untouched.
  if (scratch.status() != StatusCode::OK) return scratch.status();
  {
    // The inner block closes this event before the layout stage starts, so the two stages do not
    // overlap in a trace.
    TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale input");
    status = detail::quantizeStage(scratch.data(), from, desc, g, g.total);
  }
  if (status != StatusCode::OK) return status;
  return detail::layoutInput(bytes(dst), scratch.data(), desc, g, seqlens, planeBytes(type), planeCount(type));
}

StatusCode repositionFloatOutput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                 SeqlensHwc seqlens) {
  TSEventScope trace(&qcommon::globalEventTracer, kNoCategory, "reposition output");
  const kpx::DataType type = desc.npuDataType;
  if (!takesFloat(type)) return StatusCode::Model_InvalidNPUDtype;
  ReposGeometry g;
  bool direct = false;
  StatusCode status = conversionGeometry(desc, format, seqlens, false, g, direct);
  if (status != StatusCode::OK) return status;
  auto* to = static_cast<float*>(dst);
  if (direct) {
    TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale output");
    // As for inputs, the plane distance follows the side being read: g.npuCount for the NPU
    // buffer, g.total for the scratch buffer at the end of this function.
    return detail::dequantizeStage(to, src, desc, g, g.npuCount);
  }
  if (detail::takesOnePass(desc, g, false, seqlens)) {
    // The layout stage's event, empty, then "scale output" over the pass.
    { TSEventScope layout(&qcommon::globalEventTracer, kNoCategory, "reposition acc output"); }
    TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale output");
    return detail::onePassOutput(to, bytes(src), desc, g);
  }
  ScratchBuffer scratch(uint64_t(g.total) * npuElementBytes(type));
  if (scratch.status() != StatusCode::OK) return scratch.status();
  // The NPU layout is undone first, into scratch, so that dequantizeStage reads the elements in
  // the user's order.
  status = detail::layoutOutput(scratch.data(), bytes(src), desc, g, seqlens, planeBytes(type), planeCount(type));
  if (status != StatusCode::OK) return status;
  TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale output");
  return detail::dequantizeStage(to, scratch.data(), desc, g, g.total);
}

StatusCode repositionUintInput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                               SeqlensHwc seqlens) {
  TSEventScope trace(&qcommon::globalEventTracer, kNoCategory, "reposition input");
  const kpx::DataType type = desc.npuDataType;
  if (type != kpx::DataType::Int8 && type != kpx::DataType::Uint8) {
    SPDLOG_ERROR("UINT8 input is supported only for INT8 or UINT8 NPU data types.");
    return StatusCode::Model_InvalidNPUDtype;
  }
  ReposGeometry g;
  bool direct = false;
  StatusCode status = conversionGeometry(desc, format, seqlens, true, g, direct);
  if (status != StatusCode::OK) return status;
  // The narrowing relies on the request's size having been held to 32 bits when the geometry was
  // made; a larger request ends with the status returned above.
  const auto count = static_cast<int32_t>(g.total);
  if (direct) {
    if (type == kpx::DataType::Uint8) {
      // Elements are one byte wide, so the element count is also the byte count. No values change,
      // hence no scale event.
      std::memcpy(dst, src, size_t(count));
    } else {
      TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale input");
      // Flipping the top bit maps uint8 onto int8 in the same order: 0 becomes -128, 128 becomes 0
      // and 255 becomes 127.
      convertUintInput(dst, src, count);
    }
    return StatusCode::OK;
  }
  // The bytes of a Uint8 buffer are the user's bytes, laid out unchanged.
  if (type == kpx::DataType::Uint8) return detail::layoutInput(bytes(dst), bytes(src), desc, g, seqlens, 1, 1);
  ScratchBuffer scratch{uint64_t(count)};
  if (scratch.status() != StatusCode::OK) return scratch.status();
  {
    TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale input");
    convertUintInput(scratch.data(), src, count);
  }
  return detail::layoutInput(bytes(dst), scratch.data(), desc, g, seqlens, 1, 1);
}

StatusCode repositionUintOutput(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens) {
  TSEventScope trace(&qcommon::globalEventTracer, kNoCategory, "reposition output");
  const kpx::DataType type = desc.npuDataType;
  if (type != kpx::DataType::Int8 && type != kpx::DataType::Uint8) return StatusCode::Model_InvalidNPUDtype;
  ReposGeometry g;
  bool direct = false;
  StatusCode status = conversionGeometry(desc, format, seqlens, false, g, direct);
  if (status != StatusCode::OK) return status;
  const auto count = static_cast<int32_t>(g.total);
  if (direct) {
    if (type == kpx::DataType::Uint8) {
      std::memcpy(dst, src, size_t(count));
    } else {
      TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale output");
      convertUintOutput(dst, src, count, DataType::Int8);
    }
    return StatusCode::OK;
  }
  if (type == kpx::DataType::Uint8) return detail::layoutOutput(bytes(dst), bytes(src), desc, g, seqlens, 1, 1);
  ScratchBuffer scratch{uint64_t(count)};
  if (scratch.status() != StatusCode::OK) return scratch.status();
  // The flip must wait until the layout stage has filled the scratch buffer, and it is skipped if
  // that stage fails, so dst is then left unwritten.
  status = detail::layoutOutput(scratch.data(), bytes(src), desc, g, seqlens, 1, 1);
  if (status != StatusCode::OK) return status;
  TSEventScope scale(&qcommon::globalEventTracer, kNoCategory, "scale output");
  convertUintOutput(dst, scratch.data(), count, DataType::Int8);
  return StatusCode::OK;
}

StatusCode repositionInt8Input(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                               SeqlensHwc seqlens) {
  // The descriptor's NPU data type is not consulted: the element size is fixed at one byte, so the
  // caller must pass a buffer of a one-byte type.
  return routine(true, dst, src, desc, format, seqlens);
}

StatusCode repositionInt8Output(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                SeqlensHwc seqlens) {
  return routine(false, dst, src, desc, format, seqlens);
}

StatusCode repositionBInt16Input(void* dst, const void* src, const BufferDescriptor& desc, MemoryFormat format,
                                 int64_t npuCount, SeqlensHwc seqlens) {
  ReposGeometry g;
  const StatusCode status = bint16Geometry(desc, format, npuCount, seqlens, g);
  if (status != StatusCode::OK) return status;
  // One byte per element and two planes, the same pair that planeBytes and planeCount give for
  // BInt16. The user's data is already split into planes, so no data-type stage runs.
  return layoutStage(true, dst, src, desc, g, seqlens, 1, 2);
}

}  // namespace quenlark
