#include "graph/detail/hand_over_traffic.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

#include "device/device_memories.h"
#include "device/platform_cores.h"

namespace quenlark::detail {

namespace {

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

MemoryKey memoryOf(const DeviceMemories& memories, CoreId core) {
  const std::optional<size_t> memory = memories.ofCore(core);
  return memory ? *memory : (uint64_t{1} << 63) | packedCoreId(core);
}

bool isGlobal(CoreId core) { return core.core == Core::GlobalCore; }

// Sorted, with the ranges that meet or adjoin joined.
std::vector<Interval> merged(std::vector<Interval> list) {
  std::sort(list.begin(), list.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<Interval> out;
  for (const Interval& piece : list) {
    if (!out.empty() && piece.start <= out.back().end) out.back().end = std::max(out.back().end, piece.end);
    else out.push_back(piece);
  }
  return out;
}

// The first byte of a read beginning at `start`, cut into `pieces` (in
// address order, the whole read), that lies at one of a writer's offsets
// (the parts from `from` to `to`) and whose latest writer is older than
// it, or nobody: the placement does not hold that writer's part. Each
// placement gives each offset one latest writer, so walking each writer's
// offsets over the pieces they meet costs about the pieces once per
// placement, however many writers the input has.
template <typename Parts>
std::optional<uint64_t> firstOlder(const std::vector<LatestWriters::Piece>& pieces, uint64_t start, Parts from,
                                   Parts to, int32_t writer) {
  // By offsets, as the offsets may come from a longer read than this one,
  // which the end of the address space cut short.
  for (; from != to; ++from) {
    const Interval& part = from->offsets;
    auto it = std::upper_bound(
        pieces.begin(), pieces.end(), part.start,
        [start](uint64_t offset, const LatestWriters::Piece& piece) { return offset < piece.bytes.end - start; });
    for (; it != pieces.end() && it->bytes.start - start < part.end; ++it)
      if (it->writer < writer) return std::max(it->bytes.start, start + part.start);
  }
  return std::nullopt;
}

}  // namespace

Interval bytesOf(const kpx::Target& target, uint64_t room) {
  const uint64_t size = std::max<uint64_t>(room, 1);
  return {target.address, size > kNoAddress - target.address ? kNoAddress : target.address + size};
}

bool shareMemory(const std::vector<MemoryKey>& a, const std::vector<MemoryKey>& b) {
  return std::any_of(a.begin(), a.end(), [&b](MemoryKey key) { return std::find(b.begin(), b.end(), key) != b.end(); });
}

kpx::CoreMode bundleModeOf(const kpx::Bundle& bundle) {
  return bundle.getCores().empty() ? kpx::CoreMode::Single : bundle.getCores().front().coreMode;
}

std::vector<Run> runsOf(const kpx::Bundle& bundle, const std::vector<uint64_t>& inputRooms,
                        const std::vector<uint64_t>& outputRooms, const DeviceMemories& memories) {
  std::vector<CoreId> cores;
  for (const kpx::CoreConfig& config : bundle.getCores()) {
    const CoreId core{static_cast<Cluster>(config.cluster), static_cast<Core>(config.core)};
    if (std::find(cores.begin(), cores.end(), core) == cores.end()) cores.push_back(core);
  }
  // Each run with the test of the placements that are its own.
  std::vector<std::pair<Run, std::function<bool(CoreId)>>> runs;
  const auto addRun = [&](CoreId place, std::vector<CoreId> addressCores, std::function<bool(CoreId)> owns) {
    Run run;
    run.place = place;
    for (const CoreId& core : addressCores) run.memories.push_back(memoryOf(memories, core));
    std::sort(run.memories.begin(), run.memories.end());
    run.memories.erase(std::unique(run.memories.begin(), run.memories.end()), run.memories.end());
    runs.emplace_back(std::move(run), std::move(owns));
  };
  std::vector<Cluster> clusters;
  for (const CoreId& core : cores)
    if (std::find(clusters.begin(), clusters.end(), core.cluster) == clusters.end()) clusters.push_back(core.cluster);
  switch (bundleModeOf(bundle)) {
    case kpx::CoreMode::Multi:
      for (const Cluster cluster : clusters) {
        std::vector<CoreId> local;
        for (const CoreId& core : cores)
          if (core.cluster == cluster && !isGlobal(core)) local.push_back(core);
        addRun({cluster, Core::GlobalCore}, local, [cluster](CoreId core) { return core.cluster == cluster; });
      }
      break;
    case kpx::CoreMode::Global4:
      for (const Cluster cluster : clusters) {
        const CoreId global{cluster, Core::GlobalCore};
        addRun(global, {global}, [global](CoreId core) { return core == global; });
      }
      break;
    case kpx::CoreMode::Global:
    case kpx::CoreMode::Global8: {
      // One run on the first global core, whose memory its slot takes.
      std::optional<CoreId> primary;
      for (const CoreId& core : cores)
        if (isGlobal(core) && (!primary || core < *primary)) primary = core;
      if (!primary && !cores.empty()) primary = cores.front();
      if (primary) addRun(*primary, {*primary}, [](CoreId) { return true; });
      break;
    }
    default:
      for (const CoreId& core : cores)
        if (!isGlobal(core)) addRun(core, {core}, [core](CoreId placed) { return placed == core; });
      break;
  }

  std::vector<Run> list;
  for (auto& [run, owns] : runs) {
    std::vector<Interval> writes;
    const auto& outputs = bundle.getOutputs();
    for (size_t o = 0; o < outputs.size(); ++o)
      for (const kpx::Target& target : outputs[o].targets)
        if (owns(placedCore(target))) writes.push_back(bytesOf(target, outputRooms[o]));
    run.writes = merged(std::move(writes));
    const auto& inputs = bundle.getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].ioType != kpx::IOType::InNPU) continue;
      for (const kpx::Target& target : inputs[i].targets)
        if (owns(placedCore(target))) run.reads.push_back({i, bytesOf(target, inputRooms[i]), placedCore(target)});
    }
    list.push_back(std::move(run));
  }
  return list;
}

