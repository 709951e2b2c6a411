// On-card hand-overs: where a bundle that reads what an earlier one left on
// the card may run, given where that one ran, and whether every request
// finds such a place.
//
// A bundle runs at a place: a Single bundle on one of its cores, writing
// and reading that core's placements; a Multi bundle on its cluster (its
// lock granted the cluster's global core), every local core's; a Global4
// bundle on its cluster's global core, the global core's; a Global or
// Global8 bundle once, all of them. A request runs the steps of its road
// (its layer graph's bundles, in layer order, whatever their indices), so
// a reader takes, of each byte, what the latest step before it on that
// road whose bundle writes the byte left there: an earlier writer's bytes
// were written over, and a later step has not run yet. The same bundle may
// so read from other writers on another road, or at another step of the
// same one. The reader's place must be one whose run reads only what the
// run of that writer step in the same request wrote; the scheduler keeps
// it there. A file is refused only where some request of its roads could
// reach a step that no place serves.

#include <algorithm>
#include <cstddef>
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
#include "graph/detail/hand_over_traffic.h"

namespace quenlark {

struct ActivationLayout::Traffic {
  std::vector<std::vector<detail::Run>> runs;
};

// Each bundle's places are made once, when the first step of it comes, so
// that the homes are numbered in the order of the road's steps whatever
// the count a check asks for; a step adds its bundle's index and its
// hand-overs, whose lists are their shapes'.
struct ActivationLayout::CheckedRoad {
  CheckedRoad(const ActivationLayout& of, size_t d, const std::vector<std::pair<CoreId, uint8_t>>& places)
      : layout(of),
        road(d),
        exist(places.begin(), places.end()),
        placesOf(of.runPlaces_.size(), kUnmade),
        oneMode(std::all_of(of.runPlaces_.begin(), of.runPlaces_.end(),
                            [&of](const RunPlaces& runs) { return runs.mode == of.runPlaces_.front().mode; })) {}

  // Makes the steps up to `count`, or as many as the road has found.
  void makeThrough(size_t count) {
    const std::vector<int32_t>& bundles = layout.roads_[road];
    const RoadHandOvers& into = layout.handOvers_[road];
    count = std::min(count, into.size());
    if (count <= steps.size()) return;
    // The early checks of a road ask for twice the steps each time: room
    // for them all at once, not grown by halves.
    steps.reserve(count, into.entriesThrough(count - 1));
    lastOf.reserve(count);
    for (size_t k = steps.size(); k < count; ++k) {
      const auto b = static_cast<size_t>(bundles[k]);
      if (placesOf[b] == kUnmade) {
        const RunPlaces& runs = layout.runPlaces_[b];
        detail::CheckedPlaces made;
        for (size_t q = 0; q < runs.places.size(); ++q) {
          made.open.push_back(exist.count({runs.places[q], runs.mode}) != 0);
          const auto [home, fresh] = homeOf.try_emplace(runs.memories[q], homeMemories.size());
          if (fresh) homeMemories.push_back(runs.memories[q]);
          made.homes.push_back(home->second);
        }
        placesOf[b] = steps.addPlaces(std::move(made));
      }
      steps.addStep(placesOf[b]);
      for (const HandOverPlaces& handOver : into[k])
        steps.addFrom(static_cast<size_t>(handOver.writerStep), &handOver.shape->lists);
      lastOf.push_back(detail::kNoRequest);
    }
  }

