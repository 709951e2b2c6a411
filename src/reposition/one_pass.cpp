#include "reposition/detail/one_pass.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "reposition/detail/layout_runs.h"
#include "reposition/detail/small_copy.h"
#include "reposition/npu_buffer_size.h"
#include "simd/x86_64/channel_interleave.h"
#include "simd/x86_64/quantize_interleave.h"
#include "simd/x86_64/quantize_rows.h"
#include "simd/x86_64/simd_dispatch.h"

namespace quenlark::detail {

namespace {

// Bytes of one staged chunk. With the planar chunk beside it (planar user
// data) both stay in the first-level cache while they are laid out.
constexpr int64_t kStageBytes = 16 * 1024;

// Staged chunks count whole blocks of the widest kernels where they can:
// the kernels convert the elements after their last block on their own.
constexpr int64_t kBlockElements = 64;

// Runs this long, of packed data with one scale, convert straight from the
// user tensor into the NPU buffer: a kernel call per run costs less than
// moving them through the stage.
constexpr int64_t kDirectElements = 512;

// Runs of this many whole pixels and more, of planar three-channel int8
// data, are quantised and interleaved by one kernel straight from the
// planes into the NPU buffer.
constexpr int64_t kDirectPixels = 64;

int64_t alignDown(int64_t x, int64_t unit) { return x / unit * unit; }
int64_t alignUp(int64_t x, int64_t unit) { return (x + unit - 1) / unit * unit; }

// What the chunk loops need of one conversion.
struct Pass {
  const BufferDescriptor& desc;
  const ReposGeometry& g;
  DataType type;
  int E;                   // bytes of an NPU element
  int32_t kernelChannels;  // the channel count the per-channel kernels take
  int64_t unit;            // packed chunks start at multiples of it (the channel phase of the scales)
  int64_t pixel;           // planar data: chunks are whole pixels of this many elements, else 1
  int64_t cap;             // elements of one chunk
  int64_t align;           // chunk starts: the channel phase, or whole pixels
  int64_t round;           // chunk lengths are rounded up to multiples of it (at most a quarter chunk)
  bool planes3;            // planar int8 data of three channels: one kernel quantises and interleaves
  // Packed int8 data with one scale: the kernel that quantises rows at a
  // stride straight into the NPU buffer, where the level has one.
  simd::QuantizeRowsToInt8Fn rows;
  // Planar three-channel int8 data: the kernel that quantises and
  // interleaves rows at a stride straight into the NPU buffer, where the
  // level has one.
  simd::QuantizeInterleave3RowsToInt8Fn planes3Rows;

  Pass(const BufferDescriptor& d, const ReposGeometry& geometry)
      : desc(d),
        g(geometry),
        type(static_cast<DataType>(d.npuDataType)),
        E(npuElementBytes(d.npuDataType)),
        kernelChannels(static_cast<int32_t>(d.scale.is_uniform || geometry.sc == 1 ? geometry.cr
                                                                                    : d.info.original_channel)),
        unit(d.npuDataType == kpx::DataType::Int8 && !d.scale.is_uniform ? kernelChannels : 1),
        pixel(geometry.interleave ? geometry.cr : 1),
        cap(kStageBytes / E),
        align(std::max(unit, pixel)),
        round(pixel * std::clamp<int64_t>(cap / (4 * pixel), 1, kBlockElements)),
        planes3(geometry.interleave && geometry.cr == 3 && type == DataType::Int8 && d.scale.is_uniform),
        rows(!geometry.interleave && type == DataType::Int8 && d.scale.is_uniform ? quantizeRowsToInt8Kernel()
                                                                                  : nullptr),
        planes3Rows(planes3 ? quantizeInterleave3RowsToInt8Kernel() : nullptr) {}