std::vector<LatestWriters::Piece> LatestWriters::of(const Interval& range) const {
  std::vector<Piece> pieces;
  uint64_t at = range.start;
  auto it = spans_.upper_bound(range.start);
  if (it != spans_.begin() && std::prev(it)->second.end > range.start) --it;
  for (; it != spans_.end() && it->first < range.end && at < range.end; ++it) {
    if (it->first > at) pieces.push_back({{at, it->first}, kNobody, 0});
    const uint64_t end = std::min(it->second.end, range.end);
    pieces.push_back({{std::max(at, it->first), end}, it->second.writer, it->second.runs});
    at = end;
  }
  if (at < range.end) pieces.push_back({{at, range.end}, kNobody, 0});
  return pieces;
}

void LatestWriters::paint(const std::vector<Run>& runs, int32_t writer) {
  // Each run's writes are merged: a run is in at most one of them at
  // any address, so one bit per run follows the sweep.
  std::vector<std::pair<uint64_t, uint64_t>> edges;  // address, the run's bit (set: starts, clear: ends)
  for (size_t q = 0; q < runs.size() && q < kMostRuns; ++q)
    for (const Interval& bytes : runs[q].writes) {
      edges.emplace_back(bytes.start, uint64_t{1} << q);
      edges.emplace_back(bytes.end, uint64_t{1} << q);
    }
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t inside = 0;
  for (size_t k = 0; k < edges.size();) {
    const uint64_t at = edges[k].first;
    for (; k < edges.size() && edges[k].first == at; ++k) inside ^= edges[k].second;
    if (inside != 0 && k < edges.size()) paint({at, edges[k].first}, writer, inside);
  }
}