  static constexpr size_t kUnmade = static_cast<size_t>(-1);
  const ActivationLayout& layout;
  const size_t road;
  const std::set<std::pair<CoreId, uint8_t>> exist;
  detail::CheckedSteps steps;
  std::map<std::vector<detail::MemoryKey>, size_t> homeOf;
  std::vector<std::vector<uint64_t>> homeMemories;
  // Per bundle of the model, its places' index in steps, or kUnmade.
  std::vector<size_t> placesOf;
  // Per step, the last step of the requests that begin there: set by each
  // check for the steps it reads.
  std::vector<size_t> lastOf;
  // A request holds its slot in its first place's memory alone where the
  // model's bundles share one core mode: its later bundles keep there
  // first.
  const bool oneMode;
};

namespace {

using detail::Interval;
using detail::LatestWriters;
using detail::MemoryKey;
using detail::MissedRead;
using detail::Read;
using detail::ReaderView;
using detail::Run;
using detail::WorkBound;

// The copies of a slot keep a reader where each of its writers wrote,
// whichever of its placements a run takes: every placement counts, the
// ones no run reads too (what a run reads is cut with its reads). A
// bundle's such placements, each once, found once for every step of it.
std::vector<Interval> unreadPlacements(const kpx::Bundle& bundle, const std::vector<Run>& runs,
                                       const std::vector<uint64_t>& rooms, bool onCardExecutor) {
  std::vector<std::tuple<size_t, uint64_t, uint64_t>> read;
  for (const Run& run : runs)
    for (const Read& one : run.reads) read.emplace_back(one.input, one.bytes.start, one.bytes.end);
  std::sort(read.begin(), read.end());
  std::vector<Interval> unread;
  const auto& inputs = bundle.getInputs();
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!onCardExecutor && inputs[i].ioType != kpx::IOType::InNPU) continue;
    for (const kpx::Target& target : inputs[i].targets) {
      const Interval bytes = detail::bytesOf(target, rooms[i]);
      if (inputs[i].ioType != kpx::IOType::InNPU ||
          !std::binary_search(read.begin(), read.end(), std::tuple{i, bytes.start, bytes.end}))
        unread.push_back(bytes);
    }
  }
  const auto key = [](const Interval& bytes) { return std::pair{bytes.start, bytes.end}; };
  std::sort(unread.begin(), unread.end(), [&](const Interval& x, const Interval& y) { return key(x) < key(y); });
  unread.erase(std::unique(unread.begin(), unread.end(),
                           [&](const Interval& x, const Interval& y) { return key(x) == key(y); }),
               unread.end());
  return unread;
}

}  // namespace

