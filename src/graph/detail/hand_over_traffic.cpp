/*
 * Turns a bundle into runs, each with the card bytes it writes and reads, and finds which step of
 * a road last wrote each byte read. runsOf builds the runs, LatestWriters::paint lays their writes
 * over those of earlier steps, and ReaderView cuts a step's reads against that map. A reader has
 * to be cut before its own step is painted, or its writes would hide the older ones. writerRuns
 * and missedRead then answer from the cut. Ranges are half-open, and once the WorkBound is spent
 * the results are partial.
 */
#include "graph/detail/hand_over_traffic.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <tuple>
#include <utility>

#include "device/device_memories.h"
#include "device/platform_cores.h"

namespace quenlark::detail {

namespace {

// Used as the highest exclusive end, so the byte at this very address lies in no range.
constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

// Bit 63 keeps the fallback key of a core without a device memory apart from the memory indices,
// so such a core does not seem to share a memory with one that has an index.
MemoryKey memoryOf(const DeviceMemories& memories, CoreId core) {
  const std::optional<size_t> memory = memories.ofCore(core);
  return memory ? *memory : (uint64_t{1} << 63) | packedCoreId(core);
}

bool isGlobal(CoreId core) { return core.core == Core::GlobalCore; }

// Sorted by start, the ranges that meet or adjoin joined, in place.
void join(std::vector<Interval>& list) {
  std::sort(list.begin(), list.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  size_t kept = 0;
  for (const Interval& range : list) {
    // With <=, [0,4) and [4,8) become [0,8); the max keeps [0,10) whole when [2,5) follows it. The
    // kept ranges do not overtake the one being read, so writing in place is sound.
    if (kept != 0 && range.start <= list[kept - 1].end) list[kept - 1].end = std::max(list[kept - 1].end, range.end);
    else list[kept++] = range;
  }
  list.resize(kept);
}

}  // namespace

Interval bytesOf(const kpx::Target& target, uint64_t room) {
  const uint64_t size = std::max<uint64_t>(room, 1);
  // Compared by subtraction, since address + size could wrap. With 5 bytes left before kNoAddress
  // and a room of 10, the range ends at kNoAddress; a placement at kNoAddress itself gets an empty
  // range.
  return {target.address, size > kNoAddress - target.address ? kNoAddress : target.address + size};
}

// An empty list shares nothing. The search is pairwise and needs no order in either list.
bool shareMemory(const std::vector<MemoryKey>& a, const std::vector<MemoryKey>& b) {
  return std::any_of(a.begin(), a.end(), [&b](MemoryKey key) { return std::find(b.begin(), b.end(), key) != b.end(); });
}

// A bundle without cores counts as Single, for which runsOf then yields no runs.
kpx::CoreMode bundleModeOf(const kpx::Bundle& bundle) {
  return bundle.getCores().empty() ? kpx::CoreMode::Single : bundle.getCores().front().coreMode;
}

namespace {

// A placement a run reads twice reads the same: it is kept once, where it
// first comes, so that every step of a road over the run pays for it once.
std::vector<Read> distinctReads(const std::vector<Read>& reads) {
  // The core is not part of the key: two placements of one input with the same bytes on different
  // cores are one read, which keeps the core of the first.
  std::set<std::tuple<size_t, uint64_t, uint64_t>> seen;
  std::vector<Read> distinct;
  for (const Read& read : reads)
    if (seen.emplace(read.input, read.bytes.start, read.bytes.end).second) distinct.push_back(read);
  return distinct;
}

}  // namespace

// Works in two passes: the core mode first decides the runs and which placements each owns, then
// the outputs and inputs are dealt out by that test. The room lists are indexed like the bundle's
// outputs and inputs and must be at least as long.
std::vector<Run> runsOf(const kpx::Bundle& bundle, const std::vector<uint64_t>& inputRooms,
                        const std::vector<uint64_t>& outputRooms, const DeviceMemories& memories) {
  std::vector<CoreId> cores;
  for (const kpx::CoreConfig& config : bundle.getCores()) {
    const CoreId core{static_cast<Cluster>(config.cluster), static_cast<Core>(config.core)};
    // Keeps the first mention of a core only, so a core configured twice does not get two runs,
    // and the order of the runs follows the configuration.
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
        // The run locks the global core but takes its memories from the cluster's other cores. It
        // owns every placement in the cluster, those on the global core included. A cluster that
        // lists only its global core gives a run with no memories.
        addRun({cluster, Core::GlobalCore}, local, [cluster](CoreId core) { return core.cluster == cluster; });
      }
      break;
    case kpx::CoreMode::Global4:
      for (const Cluster cluster : clusters) {
        const CoreId global{cluster, Core::GlobalCore};
        // Unlike a Multi run, this one owns only what is placed on the global core itself, not on
        // the cluster's other cores.
        addRun(global, {global}, [global](CoreId core) { return core == global; });
      }
      break;
    case kpx::CoreMode::Global:
    case kpx::CoreMode::Global8: {
      // One run on the first global core, whose memory its slot takes.
      std::optional<CoreId> primary;
      for (const CoreId& core : cores)
        if (isGlobal(core) && (!primary || core < *primary)) primary = core;
      // Without a global core among them the first listed core stands in, and a bundle with no
      // cores gets no run.
      if (!primary && !cores.empty()) primary = cores.front();
      // The single run owns every placement, whichever core it names.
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
    // Merging is a precondition of LatestWriters::paint, whose sweep toggles one bit per run and
    // would drop the bit where two ranges of one run overlap.
    join(writes);
    run.writes = std::move(writes);
    const auto& inputs = bundle.getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Inputs of another kind add no reads, but i still counts them, so Read::input stays the
      // index in the bundle's full input list.
      if (inputs[i].ioType != kpx::IOType::InNPU) continue;
      for (const kpx::Target& target : inputs[i].targets)
        if (owns(placedCore(target))) run.reads.push_back({i, bytesOf(target, inputRooms[i]), placedCore(target)});
    }
    run.reads = distinctReads(run.reads);
    list.push_back(std::move(run));
  }
  return list;
}

// Walks the spans from the range's start and fills the gaps with kNobody. With [0,10) by step 1
// and [20,30) by step 2, the range [5,25) gives [5,10) of 1, [10,20) of nobody and [20,25) of 2.
// An empty range adds nothing and costs nothing.
bool LatestWriters::cut(const Interval& range, std::vector<Piece>& pieces, WorkBound& bound) const {
  const auto add = [&](const Piece& piece) {
    if (!bound.spend(1)) return false;
    pieces.push_back(piece);
    return true;
  };
  uint64_t at = range.start;
  auto it = spans_.upper_bound(range.start);
  // upper_bound skips a span that begins at or before the range's start, so the one before is
  // taken back if it still reaches into the range.
  if (it != spans_.begin() && std::prev(it)->second.end > range.start) --it;
  for (; it != spans_.end() && it->first < range.end && at < range.end; ++it) {
    if (it->first > at && !add({{at, it->first}, kNobody, 0})) return false;
    const uint64_t end = std::min(it->second.end, range.end);
    if (!add({{std::max(at, it->first), end}, it->second.writer, it->second.runs})) return false;
    at = end;
  }
  return at >= range.end || add({{at, range.end}, kNobody, 0});
}

void LatestWriters::paint(const std::vector<Run>& runs, int32_t writer) {
  // Each run's writes are merged: a run is in at most one of them at
  // any address, so one bit per run follows the sweep.
  std::vector<std::pair<uint64_t, uint64_t>>& edges = edges_;  // address, the run's bit (set: starts, clear: ends)
  edges.clear();
  // A run set has one bit per run in 64 bits, so runs from index kMostRuns on are not painted;
  // shifting by 64 would be undefined.
  for (size_t q = 0; q < runs.size() && q < kMostRuns; ++q)
    for (const Interval& bytes : runs[q].writes) {
      edges.emplace_back(bytes.start, uint64_t{1} << q);
      edges.emplace_back(bytes.end, uint64_t{1} << q);
    }
  // Edges at one address may come in any order, because the sweep toggles all of them before it
  // paints the stretch that follows.
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  uint64_t inside = 0;
  for (size_t k = 0; k < edges.size();) {
    const uint64_t at = edges[k].first;
    for (; k < edges.size() && edges[k].first == at; ++k) inside ^= edges[k].second;
    // Paints up to the next edge with the runs open there. If run 0 writes [0,10) and run 1 writes
    // [5,15), the stretches are [0,5) with bits 1, [5,10) with bits 3 and [10,15) with bits 2.
    if (inside != 0 && k < edges.size()) paint({at, edges[k].first}, writer, inside);
  }
}

// Replaces whatever the range covers and keeps spans_ disjoint. Painting [40,60) over a span
// [0,100) leaves [0,40) and [60,100) with the old writer and its runs, around the new span.
void LatestWriters::paint(const Interval& bytes, int32_t writer, uint64_t runs) {
  if (bytes.start >= bytes.end) return;
  auto it = spans_.upper_bound(bytes.start);
  if (it != spans_.begin()) {
    auto before = std::prev(it);
    if (before->second.end > bytes.start) {
      // Copied before the span is shortened, since its old end decides whether a tail is left
      // beyond the new range.
      const Span cut = before->second;
      before->second.end = bytes.start;
      // A span that begins exactly where the new one does has been shortened to nothing and must
      // not stay as an empty entry.
      if (before->first == bytes.start) spans_.erase(before);
      if (cut.end > bytes.end) spans_[bytes.end] = {cut.end, cut.writer, cut.runs};
    }
  }
  for (it = spans_.lower_bound(bytes.start); it != spans_.end() && it->first < bytes.end;) {
    // Only the last span covered can reach past the range. Its tail is keyed at bytes.end, which
    // the loop's condition leaves alone.
    if (it->second.end > bytes.end) spans_[bytes.end] = it->second;
    it = spans_.erase(it);
  }
  spans_[bytes.start] = {bytes.end, writer, runs};
}

ReaderView::ReaderView(const LatestWriters& latest, const std::vector<Run>& runs, WorkBound& bound) {
  cut(latest, runs, bound);
}

// The cuts keep pointers to the reads in `runs`, so the caller must keep those runs alive and
// unchanged for as long as it asks this view. Running out of work returns early with some lists
// unfilled.
void ReaderView::cut(const LatestWriters& latest, const std::vector<Run>& runs, WorkBound& bound) {
  pieces_.clear();
  cuts_.resize(runs.size());
  for (std::vector<Cut>& cuts : cuts_) cuts.clear();
  parts_.clear();
  mixed_.clear();
  writers_.clear();
  allowed_.clear();
  met_.clear();
  // What the reads share is cut once: the reads' bytes as one where they
  // overlap or meet.
  std::vector<Interval>& spans = spans_;
  spans.clear();
  for (const Run& run : runs)
    for (const Read& read : run.reads) spans.push_back(read.bytes);
  join(spans);
  // The joined spans are disjoint and ascending, so pieces_ comes out in address order, which the
  // binary searches below rely on.
  for (const Interval& span : spans)
    if (!latest.cut(span, pieces_, bound)) return;
  // Each read spans the pieces that meet its bytes: every piece cut meets
  // some read, and is counted among them.
  size_t spanned = 0;
  for (size_t q = 0; q < runs.size(); ++q) {
    for (const Read& read : runs[q].reads) {
      // The first piece that ends after the read begins, up to the first that begins at or past
      // its end. For pieces [0,10), [10,20) and [20,30), a read of [5,20) spans indices 0 to 2,
      // the end excluded.
      const auto first = std::upper_bound(
          pieces_.begin(), pieces_.end(), read.bytes.start,
          [](uint64_t at, const LatestWriters::Piece& piece) { return at < piece.bytes.end; });
      const auto end = std::lower_bound(
          first, pieces_.end(), read.bytes.end,
          [](const LatestWriters::Piece& piece, uint64_t at) { return piece.bytes.start < at; });
      const Cut cut{&read, static_cast<size_t>(first - pieces_.begin()), static_cast<size_t>(end - pieces_.begin())};
      spanned += read.bytes.start < read.bytes.end ? cut.end - cut.first : 0;
      // An empty read keeps its entry but spans no pieces.
      cuts_[q].push_back(read.bytes.start < read.bytes.end ? cut : Cut{&read, cut.first, cut.first});
    }
  }
  // latest.cut already charged each piece once, so only the surplus is paid here. Three reads over
  // the same 4 pieces span 12 and pay 8 more.
  if (!bound.spend(spanned - std::min(spanned, pieces_.size()))) return;
  // The accumulators are kept per writer the cut holds, not per step: a
  // long road's late steps would otherwise pay for every step before them.
  for (const LatestWriters::Piece& piece : pieces_)
    if (piece.writer != LatestWriters::kNobody) writers_.push_back(piece.writer);
  std::sort(writers_.begin(), writers_.end());
  writers_.erase(std::unique(writers_.begin(), writers_.end()), writers_.end());
  allowed_.assign(writers_.size(), 0);
  met_.assign(writers_.size(), false);
  // Each input's placements, in order.
  std::vector<std::pair<size_t, const Cut*>>& byInput = byInput_;
  byInput.clear();
  // The pointers into cuts_ hold because its lists are complete by now and do not grow again
  // before the next cut.
  for (const std::vector<Cut>& cuts : cuts_)
    for (const Cut& cut : cuts) byInput.emplace_back(cut.read->input, &cut);
  // Ascending inputs make gatherParts append to parts_ and mixed_ in sorted order, which uniform,
  // notHeld and writerRuns need for their searches.
  std::stable_sort(byInput.begin(), byInput.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Cut*>& placements = placements_;
  placements.clear();
  for (size_t k = 0; k < byInput.size(); ++k) {
    placements.push_back(byInput[k].second);
    // Gathers until the last placement of an input, then hands the whole group over at once.
    if (k + 1 < byInput.size() && byInput[k + 1].first == byInput[k].first) continue;
    if (!gatherParts(byInput[k].first, placements, bound)) return;
    placements.clear();
  }
}

// The writer must be one the cut holds; for another the index would belong to a different writer
// or lie past the end.
size_t ReaderView::indexOf(int32_t writer) const {
  return static_cast<size_t>(std::lower_bound(writers_.begin(), writers_.end(), writer) - writers_.begin());
}

// A piece comes from the joined spans and may reach beyond this read on either side, so it is
// trimmed. Index i must lie in [cut.first, cut.end).
LatestWriters::Piece ReaderView::pieceOf(const Cut& cut, size_t i) const {
  LatestWriters::Piece piece = pieces_[i];
  piece.bytes.start = std::max(piece.bytes.start, cut.read->bytes.start);
  piece.bytes.end = std::min(piece.bytes.end, cut.read->bytes.end);
  return piece;
}

namespace {

// A writer's stretch of a placement: its offsets from the read's start.
struct Stretch {
  int32_t writer = LatestWriters::kNobody;
  Interval offsets;
  bool operator==(const Stretch& other) const {
    return writer == other.writer && offsets.start == other.offsets.start && offsets.end == other.offsets.end;
  }
};

// The stretches of the cut's writers, in address order, a writer's pieces
// that meet as one.
template <typename Visit>
void eachStretch(const ReaderView& view, const ReaderView::Cut& cut, Visit visit) {
  Stretch open;  // none while its writer is nobody
  const uint64_t start = cut.read->bytes.start;
  for (size_t i = cut.first; i < cut.end; ++i) {
    const LatestWriters::Piece piece = view.pieceOf(cut, i);
    const Interval offsets{piece.bytes.start - start, piece.bytes.end - start};
    // A change of runs alone does not close a stretch: two adjoining pieces of one writer, with
    // bits 1 and 3, are visited as one.
    if (open.writer != LatestWriters::kNobody && (piece.writer != open.writer || offsets.start != open.offsets.end)) {
      visit(open);
      open.writer = LatestWriters::kNobody;
    }
    if (piece.writer == LatestWriters::kNobody) continue;
    if (open.writer == LatestWriters::kNobody) open = Stretch{piece.writer, offsets};
    open.offsets.end = offsets.end;
  }
  if (open.writer != LatestWriters::kNobody) visit(open);
}

}  // namespace

bool ReaderView::gatherParts(size_t input, const std::vector<const Cut*>& cuts, WorkBound& bound) {
  // Placements that hold their writers at the same offsets hold every
  // writer's part in each: the common case, decided in one more pass over
  // what they span, which their counting covered.
  std::vector<Stretch> first;
  eachStretch(*this, *cuts.front(), [&first](const Stretch& stretch) { first.push_back(stretch); });
  bool same = true;
  for (size_t c = 1; c < cuts.size() && same; ++c) {
    size_t at = 0;
    eachStretch(*this, *cuts[c], [&](const Stretch& stretch) {
      same = same && at < first.size() && first[at] == stretch;
      ++at;
    });
    // Catches a placement whose stretches match as far as they go but are fewer than the first
    // one's.
    same = same && at == first.size();
  }
  if (same) return true;
  // Otherwise each writer's offsets over every placement, merged as they
  // grow: another pass over the placements, counted.
  size_t spanned = 0;
  for (const Cut* cut : cuts) spanned += cut->end - cut->first;
  if (!bound.spend(spanned)) return false;
  std::map<int32_t, std::pair<std::vector<Interval>, size_t>> offsets;  // writer -> list, its size when last joined
  for (const Cut* cut : cuts)
    eachStretch(*this, *cut, [&offsets](const Stretch& stretch) {
      auto& [list, joined] = offsets[stretch.writer];
      list.push_back(stretch.offsets);
      // Joining only once the list has doubled, and not below 64 entries, keeps memory near the
      // merged size without sorting at each addition. A list joined down to 100 is joined again at
      // 200.
      if (list.size() < std::max<size_t>(2 * joined, 64)) return;
      join(list);
      joined = list.size();
    });
  // Joins what came since the last merge. The map yields writers in ascending order, so parts_ is
  // ordered by input, writer and offset.
  for (auto& [writer, entry] : offsets) {
    join(entry.first);
    for (const Interval& range : entry.first) parts_.push_back({input, writer, range});
  }
  mixed_.push_back(input);
  return true;
}

bool ReaderView::uniform(size_t input) const { return !std::binary_search(mixed_.begin(), mixed_.end(), input); }

// An empty result means either that nothing older was found or that the bound ran out, so a caller
// that gives a bound must check it afterwards.
std::optional<uint64_t> ReaderView::firstOlder(const Cut& cut, std::vector<Part>::const_iterator from,
                                               std::vector<Part>::const_iterator to, int32_t writer,
                                               WorkBound* bound) const {
  // In offsets from the read's start: the offsets may come from a longer
  // read than this one, which the end of the address space cut short.
  const uint64_t start = cut.read->bytes.start;
  const auto spend = [bound](size_t n) { return bound == nullptr || bound->spend(n); };
  const auto pieceAt = [&](size_t i) {
    LatestWriters::Piece piece = pieceOf(cut, i);
    return Interval{piece.bytes.start - start, piece.bytes.end - start};
  };
  const auto parts = static_cast<size_t>(to - from);
  // Steps through the shorter list and searches the longer one. Both ways go upward, so the first
  // hit has the lowest address.
  if (parts <= cut.end - cut.first) {
    // By the writer's offsets, each one's pieces found by search.
    for (; from != to; ++from) {
      if (!spend(1)) return std::nullopt;
      const Interval& part = from->offsets;
      size_t lo = cut.first, hi = cut.end;
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (pieceAt(mid).end <= part.start) lo = mid + 1;
        else hi = mid;
      }
      for (size_t i = lo; i < cut.end && pieceAt(i).start < part.end; ++i) {
        if (!spend(1)) return std::nullopt;
        // kNobody is -1, so unwritten bytes count as older than a step numbered from 0. For a part
        // at [4,12) and an older piece at [0,8), the first missing byte is at offset 4.
        if (pieces_[i].writer < writer) return start + std::max(pieceAt(i).start, part.start);
      }
    }
    return std::nullopt;
  }
  // By the older pieces, each one's offsets of the writer found by search.
  for (size_t i = cut.first; i < cut.end; ++i) {
    if (!spend(1)) return std::nullopt;
    if (pieces_[i].writer >= writer) continue;
    const Interval piece = pieceAt(i);
    const auto part = std::upper_bound(from, to, piece.start,
                                       [](uint64_t at, const Part& one) { return at < one.offsets.end; });
    if (part != to && part->offsets.start < piece.end) return start + std::max(piece.start, part->offsets.start);
  }
  return std::nullopt;
}

// Say an input has two 8-byte placements: in A step 1 wrote [0,4) and step 2 [4,8), in B step 2
// wrote all. Step 2's part is then [0,8), and A misses it from its first byte. Step 1's part,
// [0,4), is held by B, because a later step wrote over it.
std::optional<uint64_t> ReaderView::notHeld(const Cut& cut, int32_t writer) const {
  if (uniform(cut.read->input)) return std::nullopt;
  const auto [from, to] = std::equal_range(parts_.begin(), parts_.end(), Part{cut.read->input, writer, {}},
                                           [](const Part& a, const Part& b) {
                                             return std::tie(a.input, a.writer) < std::tie(b.input, b.writer);
                                           });
  return firstOlder(cut, from, to, writer, nullptr);
}

// Answers from the view's shared work lists although it is const, so two calls on one view must
// not overlap.
bool ReaderView::writerRuns(size_t q, WorkBound& bound, std::vector<std::pair<int32_t, uint64_t>>& out) const {
  // Per writer, the runs every piece of it allows, as the pieces come; the
  // writers met, in the order met.
  std::vector<int32_t>& writers = metWriters_;
  writers.clear();
  const auto note = [&](int32_t writer, uint64_t bits) {
    const auto w = indexOf(writer);
    if (!met_[w]) {
      writers.push_back(writer);
      met_[w] = true;
      // Begins with all runs allowed and narrows with each piece: bits 3 and then 2 leave 2, so
      // only run 1 wrote everything read.
      allowed_[w] = ~uint64_t{0};
    }
    allowed_[w] &= bits;
  };
  const auto byInput = [](const Part& part, size_t input) { return part.input < input; };
  const auto inputBefore = [](size_t input, const Part& part) { return input < part.input; };
  bool outOfWork = false;
  for (const Cut& cut : cuts_[q]) {
    for (size_t i = cut.first; i < cut.end; ++i)
      if (pieces_[i].writer != LatestWriters::kNobody) note(pieces_[i].writer, pieces_[i].runs);
    if (uniform(cut.read->input)) continue;
    const auto from = std::lower_bound(parts_.begin(), parts_.end(), cut.read->input, byInput);
    const auto to = std::upper_bound(from, parts_.end(), cut.read->input, inputBefore);
    for (auto at = from; at != to && !outOfWork;) {
      auto next = at;
      while (next != to && next->writer == at->writer) ++next;
      // This also notes a writer that none of run q's pieces show, if its part is known from
      // another placement. It then appears in `out` with no runs.
      if (firstOlder(cut, at, next, at->writer, &bound)) note(at->writer, 0);
      outOfWork = bound.spent();
      at = next;
    }
    if (outOfWork) break;
  }
  std::sort(writers.begin(), writers.end());
  out.clear();
  for (const int32_t writer : writers) {
    const size_t w = indexOf(writer);
    out.emplace_back(writer, allowed_[w]);
    // Reset even when the work ran out, since the next call expects every writer unmet.
    met_[w] = false;
  }
  return !outOfWork;
}

// Takes the reads in the order of the run's cuts and returns the first fault found, so the address
// is not necessarily the lowest of the run. For each read, the test for the writer's part comes
// before the test of the run's own bytes.
std::optional<MissedRead> missedRead(const ReaderView& view, size_t q, int32_t writer, uint64_t writerRun,
                                     bool heldOnly) {
  for (const ReaderView::Cut& cut : view.cutsOf(q)) {
    if (const std::optional<uint64_t> first = view.notHeld(cut, writer))
      return MissedRead{cut.read->input, *first, cut.read->core};
    if (heldOnly) continue;
    for (size_t i = cut.first; i < cut.end; ++i) {
      const LatestWriters::Piece piece = view.pieceOf(cut, i);
      // The shift binds tighter than the &, so this tests the bit of writerRun, which must be
      // below 64.
      if (piece.writer == writer && (piece.runs >> writerRun & 1) == 0)
        return MissedRead{cut.read->input, piece.bytes.start, cut.read->core};
    }
  }
  return std::nullopt;
}

}  // namespace quenlark::detail
