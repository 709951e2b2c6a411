/*
 * Moves one tensor between the user's element order and the NPU buffer's layout, in either
 * direction, without converting values. Both directions first ask whether the descriptor needs
 * repositioning, then check that the result fits the NPU buffer, and only then write. Without
 * repositioning, each plane is copied or reordered directly. Otherwise the sequential or run
 * copies work on packed order, so planar user data passes through a pooled scratch buffer: before
 * the copies on input, after them on output.
 */
#include "reposition/detail/layout_stage.h"

#include <cstring>

#include "qcommon/tracer.h"
#include "reposition/detail/layout_runs.h"
#include "reposition/detail/reposition_layout.h"
#include "reposition/detail/scratch_buffer.h"

namespace quenlark::detail {

StatusCode layoutInput(uint8_t* dst, const uint8_t* src, const BufferDescriptor& desc, const ReposGeometry& g,
                       SeqlensHwc seqlens, int elementBytes, int planes) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "reposition acc input");
  // A layout that needs no repositioning (NPUReposition's, which has no
  // runs, or one run of the whole block) is the user's HWC order: the data
  // goes straight, as the data-type stage writes it straight.
  const bool layoutStage = needsReposition(desc, true, seqlens);
  // Must precede every write, because the copy routines rely on this check to stay inside the NPU
  // buffer.
  StatusCode status = checkNpuBufferFits(desc, g, layoutStage);
  if (status != StatusCode::OK) return status;
  // Planes lie back to back on both sides but with different strides: with 12 user elements, 16
  // NPU elements and one byte each, plane 1 is read at src + 12 and written at dst + 16.
  const int64_t userPlane = g.total * elementBytes, npuPlane = g.npuCount * elementBytes;
  if (!layoutStage) {
    for (int p = 0; p < planes; ++p) {
      if (g.interleave) interleave(dst + p * npuPlane, src + p * userPlane, g, elementBytes);
      else if (userPlane != 0) std::memcpy(dst + p * npuPlane, src + p * userPlane, size_t(userPlane));
    }
    return StatusCode::OK;
  }
  // Given back before the trace event closes.
  ScratchBuffer scratch(g.interleave ? uint64_t(userPlane) * planes : 0);
  if (scratch.status() != StatusCode::OK) return scratch.status();
  const uint8_t* from = src;
  if (g.interleave) {
    for (int p = 0; p < planes; ++p) interleave(scratch.data() + p * userPlane, src + p * userPlane, g, elementBytes);
    from = scratch.data();
  }
  for (int p = 0; p < planes; ++p) {
    if (isSequential(desc)) {
      copySequentialIn(dst + p * npuPlane, from + p * userPlane, desc, g, elementBytes);
    } else {
      // A failing run returns at once, so dst may already hold earlier planes.
      status = copyRunsIn(dst + p * npuPlane, from + p * userPlane, desc, g, elementBytes, zeroFillsRuns(desc));
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

StatusCode layoutOutput(uint8_t* dst, const uint8_t* src, const BufferDescriptor& desc, const ReposGeometry& g,
                        SeqlensHwc seqlens, int elementBytes, int planes) {
  qcommon::TSEventScope trace(&qcommon::globalEventTracer, "", "reposition acc output");
  const bool layoutStage = needsReposition(desc, false, seqlens);
  StatusCode status = checkNpuBufferFits(desc, g, layoutStage);
  if (status != StatusCode::OK) return status;
  const int64_t userPlane = g.total * elementBytes, npuPlane = g.npuCount * elementBytes;
  if (!layoutStage) {
    for (int p = 0; p < planes; ++p) {
      if (g.interleave) deinterleave(dst + p * userPlane, src + p * npuPlane, g, elementBytes);
      else if (userPlane != 0) std::memcpy(dst + p * userPlane, src + p * npuPlane, size_t(userPlane));
    }
    return StatusCode::OK;
  }
  ScratchBuffer scratch(g.interleave ? uint64_t(userPlane) * planes : 0);
  if (scratch.status() != StatusCode::OK) return scratch.status();
  // Without interleaving the copies write straight into dst, so a failing run can leave it partly
  // filled.
  uint8_t* target = g.interleave ? scratch.data() : dst;
  for (int p = 0; p < planes; ++p) {
    if (isSequential(desc)) {
      copySequentialOut(target + p * userPlane, src + p * npuPlane, desc, g, elementBytes);
    } else {
      status = copyRunsOut(target + p * userPlane, src + p * npuPlane, desc, g, elementBytes);
      if (status != StatusCode::OK) return status;
    }
  }
  // Reached only once every plane has been gathered, so for planar data a failing run leaves dst
  // untouched.
  if (g.interleave)
    for (int p = 0; p < planes; ++p) deinterleave(dst + p * userPlane, target + p * userPlane, g, elementBytes);
  return StatusCode::OK;
}

}  // namespace quenlark::detail
