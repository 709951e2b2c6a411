/*
 * Moves user elements into and out of the padded NPU buffer, in one of two ways. The run functions
 * apply the descriptor's single run list to one block after another, once per sequence step, and
 * report a run that leaves its block. The sequential functions use no list: they compute each
 * pixel slot from the dimensions of the whole request. Both are templates on the element size,
 * picked at run time through byElementBytes. interleave and deinterleave reorder the channels of a
 * whole request and touch no NPU padding.
 */
#include "reposition/detail/reposition_layout.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "reposition/detail/layout_runs.h"
#include "reposition/detail/small_copy.h"
#include "simd/x86_64/channel_interleave.h"

namespace quenlark::detail {

namespace {

// Every run of one block, each checked before it is copied.
template <int E>
StatusCode copyAllRuns(uint8_t* dst, const uint8_t* src, const Runs& runs, int64_t srcBlock, int64_t dstBlock) {
  // Locals, so the lists' addresses are not read again after every copy.
  const int32_t* const srcStarts = runs.src;
  const int32_t* const lengths = runs.length;
  const int32_t* const dstStarts = runs.dst;
  const size_t count = runs.count;
  for (size_t r = 0; r < count; ++r) {
    const int32_t s = srcStarts[r], l = lengths[r], d = dstStarts[r];
    // Tested before the casts below, where a negative start would turn into a huge offset. Runs
    // ahead of a bad one have already been copied, so a failure leaves the block partly written.
    if (!Runs::runInside(s, l, d, srcBlock, dstBlock)) return badRun(runs, r, srcBlock, dstBlock);
    copyBytes(dst + size_t(d) * E, src + size_t(s) * E, size_t(l) * E);
  }
  return StatusCode::OK;
}

// One block with its gaps cleared run by run: from the first run's start to
// the block's end, nothing before the first run. Sets ascending to false
// when a run starts below the end of the one before it; the block has then
// been cleared whole and all its runs copied.
template <int E>
StatusCode copyRunsClearingGaps(uint8_t* dst, const uint8_t* src, const Runs& runs, int64_t srcBlock,
                                int64_t dstBlock, bool& ascending) {
  for (size_t r = 0; r < runs.count; ++r) {
    const int32_t s = runs.src[r], l = runs.length[r], d = runs.dst[r];
    if (!Runs::runInside(s, l, d, srcBlock, dstBlock)) return badRun(runs, r, srcBlock, dstBlock);
    copyBytes(dst + size_t(d) * E, src + size_t(s) * E, size_t(l) * E);
    const int64_t end = int64_t{d} + l;
    // The gap after a run ends at the next run's start, or at the block's end for the last run.
    // With runs at 0 and 4 of length 3 in a block of 8, element 3 is cleared after the first and
    // element 7 after the second.
    const int64_t next = r + 1 < runs.count ? runs.dst[r + 1] : dstBlock;
    if (next < end) {
      // Clearing gaps one by one would wipe runs already written.
      ascending = false;
      clearBytes(dst, size_t(dstBlock) * E);
      return copyAllRuns<E>(dst, src, runs, srcBlock, dstBlock);
    }
    // The next run has not been checked yet, and clearing up to its start would write past this
    // block.
    if (next > dstBlock) return badRun(runs, r + 1, srcBlock, dstBlock);
    clearBytes(dst + size_t(end) * E, size_t(next - end) * E);
  }
  // Without runs the loop clears nothing, so the whole block is cleared here.
  if (runs.count == 0) clearBytes(dst, size_t(dstBlock) * E);
  return StatusCode::OK;
}

template <int E>
StatusCode runsIn(uint8_t* npu, const uint8_t* user, const Runs& runs, const ReposGeometry& g, bool zeroFill) {
  // Kept across steps because they all share one run list: once it proves not to ascend, later
  // steps clear their block whole straight away instead of finding out again.
  bool ascending = true;
  for (int64_t i = 0; i < g.steps; ++i) {
    uint8_t* dst = npu + size_t(i * g.npuBlock) * E;
    const uint8_t* src = user + size_t(i * g.userBlock) * E;
    StatusCode status;
    if (zeroFill && ascending) {
      status = copyRunsClearingGaps<E>(dst, src, runs, g.userBlock, g.npuBlock, ascending);
    } else {
      if (zeroFill) clearBytes(dst, size_t(g.npuBlock) * E);
      status = copyAllRuns<E>(dst, src, runs, g.userBlock, g.npuBlock);
    }
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The reverse of runsIn, so the NPU block is now the source bound and the user block the
// destination bound. Nothing is cleared: user elements that no run names keep their old contents.
template <int E>
StatusCode runsOut(uint8_t* user, const uint8_t* npu, const Runs& runs, const ReposGeometry& g) {
  for (int64_t i = 0; i < g.steps; ++i) {
    const StatusCode status = copyAllRuns<E>(user + size_t(i * g.userBlock) * E, npu + size_t(i * g.npuBlock) * E,
                                             runs, g.npuBlock, g.userBlock);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}


// Reads user data in HWC order and writes one plane per channel block, each of hr rows of
// rowPixels slots. With 5 channels, blocks of 4, 2 rows and 3 slots per row, channel 4 of the
// first pixel lands at element 1 x 2 x 3 x 4 = 24.
template <int E>
void sequentialIn(uint8_t* npu, const uint8_t* user, const SequentialLayout& q, const ReposGeometry& g, bool clearRowEnds) {
  // A width of zero is not turned away here, since the row ends may still have to be cleared.
  if (g.cr == 0 || g.hr == 0) return;
  const size_t slot = size_t(q.block) * E, rowBytes = size_t(q.rowPixels) * slot, pixelBytes = size_t(g.cr) * E;
  for (int64_t k = 0; k < q.blocks; ++k) {
    const int64_t first = k * q.block;
    // The last block may hold fewer channels than a slot: for 5 channels in blocks of 4, block 1
    // starts at channel 4 and copies 1 element, leaving 3 to clear.
    const size_t len = size_t(std::min(q.block, g.cr - first)) * E;
    uint8_t* plane = npu + size_t(k * g.hr) * rowBytes;
    for (int64_t h = 0; h < g.hr; ++h) {
      uint8_t* row = plane + size_t(h) * rowBytes;
      const uint8_t* from = user + (size_t(h * g.wr) * size_t(g.cr) + size_t(first)) * E;
      if (len == slot) {
        for (int64_t w = 0; w < g.wr; ++w) copyBytes(row + size_t(w) * slot, from + size_t(w) * pixelBytes, len);
      } else {
        for (int64_t w = 0; w < g.wr; ++w) {
          uint8_t* to = row + size_t(w) * slot;
          copyBytes(to, from + size_t(w) * pixelBytes, len);
          clearBytes(to + len, slot - len);
        }
      }
      // Clears the slots beyond the user's width. rowPixels must not be below wr, or the
      // difference would become a huge size; checkNpuBufferFits refuses such rows in the layout
      // stage.
      if (clearRowEnds) clearBytes(row + size_t(g.wr) * slot, size_t(q.rowPixels - g.wr) * slot);
    }
  }
}

// Mirrors sequentialIn, stepping by slot on the NPU side and by whole pixel on the user side.
// Shortening len for the last block keeps its padding from overwriting the channels of the next
// user pixel.
template <int E>
void sequentialOut(uint8_t* user, const uint8_t* npu, const SequentialLayout& q, const ReposGeometry& g) {
  if (g.cr == 0 || g.hr == 0 || g.wr == 0) return;
  const size_t slot = size_t(q.block) * E, rowBytes = size_t(q.rowPixels) * slot, pixelBytes = size_t(g.cr) * E;
  for (int64_t k = 0; k < q.blocks; ++k) {
    const int64_t first = k * q.block;
    const size_t len = size_t(std::min(q.block, g.cr - first)) * E;
    const uint8_t* plane = npu + size_t(k * g.hr) * rowBytes;
    for (int64_t h = 0; h < g.hr; ++h) {
      const uint8_t* row = plane + size_t(h) * rowBytes;
      uint8_t* to = user + (size_t(h * g.wr) * size_t(g.cr) + size_t(first)) * E;
      for (int64_t w = 0; w < g.wr; ++w) copyBytes(to + size_t(w) * pixelBytes, row + size_t(w) * slot, len);
    }
  }
}

}  // namespace

StatusCode copyRunsIn(uint8_t* npu, const uint8_t* user, const BufferDescriptor& desc, const ReposGeometry& g,
                      int elementBytes, bool zeroFill) {
  const Runs runs(desc);
  // The element size becomes a template argument, so the copy loops work with a constant.
  return byElementBytes(elementBytes, [&](auto e) { return runsIn<e()>(npu, user, runs, g, zeroFill); });
}

StatusCode copyRunsOut(uint8_t* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g,
                       int elementBytes) {
  const Runs runs(desc);
  return byElementBytes(elementBytes, [&](auto e) { return runsOut<e()>(user, npu, runs, g); });
}

// No bounds are checked on this path and no status is returned, so the request must already have
// passed checkNpuBufferFits with layoutStage set.
void copySequentialIn(uint8_t* npu, const uint8_t* user, const BufferDescriptor& desc, const ReposGeometry& g,
                      int elementBytes) {
  const SequentialLayout q(desc, g);
  const bool clearRowEnds = desc.maxBatchDataSize != 0;
  byElementBytes(elementBytes, [&](auto e) { sequentialIn<e()>(npu, user, q, g, clearRowEnds); });
}

void copySequentialOut(uint8_t* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g,
                       int elementBytes) {
  const SequentialLayout q(desc, g);
  byElementBytes(elementBytes, [&](auto e) { sequentialOut<e()>(user, npu, q, g); });
}

void interleave(void* dst, const void* src, const ReposGeometry& g, int elementBytes) {
  // The narrowing loses nothing for a geometry that makeReposGeometry accepted, as it keeps all
  // three dimensions within int32. Any element size other than 4 or 2 is handled as single bytes.
  const auto h = static_cast<int32_t>(g.hr), w = static_cast<int32_t>(g.wr), c = static_cast<int32_t>(g.cr);
  if (elementBytes == 4) interleaveChannels32(dst, src, h, w, c);
  else if (elementBytes == 2) interleaveChannels16(dst, src, h, w, c);
  else interleaveChannels8(dst, src, h, w, c);
}

void deinterleave(void* dst, const void* src, const ReposGeometry& g, int elementBytes) {
  const auto h = static_cast<int32_t>(g.hr), w = static_cast<int32_t>(g.wr), c = static_cast<int32_t>(g.cr);
  if (elementBytes == 4) deinterleaveChannels32(dst, src, h, w, c);
  else if (elementBytes == 2) deinterleaveChannels16(dst, src, h, w, c);
  else deinterleaveChannels8(dst, src, h, w, c);
}

}  // namespace quenlark::detail