  // Pixels [first, first + pixels) of the planar user tensor, quantised
  // and interleaved into `to`.
  void quantizePlanes3(uint8_t* to, const float* user, int64_t first, int64_t pixels) const {
    quantizeInterleave3ToInt8(reinterpret_cast<int8_t*>(to), user + first, g.hr * g.wr, static_cast<int32_t>(pixels),
                              desc.scale.zero_point, desc.scale.is_asymmetric, desc.scale.scale);
  }

};

struct Stage {
  alignas(64) uint8_t packed[kStageBytes];
  alignas(64) uint8_t planar[kStageBytes];
};

void interleaveChunk(uint8_t* packed, const uint8_t* planar, int64_t pixels, int64_t channels, int E) {
  const auto n = static_cast<int32_t>(pixels), c = static_cast<int32_t>(channels);
  if (E == 4) interleaveChannels32(packed, planar, 1, n, c);
  else if (E == 2) interleaveChannels16(packed, planar, 1, n, c);
  else interleaveChannels8(packed, planar, 1, n, c);
}

// User elements [begin, end) of the request, in HWC order, converted into
// the stage. Planar user data: begin and end are whole pixels, each
// channel's plane converted on its own and the chunk interleaved.
StatusCode stageIn(const Pass& p, Stage& stage, const float* user, int64_t begin, int64_t end) {
  if (p.pixel == 1)
    return quantizeInput(stage.packed, user + begin, p.desc.scale, p.kernelChannels, static_cast<int32_t>(end - begin),
                         false, p.type, 0);
  const int64_t channels = p.pixel, plane = p.g.hr * p.g.wr, first = begin / channels,
                pixels = (end - begin) / channels;
  if (p.planes3) {
    p.quantizePlanes3(stage.packed, user, first, pixels);
    return StatusCode::OK;
  }
  for (int64_t c = 0; c < channels; ++c) {
    const StatusCode status = quantizeInput(stage.planar + c * pixels * p.E, user + c * plane + first, p.desc.scale,
                                            1, static_cast<int32_t>(pixels), false, p.type, 0);
    if (status != StatusCode::OK) return status;
  }
  interleaveChunk(stage.packed, stage.planar, pixels, channels, p.E);
  return StatusCode::OK;
}

// A run longer than a chunk, in chunks of its own.
template <int E>
StatusCode longRunIn(const Pass& p, uint8_t* block, const float* user, int64_t base, const Runs& runs, size_t r,
                     Stage& stage) {
  const int64_t piece = p.cap - p.align - p.round;
  for (int64_t off = 0; off < runs.length[r]; off += piece) {
    const int64_t at = base + runs.src[r] + off, l = std::min<int64_t>(piece, runs.length[r] - off);
    const int64_t begin = alignDown(at, p.align);
    const StatusCode status =
        stageIn(p, stage, user, begin, std::min(p.g.total, begin + alignUp(at + l - begin, p.round)));
    if (status != StatusCode::OK) return status;
    copyBytes(block + (runs.dst[r] + off) * E, stage.packed + (at - begin) * E, static_cast<size_t>(l * E));
  }
  return StatusCode::OK;
}

// Runs of one length L (elements) move with fixed-size copies, each checked
// by two unsigned comparisons; what any run of them needs besides is left
// to the general loops. The channel-blocked layouts are thousands of such
// runs of one slot each, and the checks and length branches of the general
// loop cost more than the copies.
template <int E, int L>
inline __attribute__((always_inline)) size_t copyFixedRuns(uint8_t* block, const uint8_t* staged,
                                                          const int32_t* src, const int32_t* length,
                                                          const int32_t* dst, size_t r, size_t count, int64_t begin,
                                                          int64_t end, int64_t npuBlock) {
  if (end - begin < L || npuBlock < L) return r;
  const auto srcRoom = static_cast<uint64_t>(end - begin - L), dstRoom = static_cast<uint64_t>(npuBlock - L);
  for (; r < count; ++r) {
    const int64_t s = src[r], d = dst[r];
    if (length[r] != L || static_cast<uint64_t>(s - begin) > srcRoom || static_cast<uint64_t>(d) > dstRoom) break;
    moveFixed<size_t{L} * E>(block + d * E, staged + (s - begin) * E);
  }
  return r;
}

// From run r on, the runs of the length of run r while it is one the fixed
// loop takes.
template <int E>
inline __attribute__((always_inline)) size_t copyRunsOfOneLength(uint8_t* block, const uint8_t* staged,
                                                                const int32_t* src, const int32_t* length,
                                                                const int32_t* dst, size_t r, size_t count,
                                                                int64_t begin, int64_t end, int64_t npuBlock) {
  if (r >= count) return r;
  switch (int64_t{length[r]} * E) {
    case 16: return copyFixedRuns<E, 16 / E>(block, staged, src, length, dst, r, count, begin, end, npuBlock);
    case 32: return copyFixedRuns<E, 32 / E>(block, staged, src, length, dst, r, count, begin, end, npuBlock);
    case 64: return copyFixedRuns<E, 64 / E>(block, staged, src, length, dst, r, count, begin, end, npuBlock);
    default: return r;
  }
}

// Copies runs from r on while each lies inside its blocks and inside the
// staged elements [begin, end) of the block (`staged` holds element begin
// first); with kGaps it also clears up to the next run, stopping before a
// run whose successor starts below its end or past the block. Returns where
// it stopped. A loop of its own, with few values live, so that none of them
// is read back from the stack behind the stores.
template <int E, bool kGaps>
inline __attribute__((always_inline)) size_t copyStaged(uint8_t* block, const uint8_t* staged, const int32_t* src,
                                                       const int32_t* length, const int32_t* dst, size_t r,
                                                       size_t count, int64_t begin, int64_t end, int64_t npuBlock) {
  for (; r < count; ++r) {
    const int32_t s = src[r], l = length[r], d = dst[r];
    if ((s | l | d) < 0 || s < begin || int64_t{s} + l > end || int64_t{d} + l > npuBlock) break;
    if constexpr (kGaps) {
      const int64_t next = r + 1 < count ? dst[r + 1] : npuBlock;
      if (next < int64_t{d} + l || next > npuBlock) break;
      copyBytes(block + size_t(d) * E, staged + size_t(s - begin) * E, size_t(l) * E);
      clearBytes(block + (size_t(d) + size_t(l)) * E, size_t(next - d - l) * E);
    } else {
      copyBytes(block + size_t(d) * E, staged + size_t(s - begin) * E, size_t(l) * E);
    }
  }
  return r;
}

// One user block (elements from `base` of the request) into one NPU block
// through the runs. The stage holds a chunk of the user tensor from the
// start of the first run that needed it; runs inside it are copied from
// there, and a run outside it stages the chunk from its own start. With
// `gaps` the block around the runs is cleared as the run copy clears it,
// unless the runs turn out not to ascend (`descending`, the block then half
// written).
template <int E>
StatusCode blockIn(const Pass& p, uint8_t* block, const float* user, int64_t base, const Runs& runs, bool gaps,
                   Stage& stage, bool& descending) {
  const int64_t userBlock = p.g.userBlock, npuBlock = p.g.npuBlock, longest = p.cap - p.align - p.round;
  const int64_t span = alignDown(p.cap, p.pixel);
  // The staged user elements [begin, end) of the block, as offsets into it.
  int64_t begin = 0, end = 0;
  size_t r = 0;
  const uint8_t* staged = stage.packed;
  while (true) {
    if (!gaps)
      r = copyRunsOfOneLength<E>(block, staged, runs.src, runs.length, runs.dst, r, runs.count, begin, end, npuBlock);
    r = gaps ? copyStaged<E, true>(block, staged, runs.src, runs.length, runs.dst, r, runs.count, begin, end, npuBlock)
             : copyStaged<E, false>(block, staged, runs.src, runs.length, runs.dst, r, runs.count, begin, end, npuBlock);
    if (r >= runs.count) break;
    // Run r stopped the copy: outside its blocks, outside the stage, or,
    // with gaps, followed by a run that does not ascend.
    if (!runs.inside(r, userBlock, npuBlock)) return badRun(runs, r, userBlock, npuBlock);
    const int64_t s = runs.src[r], l = runs.length[r], d = runs.dst[r];
    if (gaps && s >= begin && s + l <= end) {
      const int64_t next = r + 1 < runs.count ? runs.dst[r + 1] : npuBlock;
      if (next < d + l) {
        descending = true;
        return StatusCode::OK;
      }
      return badRun(runs, r + 1, userBlock, npuBlock);
    }
    const bool direct = p.pixel == 1 && p.unit == 1 && l >= kDirectElements;
    const bool directPlanes = p.planes3 && (base + s) % 3 == 0 && l % 3 == 0 && l >= 3 * kDirectPixels;
    if (direct || directPlanes || l > longest) {
      // Converted straight into the NPU block, or through chunks of its own.
      StatusCode status = StatusCode::OK;
      if (directPlanes) p.quantizePlanes3(block + d * E, user, (base + s) / 3, l / 3);
      else if (direct)
        status = quantizeInput(block + d * E, user + base + s, p.desc.scale, p.kernelChannels,
                               static_cast<int32_t>(l), false, p.type, 0);
      else status = longRunIn<E>(p, block, user, base, runs, r, stage);
      if (status != StatusCode::OK) return status;
      // Its gap as the copy loop would clear it.
      if (gaps) {
        const int64_t next = r + 1 < runs.count ? runs.dst[r + 1] : npuBlock;
        if (next < d + l) {
          descending = true;
          return StatusCode::OK;
        }
        if (next > npuBlock) return badRun(runs, r + 1, userBlock, npuBlock);
        clearBytes(block + (d + l) * E, static_cast<size_t>((next - d - l) * E));
      }
      ++r;
      continue;
    }
    // Whole blocks of the kernels where the tensor allows.
    const int64_t from = alignDown(base + s, p.align), to = std::min(p.g.total, from + span);
    const StatusCode status = stageIn(p, stage, user, from, to);
    if (status != StatusCode::OK) return status;
    begin = from - base;
    end = std::min(to - base, userBlock);
  }
  if (gaps && runs.count == 0) clearBytes(block, static_cast<size_t>(npuBlock * E));
  return StatusCode::OK;
}

// The run group of the descriptor, when it describes these runs and the
// chunk loops can take it: whole user blocks of whole pixels, each pixel's
// slots fitting a chunk that starts at a channel phase and a whole pixel,
// and the NPU positions inside the block.
struct Group {
  int64_t pixels = 0, planes = 0, length = 0, rowStride = 0, planeStride = 0;
  int64_t chunkPixels = 0;  // group pixels per staged chunk

