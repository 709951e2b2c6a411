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

namespace {

constexpr uint64_t kNoAddress = std::numeric_limits<uint64_t>::max();

struct Interval {
  uint64_t start = 0;
  uint64_t end = 0;
};

// A memory by its index among the card's device memories; a core the
// description gives none is a memory of its own.
using MemoryKey = uint64_t;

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

// The first byte of `part` that the merged list does not hold; nothing
// when it holds them all.
std::optional<uint64_t> firstUnheld(const std::vector<Interval>& list, const Interval& part) {
  auto it = std::upper_bound(list.begin(), list.end(), part.start,
                             [](uint64_t address, const Interval& piece) { return address < piece.start; });
  if (it == list.begin()) return part.start;
  --it;
  if (it->end <= part.start) return part.start;
  if (it->end >= part.end) return std::nullopt;
  return it->end;
}

bool meet(const std::vector<MemoryKey>& a, const std::vector<MemoryKey>& b) {
  return std::any_of(a.begin(), a.end(), [&b](MemoryKey key) { return std::find(b.begin(), b.end(), key) != b.end(); });
}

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

// Which bundle last wrote each byte, the bundles painted in index order.
class LatestWriters {
 public:
  static constexpr int32_t kNobody = -1;
  // A part of a range, and the bundle that last wrote it (kNobody).
  struct Piece {
    Interval bytes;
    int32_t writer = kNobody;
  };

  // The range cut where its writer changes, in address order.
  std::vector<Piece> of(const Interval& range) const {
    std::vector<Piece> pieces;
    uint64_t at = range.start;
    auto it = spans_.upper_bound(range.start);
    if (it != spans_.begin() && std::prev(it)->second.end > range.start) --it;
    for (; it != spans_.end() && it->first < range.end && at < range.end; ++it) {
      if (it->first > at) pieces.push_back({{at, it->first}, kNobody});
      const uint64_t end = std::min(it->second.end, range.end);
      pieces.push_back({{std::max(at, it->first), end}, it->second.writer});
      at = end;
    }
    if (at < range.end) pieces.push_back({{at, range.end}, kNobody});
    return pieces;
  }

  void paint(const Interval& bytes, int32_t writer) {
    if (bytes.start >= bytes.end) return;
    auto it = spans_.upper_bound(bytes.start);
    if (it != spans_.begin()) {
      auto before = std::prev(it);
      if (before->second.end > bytes.start) {
        const Span cut = before->second;
        before->second.end = bytes.start;
        if (before->first == bytes.start) spans_.erase(before);
        if (cut.end > bytes.end) spans_[bytes.end] = {cut.end, cut.writer};
      }
    }
    for (it = spans_.lower_bound(bytes.start); it != spans_.end() && it->first < bytes.end;) {
      if (it->second.end > bytes.end) spans_[bytes.end] = it->second;
      it = spans_.erase(it);
    }
    spans_[bytes.start] = {bytes.end, writer};
  }