std::optional<std::vector<std::vector<int32_t>>> ActivationLayout::findHandOvers(
    const std::vector<kpx::Bundle>& bundles, const IoRooms& rooms, const DeviceMemories& memories,
    bool onCardExecutor, size_t mostWork, size_t& work) {
  runPlaces_.assign(bundles.size(), {});
  handOvers_.assign(roads_.size(), {});
  shapes_.clear();
  auto traffic = std::make_shared<Traffic>();
  std::vector<std::vector<Run>>& runs = traffic->runs;
  runs.reserve(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    runs.push_back(detail::runsOf(bundles[b], rooms.inputs[b], rooms.outputs[b], memories));
    if (runs.back().size() > detail::kMostRuns) {
      SPDLOG_ERROR("Bundle {} runs at {} places; the hand-overs keep {} apart.", b, runs.back().size(),
                   detail::kMostRuns);
      return std::nullopt;
    }
    RunPlaces& places = runPlaces_[b];
    places.mode = static_cast<uint8_t>(detail::bundleModeOf(bundles[b]));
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

  // What a step of each bundle visits however little it finds: its runs'
  // reads and writes and the placements they do not read. Counted before
  // the step is taken, a long road over a bundle of many of them pays for
  // each.
  std::vector<std::vector<Interval>> unread(bundles.size());
  std::vector<size_t> stepWork(bundles.size(), 1);
  for (size_t b = 0; b < bundles.size(); ++b) {
    unread[b] = unreadPlacements(bundles[b], runs[b], rooms.inputs[b], onCardExecutor);
    stepWork[b] += unread[b].size();
    for (const Run& run : runs[b]) stepWork[b] += run.reads.size() + run.writes.size();
  }

  const std::vector<std::pair<CoreId, uint8_t>> filePlaces = everyPlace();
  std::vector<std::vector<int32_t>> copyWriters(bundles.size());
  // Per bundle, the size of its copyWriters when last made distinct: a
  // long road over a few bundles names the same writers at every step.
  std::vector<size_t> copiesDistinct(bundles.size(), 0);
  WorkBound bound(work, mostWork);
  size_t earlyWork = 0;
  const auto tooMuch = [&](int32_t r) {
    if (!bound.spent()) return false;
    SPDLOG_ERROR("The hand-overs into bundle {} are too entangled to check: finding those of the bundles up to it "
                 "took more than {} steps. The file is refused rather than risk a request reading on the card what "
                 "its own bundles did not write.",
                 r, mostWork);
    return true;
  };
  // What a step finds, kept from one step to the next.
  ReaderView view;
  std::vector<std::vector<std::pair<int32_t, uint64_t>>> writerRuns;
  std::vector<int32_t> writers;  // steps
  std::vector<size_t> cursor;
  std::vector<uint64_t> rows;
  std::vector<LatestWriters::Piece> pieces;
  // The shape found last, and the place lists of its sides: the steps of
  // a long road over one reader hand over in the same shape again.
  const HandOverShape* last = nullptr;
  std::pair<size_t, size_t> lastList;
  for (size_t d = 0; d < roads_.size(); ++d) {
    const std::vector<int32_t>& road = roads_[d];
    RoadHandOvers& into = handOvers_[d];
    into.reserve(road.size(), 0);
    size_t checkAt = 2;
    const size_t roadBegan = work;
    // The road's steps as its early checks read them, made on as they ask.
    std::optional<CheckedRoad> early;
    // Who last wrote each byte on this road, by step.
    LatestWriters latest;
    for (size_t k = 0; k < road.size(); ++k) {
      const int32_t r = road[k];
      const std::vector<Run>& readers = runs[static_cast<size_t>(r)];
      bound.spend(stepWork[static_cast<size_t>(r)]);
      if (tooMuch(r)) return std::nullopt;
      view.cut(latest, readers, bound);
      if (tooMuch(r)) return std::nullopt;

      writerRuns.resize(readers.size());
      writers.clear();
      for (size_t q = 0; q < readers.size(); ++q) {
        if (!view.writerRuns(q, bound, writerRuns[q]) || tooMuch(r)) return std::nullopt;
        const auto mid = static_cast<std::ptrdiff_t>(writers.size());
        for (const auto& entry : writerRuns[q]) writers.push_back(entry.first);
        std::inplace_merge(writers.begin(), writers.begin() + mid, writers.end());
      }
      writers.erase(std::unique(writers.begin(), writers.end()), writers.end());
      bound.spend(writers.size() * readers.size());
      if (tooMuch(r)) return std::nullopt;
      // The writers come ascending, and so do each run's lists.
      cursor.assign(readers.size(), 0);
      std::vector<int32_t>& copies = copyWriters[static_cast<size_t>(r)];
      into.open();
      for (const int32_t w : writers) {
        const auto writer = static_cast<size_t>(road[static_cast<size_t>(w)]);
        rows.assign(runs[writer].size(), 0);
        for (size_t q = 0; q < readers.size(); ++q) {
          const auto& list = writerRuns[q];
          size_t& at = cursor[q];
          while (at < list.size() && list[at].first < w) ++at;
          const uint64_t allowed = at < list.size() && list[at].first == w ? list[at].second : ~uint64_t{0};
          for (size_t p = 0; p < rows.size(); ++p)
            if ((allowed >> p & 1) != 0) rows[p] |= uint64_t{1} << q;
        }
        const size_t list = placeListOf[writer];
        const size_t readerList = placeListOf[static_cast<size_t>(r)];
        if (last == nullptr || lastList != std::pair{list, readerList} || last->rows != rows) {
          last = &shapeOf(list, readerList, rows, runPlaces_[writer].places, runPlaces_[static_cast<size_t>(r)].places);
          lastList = {list, readerList};
        }
        into.add(HandOverPlaces{static_cast<int32_t>(writer), w, last});
        copies.push_back(static_cast<int32_t>(writer));
      }

      for (const Interval& bytes : unread[static_cast<size_t>(r)]) {
        pieces.clear();
        if (!latest.cut(bytes, pieces, bound) && tooMuch(r)) return std::nullopt;
        for (const LatestWriters::Piece& piece : pieces)
          if (piece.writer != LatestWriters::kNobody) copies.push_back(road[static_cast<size_t>(piece.writer)]);
      }
      size_t& distinct = copiesDistinct[static_cast<size_t>(r)];
      if (copies.size() >= 2 * distinct + 64) {
        std::sort(copies.begin(), copies.end());
        copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
        distinct = copies.size();
      }
      latest.paint(readers, static_cast<int32_t>(k));

      // A road whose early steps leave a request no place is refused
      // before the lists of the rest are found: its steps so far are
      // checked each time their count doubles, each check within half the
      // steps this road took so far. These checks only spare the finding
      // of a file that will be refused, and decide nothing else: they take
      // a bound's worth of steps of their own, in all, so that no file
      // loads or is refused for them. Where one cannot decide, the whole
      // file's check will. They share what they read of the road: each
      // makes the steps found since the one before.
      if (k + 1 == checkAt && k + 1 < road.size()) {
        checkAt *= 2;
        const size_t most =
            std::min(std::max<size_t>((work - roadBegan) / 2, 1024), mostWork - std::min(earlyWork, mostWork));
        if (!early) early.emplace(*this, d, filePlaces);
        CheckSpent spent;
        const std::optional<StatusCode> verdict =
            most == 0 ? std::nullopt
                      : checkRoadThrough(d, *early, detail::kMostHandOverStates, most, k + 1, true, spent);
        earlyWork += spent.work;
        if (verdict && *verdict != StatusCode::OK) return std::nullopt;
      }
    }
    // Kept for the model's life: not what growing a long road's list left.
    into.shrinkToFit();
  }
  for (std::vector<int32_t>& copies : copyWriters) {
    std::sort(copies.begin(), copies.end());
    copies.erase(std::unique(copies.begin(), copies.end()), copies.end());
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
  for (const uint64_t row : shape.rows) {
    std::vector<bool>& listed = shape.lists.emplace_back(shape.readers, false);
    for (size_t q = 0; q < listed.size(); ++q) listed[q] = (row >> q & 1) != 0;
  }
  return shape;
}

std::vector<std::pair<CoreId, uint8_t>> ActivationLayout::everyPlace() const {
  std::vector<std::pair<CoreId, uint8_t>> places;
  for (const RunPlaces& runs : runPlaces_)
    for (const CoreId& place : runs.places) places.emplace_back(place, runs.mode);
  return places;
}

std::span<const HandOverPlaces> ActivationLayout::handOversInto(int32_t road, int32_t step) const {
  if (road < 0 || step < 0 || static_cast<size_t>(road) >= roadOf_.size()) return {};
  const size_t own = roadOf_[static_cast<size_t>(road)];
  if (own == kNoRoad || own >= handOvers_.size() || static_cast<size_t>(step) >= handOvers_[own].size()) return {};
  return handOvers_[own][static_cast<size_t>(step)];
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places) const {
  return checkHandOverPlaces(places, detail::kMostHandOverStates, detail::kMostHandOverWork);
}

StatusCode ActivationLayout::checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places,
                                                 size_t mostStates, size_t mostWork) const {
  // The roads share the bounds: a file of many roads pays for each.
  CheckSpent spent;
  for (size_t d = 0; d < handOvers_.size(); ++d) {
    CheckedRoad checked(*this, d, places);
    const StatusCode status =
        *checkRoadThrough(d, checked, mostStates, mostWork, handOvers_[d].size(), false, spent);
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

std::optional<StatusCode> ActivationLayout::checkRoadThrough(size_t d, CheckedRoad& checked, size_t mostStates,
                                                             size_t mostWork, size_t count, bool quietlyUndecided,
                                                             CheckSpent& spent) const {
  const std::vector<int32_t>& road = roads_[d];
  const RoadHandOvers& into = handOvers_[d];
  checked.makeThrough(count);
  count = checked.steps.size();
  if (checked.steps.handOvers() == 0) return StatusCode::OK;
  const auto bundleAt = [&road](size_t step) { return static_cast<size_t>(road[step]); };
  const bool oneMode = checked.oneMode;
  // A request runs the road whole, or on the road of every bundle (one
  // step a bundle of the file) begins anywhere; requests end with the
  // steps checked.
  std::vector<size_t>& lastOf = checked.lastOf;
  if (beginsAnywhere_) std::fill(lastOf.begin(), lastOf.end(), count - 1);
  lastOf.front() = count - 1;
  const size_t workLeft = mostWork - std::min(spent.work, mostWork);
  const detail::HandOverVerdict verdict =
      detail::checkHandOvers(checked.steps, checked.homeMemories, lastOf, oneMode, mostStates, workLeft, spent.states);
  spent.states = verdict.states;
  spent.work += verdict.work;
  if (verdict.undecided && quietlyUndecided) return std::nullopt;
  if (verdict.outOfWork) {
    // The finding of the hand-overs may have spent most of the bound.
    SPDLOG_ERROR("The hand-overs of the file are too entangled to check: finding them and deciding its bundles up "
                 "to bundle {} took more than {} steps in all. The file is refused rather than risk a request "
                 "reading on the card what its own bundles did not write.",
                 bundleAt(*verdict.undecided), detail::kMostHandOverWork);
    return StatusCode::Model_BrokenKPX;
  }
  if (verdict.undecided && verdict.wholeFile) {
    SPDLOG_ERROR("The hand-overs of the file are too entangled to check: deciding its bundles up to bundle {} took "
                 "more than {} steps to walk in all. The file is refused rather than risk a request reading on the "
                 "card what its own bundles did not write.",
                 bundleAt(*verdict.undecided), verdict.bound);
    return StatusCode::Model_BrokenKPX;
  }
  if (verdict.undecided) {
    std::vector<std::string> writers;
    for (const HandOverPlaces& handOver : into[*verdict.undecided])
      writers.push_back(std::to_string(handOver.writer));
    SPDLOG_ERROR("The hand-overs into bundle {} are too entangled to check: the requests that may reach it, and run "
                 "bundle(s) {} whose outputs it reads on the card, take more than {} steps to walk. The file is "
                 "refused rather than risk a request reading on the card what its own bundles did not write.",
                 bundleAt(*verdict.undecided), fmt::join(writers, ", "), mostStates);
    return StatusCode::Model_BrokenKPX;
  }
  if (!verdict.stranded) return StatusCode::OK;
  const detail::Stranded& stranded = *verdict.stranded;

  // Name what the request ran that its stranded step depends on, and why
  // each of its bundle's places is closed to it: the reads are cut again
  // for that step alone.
  const size_t r = bundleAt(stranded.reader);
  const RunPlaces& reader = runPlaces_[r];
  const auto placeOf = [&](size_t step) { return runPlaces_[bundleAt(step)].places[stranded.path[step]]; };
  std::vector<std::string> ran;
  if (oneMode)
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", bundleAt(stranded.first),
                              packedCoreId(placeOf(stranded.first))));
  std::vector<const HandOverPlaces*> ranWriters;
  for (const HandOverPlaces& handOver : into[stranded.reader]) {
    const auto w = static_cast<size_t>(handOver.writerStep);
    if (w < stranded.first) continue;
    ranWriters.push_back(&handOver);
    if (oneMode && w == stranded.first) continue;
    ran.push_back(fmt::format("bundle {} on core 0x{:x}", handOver.writer, packedCoreId(placeOf(w))));
  }
  LatestWriters latest;
  for (size_t k = 0; k < stranded.reader; ++k) latest.paint(traffic_->runs[bundleAt(k)], static_cast<int32_t>(k));
  // Within the bound: the reader's view was cut in full when it was found.
  size_t again = 0;
  WorkBound unbounded(again, static_cast<size_t>(-1));
  const ReaderView view(latest, traffic_->runs[r], unbounded);
  const std::vector<MemoryKey>& home = runPlaces_[bundleAt(stranded.first)].memories[stranded.path[stranded.first]];
  const detail::PlaceMask& open = checked.steps.places(stranded.reader).open;
  bool anyNearHome = false;
  for (size_t q = 0; q < reader.places.size(); ++q)
    anyNearHome = anyNearHome || (open[q] && detail::shareMemory(reader.memories[q], home));
  std::vector<std::string> closed;
  for (size_t q = 0; q < reader.places.size(); ++q) {
    if (!open[q]) continue;
    const CoreId place = reader.places[q];
    if (oneMode && anyNearHome && !detail::shareMemory(reader.memories[q], home)) {
      closed.push_back(fmt::format("core 0x{:x} shares no memory with core 0x{:x}, where the request began",
                                   packedCoreId(place), packedCoreId(placeOf(stranded.first))));
      continue;
    }
    // A placement that lacks a writer's part names that writer, before any
    // older step whose bytes lie there.
    std::optional<std::pair<const HandOverPlaces*, MissedRead>> reason;
    for (const bool heldOnly : {true, false}) {
      for (const HandOverPlaces* handOver : ranWriters) {
        const size_t run = stranded.path[static_cast<size_t>(handOver->writerStep)];
        if (run < handOver->shape->rows.size() && (handOver->shape->rows[run] >> q & 1) != 0) continue;
        if (const std::optional<MissedRead> missed = detail::missedRead(view, q, handOver->writerStep, run, heldOnly)) {
          reason.emplace(handOver, *missed);
          break;
        }
      }
      if (reason) break;
    }
    if (!reason) continue;
    const auto& [writer, missed] = *reason;
    closed.push_back(fmt::format(
        "on core 0x{:x} it reads input {} from the card at 0x{:x} on core 0x{:x}, which bundle {} does not write in "
        "its run on core 0x{:x}",
        packedCoreId(place), missed.input, missed.address, packedCoreId(missed.core), writer->writer,
        packedCoreId(placeOf(static_cast<size_t>(writer->writerStep)))));
  }
  SPDLOG_ERROR("A request that runs {} leaves bundle {} no core to run on: {}. It would read on the card what its "
               "own bundles did not write.",
               fmt::join(ran, ", "), r, fmt::join(closed, "; "));
  return StatusCode::Model_BrokenKPX;
}

}  // namespace quenlark