  Group(const Pass& p, const Runs& runs, bool input) {
    const RunGroup& rg = p.desc.runGroup;
    const int64_t n = rg.pixels, P = rg.planes, L = rg.length, dR = rg.rowStride, dP = rg.planeStride;
    if (n <= 0 || P <= 0 || L <= 0 || runs.count != static_cast<size_t>(n * P)) return;
    if (n * P * L != p.g.userBlock || P * L > p.cap || (P * L) % p.align != 0 || p.g.userBlock % p.align != 0) return;
    const bool rows = P == 1 && dR >= L && (n - 1) * dR + L <= p.g.npuBlock;
    const bool blocks = P > 1 && dR == L && dP == n * L && P * n * L <= p.g.npuBlock;
    if (!rows && !blocks) return;
    // The lists still agree at both ends (the group is found from them).
    const size_t last = runs.count - 1;
    const int32_t* user = input ? runs.src : runs.dst;
    const int32_t* npu = input ? runs.dst : runs.src;
    if (runs.length[0] != L || runs.length[last] != L || user[0] != 0 || npu[0] != 0 ||
        user[last] != static_cast<int64_t>(last) * L || npu[last] != (P - 1) * dP + (n - 1) * dR)
      return;
    pixels = n, planes = P, length = L, rowStride = dR, planeStride = dP;
    chunkPixels = p.cap / (P * L);
  }
  explicit operator bool() const { return pixels > 0; }
};

// Slot copies of the group's length, of fixed size where it is one of the
// usual ones.
template <int E, typename F>
inline __attribute__((always_inline)) void bySlotBytes(int64_t length, F&& f) {
  switch (length * E) {
    case 16: return f([](uint8_t* d, const uint8_t* s, size_t) { moveFixed<16>(d, s); });
    case 32: return f([](uint8_t* d, const uint8_t* s, size_t) { moveFixed<32>(d, s); });
    case 64: return f([](uint8_t* d, const uint8_t* s, size_t) { moveFixed<64>(d, s); });
    default: return f([](uint8_t* d, const uint8_t* s, size_t n) { copyBytes(d, s, n); });
  }
}

// With `gaps`, the NPU block around the group's slots cleared as the run
// copy clears it: each row's gap up to the next row (the last one's up to
// the end of the block), or the end of the block after the planes.
template <int E>
void clearAroundGroup(const Pass& p, const Group& q, uint8_t* block, int64_t i0, int64_t i1) {
  if (q.planes == 1 && q.rowStride > q.length) {
    for (int64_t i = i0; i < i1; ++i) {
      const int64_t from = i * q.rowStride + q.length, end = i + 1 < q.pixels ? from + q.rowStride - q.length
                                                                                : p.g.npuBlock;
      clearBytes(block + from * E, static_cast<size_t>((end - from) * E));
    }
  } else if (i1 == q.pixels) {
    const int64_t covered = q.planes * q.pixels * q.length;
    if (covered < p.g.npuBlock) clearBytes(block + covered * E, static_cast<size_t>((p.g.npuBlock - covered) * E));
  }
}

// One user block into one NPU block through its run group. Rows of one
// plane, where a kernel quantises rows at a stride (packed data, or three
// planes it interleaves), are written by it straight from the user tensor;
// else a chunk of pixels is quantised into the stage at once, then each
// plane's slots of the chunk stored one after the other (whole lines, plane
// by plane).
template <int E>
StatusCode groupIn(const Pass& p, const Group& q, uint8_t* block, const float* user, int64_t base, bool gaps,
                   Stage& stage) {
  const int64_t pixelElements = q.planes * q.length;
  // Channel blocks take the stage: quantising each pixel's slots straight
  // into their planes measured slower than the stage and its copies (two
  // store streams 100 KB apart against one load stream, 32 bytes a time).
  if (E == 1 && p.rows != nullptr && q.planes == 1) {
    const Scale& scale = p.desc.scale;
    p.rows(reinterpret_cast<int8_t*>(block), q.rowStride, q.planeStride, user + base, pixelElements,
           static_cast<int32_t>(q.pixels), static_cast<int32_t>(q.planes), static_cast<int32_t>(q.length),
           scale.zero_point, scale.is_asymmetric, scale.scale);
    if (gaps) clearAroundGroup<E>(p, q, block, 0, q.pixels);
    return StatusCode::OK;
  }
  // Image rows of three planes likewise, where the level has the kernel:
  // the rows kernel writes a row's last block twice instead of a narrower
  // tail, and into the NPU rows that measured faster than the stage and its
  // row copies (at 256 bits the copies were a quarter of the time).
  if (E == 1 && p.planes3Rows != nullptr && q.planes == 1) {
    const Scale& scale = p.desc.scale;
    const int64_t rowPixels = q.length / 3;
    p.planes3Rows(reinterpret_cast<int8_t*>(block), q.rowStride, user + base / 3, p.g.hr * p.g.wr, rowPixels,
                  static_cast<int32_t>(q.pixels), static_cast<int32_t>(rowPixels), scale.zero_point,
                  scale.is_asymmetric, scale.scale);
    if (gaps) clearAroundGroup<E>(p, q, block, 0, q.pixels);
    return StatusCode::OK;
  }
  const auto slot = static_cast<size_t>(q.length * E), pixelBytes = static_cast<size_t>(pixelElements * E);
  for (int64_t i0 = 0; i0 < q.pixels; i0 += q.chunkPixels) {
    const int64_t i1 = std::min(q.pixels, i0 + q.chunkPixels);
    const StatusCode status = stageIn(p, stage, user, base + i0 * pixelElements, base + i1 * pixelElements);
    if (status != StatusCode::OK) return status;
    bySlotBytes<E>(q.length, [&](auto move) {
      for (int64_t k = 0; k < q.planes; ++k) {
        uint8_t* to = block + (k * q.planeStride + i0 * q.rowStride) * E;
        const uint8_t* from = stage.packed + k * q.length * E;
        for (int64_t i = i0; i < i1; ++i, to += q.rowStride * E, from += pixelBytes) move(to, from, slot);
      }
    });
    if (gaps) clearAroundGroup<E>(p, q, block, i0, i1);
  }
  return StatusCode::OK;
}

// One NPU block into one user block through its run group: a chunk of
// pixels gathered into the stage plane by plane, then converted at once.
template <int E>
StatusCode groupOut(const Pass& p, const Group& q, float* user, const uint8_t* block, int64_t base, Stage& stage) {
  const int64_t pixelElements = q.planes * q.length;
  const auto slot = static_cast<size_t>(q.length * E), pixelBytes = static_cast<size_t>(pixelElements * E);
  for (int64_t i0 = 0; i0 < q.pixels; i0 += q.chunkPixels) {
    const int64_t i1 = std::min(q.pixels, i0 + q.chunkPixels);
    bySlotBytes<E>(q.length, [&](auto move) {
      for (int64_t k = 0; k < q.planes; ++k) {
        const uint8_t* from = block + (k * q.planeStride + i0 * q.rowStride) * E;
        uint8_t* to = stage.packed + k * q.length * E;
        for (int64_t i = i0; i < i1; ++i, from += q.rowStride * E, to += pixelBytes) move(to, from, slot);
      }
    });
    const StatusCode status = dequantizeOutput(user + base + i0 * pixelElements, stage.packed, p.desc.scale,
                                               p.kernelChannels, static_cast<int32_t>((i1 - i0) * pixelElements),
                                               false, p.type, 0);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

template <int E>
StatusCode runsIn(const Pass& p, uint8_t* npu, const float* user, Stage& stage) {
  const Runs runs(p.desc);
  const bool zeroFill = zeroFillsRuns(p.desc);
  if (const Group group(p, runs, true); group) {
    for (int64_t i = 0; i < p.g.steps; ++i) {
      const StatusCode status =
          groupIn<E>(p, group, npu + i * p.g.npuBlock * E, user, i * p.g.userBlock, zeroFill, stage);
      if (status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  }
  bool ascending = true;
  for (int64_t i = 0; i < p.g.steps; ++i) {
    uint8_t* block = npu + i * p.g.npuBlock * E;
    const size_t blockBytes = static_cast<size_t>(p.g.npuBlock * E);
    if (zeroFill && !ascending) clearBytes(block, blockBytes);
    bool descending = false;
    StatusCode status = blockIn<E>(p, block, user, i * p.g.userBlock, runs, zeroFill && ascending, stage, descending);
    if (status == StatusCode::OK && descending) {
      // Clearing gaps one by one would wipe runs already written.
      ascending = false;
      clearBytes(block, blockBytes);
      status = blockIn<E>(p, block, user, i * p.g.userBlock, runs, false, stage, descending);
    }
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// Gathers runs from r on into the stage, which holds user element `first`
// (an offset into the block) first, while each run lies inside its blocks,
// continues the user elements gathered so far (up to `end`) and fits the
// stage (up to `limit`); returns where it stopped and moves `end` past what
// it gathered. A loop of its own, as copyStaged.
template <int E>
inline __attribute__((always_inline)) size_t gatherStaged(uint8_t* staged, int64_t first, const uint8_t* block,
                                                         const int32_t* src, const int32_t* length,
                                                         const int32_t* dst, size_t r, size_t count, int64_t& end,
                                                         int64_t limit, int64_t npuBlock, int64_t userBlock) {
  int64_t at = end;
  for (; r < count; ++r) {
    const int32_t s = src[r], l = length[r], d = dst[r];
    if ((s | l | d) < 0 || d != at || at + l > limit || int64_t{s} + l > npuBlock || at + l > userBlock) break;
    copyBytes(staged + size_t(d - first) * E, block + size_t(s) * E, size_t(l) * E);
    at += l;
  }
  end = at;
  return r;
}

// As gatherStaged, for runs of one length L (elements), as copyFixedRuns.
template <int E, int L>
inline __attribute__((always_inline)) size_t gatherFixedRuns(uint8_t* staged, int64_t first, const uint8_t* block,
                                                            const int32_t* src, const int32_t* length,
                                                            const int32_t* dst, size_t r, size_t count, int64_t& end,
                                                            int64_t limit, int64_t npuBlock, int64_t userBlock) {
  if (npuBlock < L) return r;
  const int64_t last = std::min(limit, userBlock) - L;  // the last start a run may have
  const auto srcRoom = static_cast<uint64_t>(npuBlock - L);
  int64_t at = end;
  for (; r < count; ++r) {
    const int64_t s = src[r];
    if (length[r] != L || dst[r] != at || at > last || static_cast<uint64_t>(s) > srcRoom) break;
    moveFixed<size_t{L} * E>(staged + (at - first) * E, block + s * E);
    at += L;
  }
  end = at;
  return r;
}

template <int E>
inline __attribute__((always_inline)) size_t gatherRunsOfOneLength(uint8_t* staged, int64_t first, const uint8_t* block,
                                                                  const int32_t* src, const int32_t* length,
                                                                  const int32_t* dst, size_t r, size_t count,
                                                                  int64_t& end, int64_t limit, int64_t npuBlock,
                                                                  int64_t userBlock) {
  if (r >= count) return r;
  switch (int64_t{length[r]} * E) {
    case 16:
      return gatherFixedRuns<E, 16 / E>(staged, first, block, src, length, dst, r, count, end, limit, npuBlock,
                                        userBlock);
    case 32:
      return gatherFixedRuns<E, 32 / E>(staged, first, block, src, length, dst, r, count, end, limit, npuBlock,
                                        userBlock);
    case 64:
      return gatherFixedRuns<E, 64 / E>(staged, first, block, src, length, dst, r, count, end, limit, npuBlock,
                                        userBlock);
    default: return r;
  }
}

// One NPU block into one user block (elements from `base`): user-adjacent
// runs gathered into the stage in user order and converted from there; a
// run longer than the stage in pieces of its own.
template <int E>
StatusCode blockOut(const Pass& p, float* user, const uint8_t* block, int64_t base, const Runs& runs,
                    Stage& stage) {
  const int64_t userBlock = p.g.userBlock, npuBlock = p.g.npuBlock, cap = p.cap;
  auto convert = [&](int64_t from, int64_t n) {
    return n == 0 ? StatusCode::OK
                  : dequantizeOutput(user + base + from, stage.packed, p.desc.scale, p.kernelChannels,
                                     static_cast<int32_t>(n), false, p.type, 0);
  };
  size_t r = 0;
  while (r < runs.count) {
    if (!runs.inside(r, npuBlock, userBlock)) return badRun(runs, r, npuBlock, userBlock);
    const int64_t s = runs.src[r], l = runs.length[r], d = runs.dst[r];
    if (l > cap) {
      for (int64_t off = 0; off < l; off += cap) {
        const int64_t piece = std::min<int64_t>(cap, l - off);
        copyBytes(stage.packed, block + (s + off) * E, static_cast<size_t>(piece * E));
        const StatusCode status = convert(d + off, piece);
        if (status != StatusCode::OK) return status;
      }
      ++r;
      continue;
    }
    // The stage holds user elements [d, end).
    int64_t end = d;
    r = gatherRunsOfOneLength<E>(stage.packed, d, block, runs.src, runs.length, runs.dst, r, runs.count, end,
                                 d + cap, npuBlock, userBlock);
    r = gatherStaged<E>(stage.packed, d, block, runs.src, runs.length, runs.dst, r, runs.count, end, d + cap,
                        npuBlock, userBlock);
    const StatusCode status = convert(d, end - d);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

template <int E>
StatusCode runsOut(const Pass& p, float* user, const uint8_t* npu, Stage& stage) {
  const Runs runs(p.desc);
  if (const Group group(p, runs, false); group) {
    for (int64_t i = 0; i < p.g.steps; ++i) {
      const StatusCode status =
          groupOut<E>(p, group, user, npu + i * p.g.npuBlock * E, i * p.g.userBlock, stage);
      if (status != StatusCode::OK) return status;
    }
    return StatusCode::OK;
  }
  for (int64_t i = 0; i < p.g.steps; ++i) {
    const StatusCode status = blockOut<E>(p, user, npu + i * p.g.npuBlock * E, i * p.g.userBlock, runs, stage);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The sequential layout: per row of the user tensor, chunks of whole
// pixels, each converted once and spread over the channel blocks' planes.
struct Sequential : SequentialLayout {
  int64_t slot, rowBytes, chunkPixels;

  explicit Sequential(const Pass& p)
      : SequentialLayout(p.desc, p.g),
        slot(block * p.E),
        rowBytes(rowPixels * slot),
        chunkPixels(std::max<int64_t>(1, p.cap / std::max<int64_t>(1, p.g.cr))) {}
};

StatusCode sequentialIn(const Pass& p, uint8_t* npu, const float* user, Stage& stage) {
  const ReposGeometry& g = p.g;
  if (g.cr == 0 || g.hr == 0) return StatusCode::OK;
  const Sequential q(p);
  const bool clearRowEnds = p.desc.maxBatchDataSize != 0;
  for (int64_t h = 0; h < g.hr; ++h) {
    for (int64_t w0 = 0; w0 < g.wr; w0 += q.chunkPixels) {
      const int64_t w1 = std::min(g.wr, w0 + q.chunkPixels), begin = (h * g.wr + w0) * g.cr;
      const StatusCode status = stageIn(p, stage, user, begin, (h * g.wr + w1) * g.cr);
      if (status != StatusCode::OK) return status;
      for (int64_t k = 0; k < q.blocks; ++k) {
        const int64_t firstChannel = k * q.block;
        const auto len = static_cast<size_t>(std::min(q.block, g.cr - firstChannel) * p.E);
        uint8_t* row = npu + (k * g.hr + h) * q.rowBytes;
        const uint8_t* from = stage.packed + firstChannel * p.E;
        const auto slot = static_cast<size_t>(q.slot), pixelBytes = static_cast<size_t>(g.cr * p.E);
        for (int64_t w = w0; w < w1; ++w) {
          uint8_t* to = row + w * q.slot;
          copyBytes(to, from + static_cast<size_t>(w - w0) * pixelBytes, len);
          if (len != slot) clearBytes(to + len, slot - len);
        }
      }
    }
    if (clearRowEnds)
      for (int64_t k = 0; k < q.blocks; ++k)
        clearBytes(npu + (k * g.hr + h) * q.rowBytes + g.wr * q.slot, static_cast<size_t>((q.rowPixels - g.wr) * q.slot));
  }
  return StatusCode::OK;
}

StatusCode sequentialOut(const Pass& p, float* user, const uint8_t* npu, Stage& stage) {
  const ReposGeometry& g = p.g;
  if (g.cr == 0 || g.hr == 0 || g.wr == 0) return StatusCode::OK;
  const Sequential q(p);
  for (int64_t h = 0; h < g.hr; ++h)
    for (int64_t w0 = 0; w0 < g.wr; w0 += q.chunkPixels) {
      const int64_t w1 = std::min(g.wr, w0 + q.chunkPixels), begin = (h * g.wr + w0) * g.cr;
      for (int64_t k = 0; k < q.blocks; ++k) {
        const int64_t firstChannel = k * q.block;
        const auto len = static_cast<size_t>(std::min(q.block, g.cr - firstChannel) * p.E);
        const uint8_t* row = npu + (k * g.hr + h) * q.rowBytes;
        uint8_t* to = stage.packed + firstChannel * p.E;
        const auto pixelBytes = static_cast<size_t>(g.cr * p.E);
        for (int64_t w = w0; w < w1; ++w) copyBytes(to + static_cast<size_t>(w - w0) * pixelBytes, row + w * q.slot, len);
      }
      const StatusCode status = dequantizeOutput(user + begin, stage.packed, p.desc.scale, p.kernelChannels,
                                                 static_cast<int32_t>((w1 - w0) * g.cr), false, p.type, 0);
      if (status != StatusCode::OK) return status;
    }
  return StatusCode::OK;
}

}  // namespace

bool takesOnePass(const BufferDescriptor& desc, const ReposGeometry& g, bool input, SeqlensHwc seqlens) {
  const kpx::DataType type = desc.npuDataType;
  if (type != kpx::DataType::Int8 && type != kpx::DataType::Float16 && type != kpx::DataType::Float32) return false;
  // A planar tensor that needs no layout is only interleaved, straight.
  if (g.interleave && !needsReposition(desc, input, seqlens)) return false;
  const bool scaled = type == kpx::DataType::Int8;
  const bool uniform = !scaled || desc.scale.is_uniform;
  const bool sequential = isSequential(desc);
  if (g.interleave && (!input || !uniform || (!sequential && g.steps != 1))) return false;
  if (!input && !uniform) return false;
  const Pass p(desc, g);
  // A chunk holds at least a few pixels (planar data, the sequential
  // layout) or channel periods.
  if (std::max(p.unit, p.pixel) * 4 > p.cap) return false;
  if (sequential && (g.cr > p.cap || desc.sizePE < 1)) return false;
  return true;
}

StatusCode onePassInput(uint8_t* npu, const float* user, const BufferDescriptor& desc, const ReposGeometry& g) {
  const Pass p(desc, g);
  static thread_local Stage stage;
  // A short scale record is refused before the layout is checked, as the
  // data-type stage refuses it before the layout stage runs; converting
  // one element reports it, and writes only the stage when it does not.
  if (p.unit > 1 && g.total > 0) {
    const StatusCode scales = quantizeInput(stage.packed, user, desc.scale, p.kernelChannels, 1, false, p.type, 0);
    if (scales != StatusCode::OK) return scales;
  }
  const StatusCode fits = checkNpuBufferFits(desc, g, true);
  if (fits != StatusCode::OK) return fits;
  if (isSequential(desc)) return sequentialIn(p, npu, user, stage);
  return byElementBytes(p.E, [&](auto e) { return runsIn<e()>(p, npu, user, stage); });
}

StatusCode onePassOutput(float* user, const uint8_t* npu, const BufferDescriptor& desc, const ReposGeometry& g) {
  const StatusCode fits = checkNpuBufferFits(desc, g, true);
  if (fits != StatusCode::OK) return fits;
  const Pass p(desc, g);
  static thread_local Stage stage;
  if (isSequential(desc)) return sequentialOut(p, user, npu, stage);
  return byElementBytes(p.E, [&](auto e) { return runsOut<e()>(p, user, npu, stage); });
}

}  // namespace quenlark::detail