 private:
  struct Span {
    uint64_t end = 0;
    int32_t writer = kNobody;
  };
  // Disjoint, by start.
  std::map<uint64_t, Span> spans_;
};

// The first byte of a read beginning at `start`, cut into `pieces` (in
// address order, the whole read), that lies at one of a writer's
// `offsets` and whose latest writer is older than it, or nobody: the
// placement does not hold that writer's part. Each placement gives each
// offset one latest writer, so walking each writer's offsets over the
// pieces they meet costs about the pieces once per placement, however
// many writers the input has.
std::optional<uint64_t> firstOlder(const std::vector<LatestWriters::Piece>& pieces, uint64_t start,
                                   const std::vector<Interval>& offsets, int32_t writer) {
  // By offsets, as the offsets may come from a longer read than this one,
  // which the end of the address space cut short.
  for (const Interval& part : offsets) {
    auto it = std::upper_bound(
        pieces.begin(), pieces.end(), part.start,
        [start](uint64_t offset, const LatestWriters::Piece& piece) { return offset < piece.bytes.end - start; });
    for (; it != pieces.end() && it->bytes.start - start < part.end; ++it)
      if (it->writer < writer) return std::max(it->bytes.start, start + part.start);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::set<int32_t>> ActivationLayout::findHandOvers(const std::vector<kpx::Bundle>& bundles,
                                                               const IoRooms& rooms, const DeviceMemories& memories,
                                                               bool onCardExecutor) {
  runPlaces_.assign(bundles.size(), {});
  handOvers_.assign(bundles.size(), {});
  missedReads_.clear();
  std::vector<std::set<int32_t>> copyWriters(bundles.size());
  std::vector<std::vector<Run>> runs;
  LatestWriters latest;
  for (size_t r = 0; r < bundles.size(); ++r) {
    runs.push_back(runsOf(bundles[r], rooms.inputs[r], rooms.outputs[r], memories));
    const std::vector<Run>& readers = runs.back();
    RunPlaces& places = runPlaces_[r];
    places.mode = static_cast<uint8_t>(modeOf(bundles[r]));
    for (const Run& run : readers) {
      places.places.push_back(run.place);
      places.memories.push_back(run.memories);
    }

    // Each read cut by the latest bundle before r that writes each part.
    // Every placement of an input holds the same tensor, so a writer's part
    // of it lies at the same offsets in each: the offsets some writer fills
    // in some placement. A run whose placement holds, at any of a writer's
    // offsets, no bytes of that writer nor of a later one reads that part
    // where the writer did not write it, and is no place of the reader for
    // any run of that writer, however much of the rest other writers fill:
    // bytes nobody wrote there, and bytes an older bundle left there (a
    // compiler reuses an output's memory once its readers are done), are
    // alike not the writer's. Bytes a later writer wrote over it are the
    // read's. Only offsets no writer fills in any placement are the room's
    // own: a room larger than the tensor.
    struct Judged {
      const Read* read = nullptr;
      std::vector<LatestWriters::Piece> pieces;
      // The bytes of the read each writer wrote last.
      std::map<int32_t, std::vector<Interval>> byWriter;
      // Per writer of the input whose part the placement does not hold, the
      // first such byte.
      std::map<int32_t, uint64_t> notHeld;
    };
    std::vector<std::vector<Judged>> judged(readers.size());
    std::map<size_t, std::map<int32_t, std::vector<Interval>>> partsOf;  // by input and writer, from the placement
    std::set<int32_t> writers;
    for (size_t q = 0; q < readers.size(); ++q) {
      for (const Read& read : readers[q].reads) {
        Judged one{&read, latest.of(read.bytes), {}, {}};
        for (const LatestWriters::Piece& piece : one.pieces) {
          if (piece.writer == LatestWriters::kNobody) continue;
          partsOf[read.input][piece.writer].push_back(
              {piece.bytes.start - read.bytes.start, piece.bytes.end - read.bytes.start});
          one.byWriter[piece.writer].push_back(piece.bytes);
          writers.insert(piece.writer);
        }
        judged[q].push_back(std::move(one));
      }
    }
    for (auto& [input, parts] : partsOf)
      for (auto& [w, offsets] : parts) offsets = merged(std::move(offsets));
    for (std::vector<Judged>& reads : judged)
      for (Judged& one : reads)
        for (const auto& [w, offsets] : partsOf[one.read->input])
          if (const std::optional<uint64_t> first = firstOlder(one.pieces, one.read->bytes.start, offsets, w))
            one.notHeld.emplace(w, *first);
    for (const int32_t w : writers) {
      HandOverPlaces handOver;
      handOver.writer = w;
      for (const Run& run : runs[static_cast<size_t>(w)]) {
        std::vector<CoreId>& listed = handOver.readerPlaces[run.place];
        for (size_t q = 0; q < readers.size(); ++q) {
          std::optional<MissedRead> missed;
          for (const Judged& one : judged[q]) {
            if (const auto gap = one.notHeld.find(w); gap != one.notHeld.end()) {
              missed = MissedRead{one.read->input, gap->second, one.read->core};
              break;
            }
            if (const auto own = one.byWriter.find(w); own != one.byWriter.end())
              for (const Interval& bytes : own->second)
                if (const std::optional<uint64_t> gap = firstUnheld(run.writes, bytes)) {
                  missed = MissedRead{one.read->input, *gap, one.read->core};
                  break;
                }
            if (missed) break;
          }
          if (missed)
            missedReads_[{static_cast<int32_t>(r), w, run.place, readers[q].place}] = *missed;
          else
            listed.push_back(readers[q].place);
        }
        std::sort(listed.begin(), listed.end());
      }
      handOvers_[r].push_back(std::move(handOver));
    }

    // The copies of a slot keep a reader where each of its writers wrote,
    // whichever of its placements a run takes: every placement counts.
    const auto& inputs = bundles[r].getInputs();
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!onCardExecutor && inputs[i].ioType != kpx::IOType::InNPU) continue;
      for (const kpx::Target& target : inputs[i].targets)
        for (const LatestWriters::Piece& piece : latest.of(bytesOf(target, rooms.inputs[r][i])))
          if (piece.writer != LatestWriters::kNobody) copyWriters[r].insert(piece.writer);
    }

    std::vector<Interval> written;
    for (const Run& run : readers) written.insert(written.end(), run.writes.begin(), run.writes.end());
    for (const Interval& bytes : merged(std::move(written))) latest.paint(bytes, static_cast<int32_t>(r));
  }
  return copyWriters;
}

const std::vector<HandOverPlaces>& ActivationLayout::handOversInto(int32_t bundle) const {
  static const std::vector<HandOverPlaces> kNone;
  if (bundle < 0 || static_cast<size_t>(bundle) >= handOvers_.size()) return kNone;
  return handOvers_[static_cast<size_t>(bundle)];
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places) const {
  return checkHandOverPlaces(places, detail::kMostHandOverStates);
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places,
                                                 size_t mostStates) const {
  if (std::all_of(handOvers_.begin(), handOvers_.end(), [](const auto& into) { return into.empty(); }))
    return StatusCode::OK;
  const std::set<std::pair<CoreId, uint8_t>> exist(places.begin(), places.end());
  std::vector<detail::CheckedBundle> checked(runPlaces_.size());
  std::map<std::vector<MemoryKey>, size_t> homeOf;
  std::vector<std::vector<uint64_t>> homeMemories;
  // A request holds its slot in its first place's memory alone where its
  // bundles share one core mode: its later bundles keep there first.
  bool oneMode = true;
  for (size_t b = 0; b < runPlaces_.size(); ++b) {
    const RunPlaces& runs = runPlaces_[b];
    oneMode = oneMode && runs.mode == runPlaces_.front().mode;
    detail::CheckedBundle& bundle = checked[b];
    for (size_t q = 0; q < runs.places.size(); ++q) {
      bundle.open.push_back(exist.count({runs.places[q], runs.mode}) != 0);
      const auto [home, fresh] = homeOf.try_emplace(runs.memories[q], homeMemories.size());
      if (fresh) homeMemories.push_back(runs.memories[q]);
      bundle.homes.push_back(home->second);
    }
    for (const HandOverPlaces& handOver : handOvers_[b]) {
      const RunPlaces& writer = runPlaces_[static_cast<size_t>(handOver.writer)];
      std::vector<detail::PlaceMask> lists;
      for (const CoreId& place : writer.places) {
        const auto listed = handOver.readerPlaces.find(place);
        detail::PlaceMask row;
        for (const CoreId& reader : runs.places)
          row.push_back(listed != handOver.readerPlaces.end() &&
                        std::binary_search(listed->second.begin(), listed->second.end(), reader));
        lists.push_back(std::move(row));
      }
      bundle.from.emplace_back(static_cast<size_t>(handOver.writer), std::move(lists));
    }
  }
  const detail::HandOverVerdict verdict = detail::checkHandOvers(checked, homeMemories, oneMode, mostStates);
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
  // each of that bundle's places is closed to it.
  const auto r = static_cast<int32_t>(stranded.reader);
  const RunPlaces& reader = runPlaces_[stranded.reader];
  const auto placeOf = [&](size_t b) { return runPlaces_[b].places[stranded.path[b]]; };
  std::vector<std::string> ran;
  if (oneMode)
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", stranded.first, packedCoreId(placeOf(stranded.first))));
  for (const HandOverPlaces& handOver : handOvers_[stranded.reader]) {
    const auto w = static_cast<size_t>(handOver.writer);
    if (w < stranded.first || (oneMode && w == stranded.first)) continue;
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", w, packedCoreId(placeOf(w))));
  }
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
    for (const HandOverPlaces& handOver : handOvers_[stranded.reader]) {
      const auto w = static_cast<size_t>(handOver.writer);
      if (w < stranded.first) continue;
      const auto missed = missedReads_.find({r, handOver.writer, placeOf(w), place});
      if (missed == missedReads_.end()) continue;
      closed.push_back(fmt::format(
          "on core 0x{:x} it reads input {} from the card at 0x{:x} on core 0x{:x}, which bundle {} does not write "
          "in its run on core 0x{:x}",
          packedCoreId(place), missed->second.input, missed->second.address, packedCoreId(missed->second.core), w,
          packedCoreId(placeOf(w))));
      break;
    }
  }
  SPDLOG_ERROR("A request that runs {} leaves bundle {} no core to run on: {}. It would read on the card what its "
               "own bundles did not write.",
               fmt::join(ran, ", "), r, fmt::join(closed, "; "));
  return StatusCode::Model_BrokenKPX;
}

}  // namespace quenlark