void LatestWriters::paint(const Interval& bytes, int32_t writer, uint64_t runs) {
  if (bytes.start >= bytes.end) return;
  auto it = spans_.upper_bound(bytes.start);
  if (it != spans_.begin()) {
    auto before = std::prev(it);
    if (before->second.end > bytes.start) {
      const Span cut = before->second;
      before->second.end = bytes.start;
      if (before->first == bytes.start) spans_.erase(before);
      if (cut.end > bytes.end) spans_[bytes.end] = {cut.end, cut.writer, cut.runs};
    }
  }
  for (it = spans_.lower_bound(bytes.start); it != spans_.end() && it->first < bytes.end;) {
    if (it->second.end > bytes.end) spans_[bytes.end] = it->second;
    it = spans_.erase(it);
  }
  spans_[bytes.start] = {bytes.end, writer, runs};
}

ReaderView::ReaderView(const LatestWriters& latest, const std::vector<Run>& runs) : cuts_(runs.size()) {
  for (size_t q = 0; q < runs.size(); ++q)
    for (const Read& read : runs[q].reads) {
      Cut cut{&read, latest.of(read.bytes)};
      pieces_ += cut.pieces.size();
      for (const LatestWriters::Piece& piece : cut.pieces)
        if (piece.writer != LatestWriters::kNobody)
          parts_.push_back(
              {read.input, piece.writer, {piece.bytes.start - read.bytes.start, piece.bytes.end - read.bytes.start}});
      cuts_[q].push_back(std::move(cut));
    }
  std::sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) {
    return std::tie(a.input, a.writer, a.offsets.start) < std::tie(b.input, b.writer, b.offsets.start);
  });
  // Each writer's offsets of an input merged.
  size_t kept = 0;
  for (const Part& part : parts_) {
    Part& last = parts_[kept - (kept == 0 ? 0 : 1)];
    if (kept != 0 && last.input == part.input && last.writer == part.writer && part.offsets.start <= last.offsets.end)
      last.offsets.end = std::max(last.offsets.end, part.offsets.end);
    else
      parts_[kept++] = part;
  }
  parts_.resize(kept);
}

std::optional<uint64_t> ReaderView::notHeld(const Cut& cut, int32_t writer) const {
  const auto [from, to] = std::equal_range(parts_.begin(), parts_.end(), Part{cut.read->input, writer, {}},
                                           [](const Part& a, const Part& b) {
                                             return std::tie(a.input, a.writer) < std::tie(b.input, b.writer);
                                           });
  return firstOlder(cut.pieces, cut.read->bytes.start, from, to, writer);
}

std::vector<std::pair<int32_t, uint64_t>> ReaderView::writerRuns(size_t q) const {
  std::vector<std::pair<int32_t, uint64_t>> list;
  for (const Cut& cut : cuts_[q]) {
    for (const LatestWriters::Piece& piece : cut.pieces)
      if (piece.writer != LatestWriters::kNobody) list.emplace_back(piece.writer, piece.runs);
    const auto [from, to] = std::equal_range(
        parts_.begin(), parts_.end(), cut.read->input,
        [](const auto& a, const auto& b) { return inputOf(a) < inputOf(b); });
    for (auto at = from; at != to;) {
      auto next = at;
      while (next != to && next->writer == at->writer) ++next;
      if (firstOlder(cut.pieces, cut.read->bytes.start, at, next, at->writer))
        list.emplace_back(at->writer, 0);
      at = next;
    }
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int32_t, uint64_t>> out;
  for (const auto& [w, runs] : list) {
    if (!out.empty() && out.back().first == w) out.back().second &= runs;
    else out.emplace_back(w, runs);
  }
  return out;
}

std::optional<MissedRead> missedRead(const ReaderView& view, size_t q, int32_t writer, uint64_t writerRun,
                                     bool heldOnly) {
  for (const ReaderView::Cut& cut : view.cutsOf(q)) {
    if (const std::optional<uint64_t> first = view.notHeld(cut, writer))
      return MissedRead{cut.read->input, *first, cut.read->core};
    if (heldOnly) continue;
    for (const LatestWriters::Piece& piece : cut.pieces)
      if (piece.writer == writer && (piece.runs >> writerRun & 1) == 0)
        return MissedRead{cut.read->input, piece.bytes.start, cut.read->core};
  }
  return std::nullopt;
}

}  // namespace quenlark::detail
