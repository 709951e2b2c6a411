// On-card hand-overs: where a bundle that reads what an earlier one left on
// the card may run, given where that one ran, and whether every request
// finds such a place.
//
// A bundle runs at a place: a Single bundle on one of its cores, writing
// and reading that core's placements; a Multi bundle on its cluster (its
// lock granted the cluster's global core), every local core's; a Global4
// bundle on its cluster's global core, the global core's; a Global or
// Global8 bundle once, all of them. A request runs its bundles in index
// order, so a reader takes, of each byte, what the latest bundle before it
// that writes the byte left there: an earlier writer's bytes were written
// over, and a later one has not run yet. The reader's place must be one
// whose run reads only what the run of that writer in the same request
// wrote; the scheduler keeps it there. A file is refused only where some
// request could reach a bundle that no place serves.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "device/device_memories.h"
#include "device/platform_cores.h"
#include "graph/activation_layout.h"
#include "graph/detail/hand_over_check.h"

namespace quenlark {

// What the runs of the bundles write and read, in the names the finding of
// the hand-overs and the words of a refusal share.
namespace hand_over_traffic {

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

struct Interval {
  uint64_t start = 0;
  uint64_t end = 0;
};

// A memory by its index among the card's device memories; a core the
// description gives none is a memory of its own.
using MemoryKey = uint64_t;

// One input placement a run reads from the card.
struct Read {
  size_t input = 0;
  Interval bytes;
  CoreId core{Cluster::Error, Core::Error};
};

// One run of a bundle: the place it locks, the memories of its address
// cores (where its slot lies), the bytes it writes, and what it reads from
// the card.
struct Run {
  CoreId place{Cluster::Error, Core::Error};
  std::vector<MemoryKey> memories;
  std::vector<Interval> writes;
  std::vector<Read> reads;
};

}  // namespace hand_over_traffic

struct ActivationLayout::Traffic {
  std::vector<std::vector<hand_over_traffic::Run>> runs;
};

namespace {

using namespace hand_over_traffic;

// The runs of one bundle a run-set word holds, run q as bit q: as many as
// the check keeps apart.
constexpr size_t kMostRuns = 64;

MemoryKey memoryOf(const DeviceMemories& memories, CoreId core) {
  const std::optional<size_t> memory = memories.ofCore(core);
  return memory ? *memory : (uint64_t{1} << 63) | packedCoreId(core);
}

bool isGlobal(CoreId core) { return core.core == Core::GlobalCore; }

// The bytes a placement moves from its address: its room, at least one
// byte (as the hand-over groups count it), up to the end of the address
// space.
Interval bytesOf(const kpx::Target& target, uint64_t room) {
  const uint64_t size = std::max<uint64_t>(room, 1);
  return {target.address, size > kNoAddress - target.address ? kNoAddress : target.address + size};
}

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

bool meet(const std::vector<MemoryKey>& a, const std::vector<MemoryKey>& b) {
  return std::any_of(a.begin(), a.end(), [&b](MemoryKey key) { return std::find(b.begin(), b.end(), key) != b.end(); });
}

kpx::CoreMode modeOf(const kpx::Bundle& bundle) {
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
  switch (modeOf(bundle)) {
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

// Which bundle last wrote each byte, and which of its runs wrote it (run
// q as bit q), the bundles painted in index order.
class LatestWriters {
 public:
  static constexpr int32_t kNobody = -1;
  // A part of a range, the bundle that last wrote it (kNobody), and the
  // runs of that bundle that wrote all of it.
  struct Piece {
    Interval bytes;
    int32_t writer = kNobody;
    uint64_t runs = 0;
  };

  // The range cut where its writer or their runs change, in address order.
  std::vector<Piece> of(const Interval& range) const {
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

  // Paints what the bundle's runs write: each byte with the runs that
  // write it.
  void paint(const std::vector<Run>& runs, int32_t writer) {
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

 private:
  void paint(const Interval& bytes, int32_t writer, uint64_t runs) {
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

  struct Span {
    uint64_t end = 0;
    int32_t writer = kNobody;
    uint64_t runs = 0;
  };
  // Disjoint, by start.
  std::map<uint64_t, Span> spans_;
};

// The first byte of a read beginning at `start`, cut into `pieces` (in
// address order, the whole read), that lies at one of a writer's offsets
// (the parts from `from` to `to`) and whose latest writer is older than
// it, or nobody: the
// placement does not hold that writer's part. Each placement gives each
// offset one latest writer, so walking each writer's offsets over the
// pieces they meet costs about the pieces once per placement, however
// many writers the input has.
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

// A reader's reads cut by the latest bundle before it that writes each
// part. Every placement of an input holds the same tensor, so a writer's
// part of it lies at the same offsets in each: the offsets some writer
// fills in some placement. A run whose placement holds, at any of a
// writer's offsets, no bytes of that writer nor of a later one reads that
// part where the writer did not write it, and is no place of the reader
// for any run of that writer, however much of the rest other writers
// fill: bytes nobody wrote there, and bytes an older bundle left there (a
// compiler reuses an output's memory once its readers are done), are alike
// not the writer's. Bytes a later writer wrote over it are the read's.
// Only offsets no writer fills in any placement are the room's own: a room
// larger than the tensor.
class ReaderView {
 public:
  struct Cut {
    const Read* read = nullptr;
    std::vector<LatestWriters::Piece> pieces;
  };

  ReaderView(const LatestWriters& latest, const std::vector<Run>& runs) : cuts_(runs.size()) {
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

  // The pieces cut, for the bound on the work.
  size_t pieces() const { return pieces_; }
  const std::vector<Cut>& cutsOf(size_t q) const { return cuts_[q]; }

  // Where run q's placement of a read does not hold the writer's part:
  // the first such byte.
  std::optional<uint64_t> notHeld(const Cut& cut, int32_t writer) const {
    const auto [from, to] = std::equal_range(parts_.begin(), parts_.end(), Part{cut.read->input, writer, {}},
                                             [](const Part& a, const Part& b) {
                                               return std::tie(a.input, a.writer) < std::tie(b.input, b.writer);
                                             });
    return firstOlder(cut.pieces, cut.read->bytes.start, from, to, writer);
  }

  // Per writer of run q's inputs, ascending, the writer's runs whose
  // writes hold every byte of it that run q reads, as bits: none where
  // the run's placements do not hold the writer's part.
  std::vector<std::pair<int32_t, uint64_t>> writerRuns(size_t q) const {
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

 private:
  // The offsets a writer fills of an input in some placement.
  struct Part {
    size_t input = 0;
    int32_t writer = LatestWriters::kNobody;
    Interval offsets;
  };
  static size_t inputOf(const Part& part) { return part.input; }
  static size_t inputOf(size_t input) { return input; }

  std::vector<std::vector<Cut>> cuts_;
  std::vector<Part> parts_;  // by input, writer and offset, each writer's merged
  size_t pieces_ = 0;
};

// Why a reader's place is closed to a writer's run: the first read there
// that the run leaves unwritten, or whose placement does not hold the
// writer's part (heldOnly: only that).
struct MissedRead {
  size_t input = 0;
  uint64_t address = 0;
  CoreId core{Cluster::Error, Core::Error};
};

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

}  // namespace

std::optional<std::vector<std::vector<int32_t>>> ActivationLayout::findHandOvers(
    const std::vector<kpx::Bundle>& bundles, const IoRooms& rooms, const DeviceMemories& memories,
    bool onCardExecutor, size_t mostWork, size_t& work) {
  runPlaces_.assign(bundles.size(), {});
  handOvers_.assign(bundles.size(), {});
  shapes_.clear();
  auto traffic = std::make_shared<Traffic>();
  std::vector<std::vector<Run>>& runs = traffic->runs;
  runs.reserve(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    runs.push_back(runsOf(bundles[b], rooms.inputs[b], rooms.outputs[b], memories));
    if (runs.back().size() > kMostRuns) {
      SPDLOG_ERROR("Bundle {} runs at {} places; the hand-overs keep {} apart.", b, runs.back().size(), kMostRuns);
      return std::nullopt;
    }
    RunPlaces& places = runPlaces_[b];
    places.mode = static_cast<uint8_t>(modeOf(bundles[b]));
    for (const Run& run : runs.back()) {
      places.places.push_back(run.place);
      places.memories.push_back(run.memories);
    }
  }
  traffic_ = traffic;
  // Bundles of the same places share their hand-overs' shapes.
  std::map<std::vector<CoreId>, size_t> placeLists;
  std::vector<size_t> placeListOf;
  for (const RunPlaces& places : runPlaces_)
    placeListOf.push_back(placeLists.try_emplace(places.places, placeLists.size()).first->second);

  std::vector<std::pair<CoreId, uint8_t>> everyPlace;
  for (const RunPlaces& places : runPlaces_)
    for (const CoreId& place : places.places) everyPlace.emplace_back(place, places.mode);
  size_t checkAt = 2;
  std::vector<std::vector<int32_t>> copyWriters(bundles.size());
  LatestWriters latest;
  const auto tooMuch = [&](size_t r) {
    if (work <= mostWork) return false;
    SPDLOG_ERROR("The hand-overs into bundle {} are too entangled to check: finding those of the bundles up to it "
                 "took more than {} steps. The file is refused rather than risk a request reading on the card what "
                 "its own bundles did not write.",
                 r, mostWork);
    return true;
  };
  for (size_t r = 0; r < bundles.size(); ++r) {
    const std::vector<Run>& readers = runs[r];
    const ReaderView view(latest, readers);
    work += view.pieces();
    if (tooMuch(r)) return std::nullopt;

    std::vector<std::vector<std::pair<int32_t, uint64_t>>> writerRuns;
    std::vector<int32_t> writers;
    for (size_t q = 0; q < readers.size(); ++q) {
      writerRuns.push_back(view.writerRuns(q));
      const auto mid = static_cast<std::ptrdiff_t>(writers.size());
      for (const auto& entry : writerRuns.back()) writers.push_back(entry.first);
      std::inplace_merge(writers.begin(), writers.begin() + mid, writers.end());
    }
    writers.erase(std::unique(writers.begin(), writers.end()), writers.end());
    handOvers_[r].reserve(writers.size());
    work += writers.size() * readers.size();
    if (tooMuch(r)) return std::nullopt;
    // The writers come ascending, and so do each run's lists.
    std::vector<size_t> cursor(readers.size(), 0);
    const HandOverShape* last = nullptr;
    size_t lastList = 0;
    std::vector<uint64_t> rows;
    for (const int32_t w : writers) {
      rows.assign(runs[static_cast<size_t>(w)].size(), 0);
      for (size_t q = 0; q < readers.size(); ++q) {
        const auto& list = writerRuns[q];
        size_t& at = cursor[q];
        while (at < list.size() && list[at].first < w) ++at;
        const uint64_t allowed = at < list.size() && list[at].first == w ? list[at].second : ~uint64_t{0};
        for (size_t p = 0; p < rows.size(); ++p)
          if ((allowed >> p & 1) != 0) rows[p] |= uint64_t{1} << q;
      }
      const size_t list = placeListOf[static_cast<size_t>(w)];
      if (last == nullptr || lastList != list || last->rows != rows) {
        last = &shapeOf(list, placeListOf[r], rows, runPlaces_[static_cast<size_t>(w)].places, runPlaces_[r].places);
        lastList = list;
      }
      handOvers_[r].push_back({w, last});
    }

    // The copies of a slot keep a reader where each of its writers wrote,
    // whichever of its placements a run takes: every placement counts.
    std::vector<int32_t>& copies = copyWriters[r];
    copies = writers;
    const size_t found = copies.size();
    const auto& inputs = bundles[r].getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!onCardExecutor && inputs[i].ioType != kpx::IOType::InNPU) continue;
      for (const kpx::Target& target : inputs[i].targets) {
        const Interval bytes = bytesOf(target, rooms.inputs[r][i]);
        // What a run reads was cut already.
        const bool read = inputs[i].ioType == kpx::IOType::InNPU &&
                          std::any_of(readers.begin(), readers.end(), [&](const Run& run) {
                            return std::any_of(run.reads.begin(), run.reads.end(), [&](const Read& one) {
                              return one.input == i && one.bytes.start == bytes.start && one.bytes.end == bytes.end;
                            });
                          });
        if (read) continue;
        const std::vector<LatestWriters::Piece> pieces = latest.of(bytes);
        work += pieces.size();
        for (const LatestWriters::Piece& piece : pieces)
          if (piece.writer != LatestWriters::kNobody) copies.push_back(piece.writer);
      }
    }
    if (tooMuch(r)) return std::nullopt;
    if (copies.size() != found) {
      std::sort(copies.begin(), copies.end());
      copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
    }
    latest.paint(readers, static_cast<int32_t>(r));

    // A file whose early bundles leave a request no place is refused
    // before the lists of the rest are found: the bundles so far are
    // checked each time their count doubles, within half the steps the
    // finding took so far, so that all these checks together take no more
    // than the finding. Where one cannot decide, the whole file's check
    // will.
    if (r + 1 == checkAt && r + 1 < bundles.size()) {
      checkAt *= 2;
      const std::optional<StatusCode> early = checkHandOversThrough(
          everyPlace, detail::kMostHandOverStates, std::max<size_t>(work / 2, 1024), r + 1, true);
      if (early && *early != StatusCode::OK) return std::nullopt;
    }
  }
  return copyWriters;
}

const HandOverShape& ActivationLayout::shapeOf(size_t writerPlaces, size_t readerPlaces,
                                               const std::vector<uint64_t>& rows, const std::vector<CoreId>& writers,
                                               const std::vector<CoreId>& readers) {
  const auto [it, fresh] = shapes_.try_emplace({writerPlaces, readerPlaces, rows});
  HandOverShape& shape = it->second;
  if (!fresh) return shape;
  shape.rows = std::get<2>(it->first);
  shape.readers = readers.size();
  for (size_t p = 0; p < writers.size() && p < shape.rows.size(); ++p) {
    std::vector<CoreId>& listed = shape.readerPlaces[writers[p]];
    for (size_t q = 0; q < readers.size(); ++q)
      if ((shape.rows[p] >> q & 1) != 0) listed.push_back(readers[q]);
    std::sort(listed.begin(), listed.end());
  }
  return shape;
}

const std::vector<HandOverPlaces>& ActivationLayout::handOversInto(int32_t bundle) const {
  static const std::vector<HandOverPlaces> kNone;
  if (bundle < 0 || static_cast<size_t>(bundle) >= handOvers_.size()) return kNone;
  return handOvers_[static_cast<size_t>(bundle)];
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places) const {
  return checkHandOverPlaces(places, detail::kMostHandOverStates, detail::kMostHandOverWork);
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places,
                                                 size_t mostStates, size_t mostWork) const {
  return *checkHandOversThrough(places, mostStates, mostWork, runPlaces_.size(), false);
}

std::optional<StatusCode> ActivationLayout::checkHandOversThrough(const std::vector<std::pair<CoreId, uint8_t>>& places,
                                                                  size_t mostStates, size_t mostWork, size_t count,
                                                                  bool quietlyUndecided) const {
  count = std::min(count, runPlaces_.size());
  if (std::all_of(handOvers_.begin(), handOvers_.begin() + static_cast<std::ptrdiff_t>(count),
                  [](const auto& into) { return into.empty(); }))
    return StatusCode::OK;
  const std::set<std::pair<CoreId, uint8_t>> exist(places.begin(), places.end());
  std::vector<detail::CheckedBundle> checked(count);
  std::map<std::vector<MemoryKey>, size_t> homeOf;
  std::vector<std::vector<uint64_t>> homeMemories;
  // Each shape's lists, made once for all the hand-overs of that shape.
  std::map<const HandOverShape*, std::vector<detail::PlaceMask>> lists;
  // A request holds its slot in its first place's memory alone where its
  // bundles share one core mode: its later bundles keep there first.
  const bool oneMode = std::all_of(runPlaces_.begin(), runPlaces_.end(),
                                   [this](const RunPlaces& runs) { return runs.mode == runPlaces_.front().mode; });
  for (size_t b = 0; b < count; ++b) {
    const RunPlaces& runs = runPlaces_[b];
    detail::CheckedBundle& bundle = checked[b];
    for (size_t q = 0; q < runs.places.size(); ++q) {
      bundle.open.push_back(exist.count({runs.places[q], runs.mode}) != 0);
      const auto [home, fresh] = homeOf.try_emplace(runs.memories[q], homeMemories.size());
      if (fresh) homeMemories.push_back(runs.memories[q]);
      bundle.homes.push_back(home->second);
    }
    for (const HandOverPlaces& handOver : handOvers_[b]) {
      const auto [shape, fresh] = lists.try_emplace(handOver.shape);
      if (fresh)
        for (const uint64_t row : handOver.shape->rows) {
          detail::PlaceMask& listed = shape->second.emplace_back(handOver.shape->readers, false);
          for (size_t q = 0; q < listed.size(); ++q) listed[q] = (row >> q & 1) != 0;
        }
      bundle.from.emplace_back(static_cast<size_t>(handOver.writer), &shape->second);
    }
  }
  // Requests end with the bundles checked.
  std::vector<size_t> lastOf(lastOf_.begin(), lastOf_.begin() + static_cast<std::ptrdiff_t>(count));
  for (size_t& last : lastOf)
    if (last != detail::kNoRequest) last = std::min(last, count - 1);
  const detail::HandOverVerdict verdict =
      detail::checkHandOvers(checked, homeMemories, lastOf, oneMode, mostStates, mostWork);
  if (verdict.undecided && quietlyUndecided) return std::nullopt;
  if (verdict.outOfWork) {
    // The finding of the hand-overs may have spent most of the bound.
    SPDLOG_ERROR("The hand-overs of the file are too entangled to check: finding them and deciding its bundles up "
                 "to bundle {} took more than {} steps in all. The file is refused rather than risk a request "
                 "reading on the card what its own bundles did not write.",
                 *verdict.undecided, detail::kMostHandOverWork);
    return StatusCode::Model_BrokenKPX;
  }
  if (verdict.undecided && verdict.wholeFile) {
    SPDLOG_ERROR("The hand-overs of the file are too entangled to check: deciding its bundles up to bundle {} took "
                 "more than {} steps to walk in all. The file is refused rather than risk a request reading on the "
                 "card what its own bundles did not write.",
                 *verdict.undecided, verdict.bound);
    return StatusCode::Model_BrokenKPX;
  }
  if (verdict.undecided) {
    std::vector<std::string> writers;
    for (const HandOverPlaces& handOver : handOvers_[*verdict.undecided])
      writers.push_back(std::to_string(handOver.writer));
    SPDLOG_ERROR("The hand-overs into bundle {} are too entangled to check: the requests that may reach it, and run "
                 "bundle(s) {} whose outputs it reads on the card, take more than {} steps to walk. The file is "
                 "refused rather than risk a request reading on the card what its own bundles did not write.",
                 *verdict.undecided, fmt::join(writers, ", "), mostStates);
    return StatusCode::Model_BrokenKPX;
  }
  if (!verdict.stranded) return StatusCode::OK;
  const detail::Stranded& stranded = *verdict.stranded;

  // Name what the request ran that its stranded bundle depends on, and why
  // each of that bundle's places is closed to it: the reads are cut again
  // for that bundle alone.
  const auto r = static_cast<int32_t>(stranded.reader);
  const RunPlaces& reader = runPlaces_[stranded.reader];
  const auto placeOf = [&](size_t b) { return runPlaces_[b].places[stranded.path[b]]; };
  std::vector<std::string> ran;
  if (oneMode)
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", stranded.first, packedCoreId(placeOf(stranded.first))));
  std::vector<const HandOverPlaces*> ranWriters;
  for (const HandOverPlaces& handOver : handOvers_[stranded.reader]) {
    const auto w = static_cast<size_t>(handOver.writer);
    if (w < stranded.first) continue;
    ranWriters.push_back(&handOver);
    if (oneMode && w == stranded.first) continue;
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", w, packedCoreId(placeOf(w))));
  }
  LatestWriters latest;
  for (size_t b = 0; b < stranded.reader; ++b) latest.paint(traffic_->runs[b], static_cast<int32_t>(b));
  const ReaderView view(latest, traffic_->runs[stranded.reader]);
  const std::vector<MemoryKey>& home = runPlaces_[stranded.first].memories[stranded.path[stranded.first]];
  const detail::PlaceMask& open = checked[stranded.reader].open;
  bool anyNearHome = false;
  for (size_t q = 0; q < reader.places.size(); ++q)
    anyNearHome = anyNearHome || (open[q] && meet(reader.memories[q], home));
  std::vector<std::string> closed;
  for (size_t q = 0; q < reader.places.size(); ++q) {
    if (!open[q]) continue;
    const CoreId place = reader.places[q];
    if (oneMode && anyNearHome && !meet(reader.memories[q], home)) {
      closed.push_back(fmt::format("core 0x{:x} shares no memory with core 0x{:x}, where the request began",
                                   packedCoreId(place), packedCoreId(placeOf(stranded.first))));
      continue;
    }
    // A placement that lacks a writer's part names that writer, before any
    // older bundle whose bytes lie there.
    std::optional<std::pair<size_t, MissedRead>> reason;
    for (const bool heldOnly : {true, false}) {
      for (const HandOverPlaces* handOver : ranWriters) {
        const auto w = static_cast<size_t>(handOver->writer);
        const size_t run = stranded.path[w];
        if (run < handOver->shape->rows.size() && (handOver->shape->rows[run] >> q & 1) != 0) continue;
        if (const std::optional<MissedRead> missed = missedRead(view, q, handOver->writer, run, heldOnly)) {
          reason.emplace(w, *missed);
          break;
        }
      }
      if (reason) break;
    }
    if (!reason) continue;
    const auto& [w, missed] = *reason;
    closed.push_back(fmt::format(
        "on core 0x{:x} it reads input {} from the card at 0x{:x} on core 0x{:x}, which bundle {} does not write in "
        "its run on core 0x{:x}",
        packedCoreId(place), missed.input, missed.address, packedCoreId(missed.core), w, packedCoreId(placeOf(w))));
  }
  SPDLOG_ERROR("A request that runs {} leaves bundle {} no core to run on: {}. It would read on the card what its "
               "own bundles did not write.",
               fmt::join(ran, ", "), r, fmt::join(closed, "; "));
  return StatusCode::Model_BrokenKPX;
}

}  // namespace quenlark
