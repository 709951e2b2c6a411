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
// request of its roads (a layer graph's, from its first NPU layer's
// bundle) could reach a bundle that no place serves.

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

namespace {

using detail::Interval;
using detail::LatestWriters;
using detail::MemoryKey;
using detail::MissedRead;
using detail::Read;
using detail::ReaderView;
using detail::Run;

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

  const std::vector<std::pair<CoreId, uint8_t>> filePlaces = everyPlace();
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
        const Interval bytes = detail::bytesOf(target, rooms.inputs[r][i]);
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
          filePlaces, detail::kMostHandOverStates, std::max<size_t>(work / 2, 1024), r + 1, true);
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

std::vector<std::pair<CoreId, uint8_t>> ActivationLayout::everyPlace() const {
  std::vector<std::pair<CoreId, uint8_t>> places;
  for (const RunPlaces& runs : runPlaces_)
    for (const CoreId& place : runs.places) places.emplace_back(place, runs.mode);
  return places;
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
    // older bundle whose bytes lie there.
    std::optional<std::pair<size_t, MissedRead>> reason;
    for (const bool heldOnly : {true, false}) {
      for (const HandOverPlaces* handOver : ranWriters) {
        const auto w = static_cast<size_t>(handOver->writer);
        const size_t run = stranded.path[w];
        if (run < handOver->shape->rows.size() && (handOver->shape->rows[run] >> q & 1) != 0) continue;
        if (const std::optional<MissedRead> missed = detail::missedRead(view, q, handOver->writer, run, heldOnly)) {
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
