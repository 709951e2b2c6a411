#pragma once

// Whether every request of a model finds a place for each of its bundles,
// where bundles read on the card what earlier ones of the request left
// there: the question ActivationLayout::checkHandOverPlaces answers, apart
// from cores and memories, for one road at a time. Its "bundles" are the
// steps of that road, in the road's order: a bundle the road runs twice is
// two of them.
//
// A request begins at one of the bundles where requests begin, and runs
// the bundles from there, in index order, through the last of those
// requests. Its first bundle runs at any place it has; that place's
// memories are the request's home. Each later bundle runs at a place of
// its own that every hand-over into it allows for the place its writer
// ran at (where the writer ran in the request), and near home: at a place
// whose memories meet the home's where it has one. With `homeFirst` (a
// file of one core mode, whose requests hold their slot in the home's
// memory alone) home narrows the bundle's places before the hand-overs do,
// and a request may be left without a place by the two together;
// otherwise home only chooses among the places the hand-overs leave. A
// bundle with no place at all ends the requests that reach it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/back_to_back_lists.h"

namespace quenlark::detail {

// A set of one bundle's places: place q as element q.
using PlaceMask = std::vector<bool>;

// A hand-over into a bundle: the writer, and per place of the writer the
// places of the reader whose runs read what that run wrote. Hand-overs of
// one shape share their lists.
using HandOverFrom = std::pair<size_t, const std::vector<PlaceMask>*>;

// A bundle's places as the check reads them, shared by the bundles of the
// same places (the steps of a road that run one bundle of the model):
// which exist, and per place its home (the index of its memories in the
// check's list).
struct CheckedPlaces {
  PlaceMask open;
  std::vector<size_t> homes;
};

// The bundles as the check reads them, flat: each names places kept once
// for all the bundles that share them, and their hand-overs lie back to
// back. A road that runs one of a few bundles hundreds of thousands of
// times so takes a few words a step, not lists of its own for each.
class CheckedSteps {
 public:
  // Keeps places for the bundles to come; their index.
  size_t addPlaces(CheckedPlaces places);
  // A bundle of the places kept at that index, after the others.
  void addStep(size_t places);
  // A hand-over into the bundle added last; each bundle's by writer
  // ascending.
  void addFrom(size_t writer, const std::vector<PlaceMask>* lists);
  // Room for this many bundles and hand-overs in all.
  void reserve(size_t bundles, size_t handOvers);

  size_t size() const { return placesOf_.size(); }
  size_t handOvers() const { return from_.entries(); }
  size_t placesCount() const { return places_.size(); }
  size_t placesIndex(size_t step) const { return placesOf_[step]; }
  const CheckedPlaces& places(size_t step) const { return places_[placesOf_[step]]; }
  const CheckedPlaces& placesAt(size_t index) const { return places_[index]; }
  std::span<const HandOverFrom> from(size_t step) const { return from_[step]; }

 private:
  std::vector<CheckedPlaces> places_;
  // Per bundle: its places' index, and its hand-overs. The finding's
  // bound keeps both far below 2^32.
  std::vector<uint32_t> placesOf_;
  BackToBackLists<HandOverFrom> from_;
};

// One bundle with places of its own: a table of them is the check's
// question in a form small tables are written in.
struct CheckedBundle {
  // The places that exist.
  PlaceMask open;
  // Per place, its home: the index of its memories in the check's list.
  std::vector<size_t> homes;
  // The hand-overs into it, by writer ascending.
  std::vector<HandOverFrom> from;
};

// In a list of where requests begin: no request begins at the bundle.
inline constexpr size_t kNoRequest = static_cast<size_t>(-1);

// A request that leaves a bundle no place: its first bundle, the bundle,
// and per bundle the place it ran at (for the first bundle and every
// bundle the stranded one reads from; the rest mean nothing).
struct Stranded {
  size_t first = 0;
  size_t reader = 0;
  std::vector<size_t> path;
};

struct HandOverVerdict {
  std::optional<Stranded> stranded;
  // A bundle the check could not decide for within its bound.
  std::optional<size_t> undecided;
  // Whether what ran out there was the file's bound, not the bundle's,
  // and that bound.
  bool wholeFile = false;
  size_t bound = 0;
  // Whether that was the bound on the steps.
  bool outOfWork = false;
  // The states the check walked, against which the bounds count (from
  // the states it was given as walked before), and the steps it took.
  size_t states = 0;
  size_t work = 0;
};

// The states the check may walk for one reader: judging it, and walking
// the requests that reach it on from where the walk stood after the
// readers before it; where that walk runs past the bound (readers whose
// bundles cross can cost a walk more than each of them alone), the
// reader's own requests are searched alone, within a bound of this size
// again, and so are those of every reader after it. A reader that takes
// more is refused as too entangled. A file whose readers' hand-overs reach
// back a fixed distance over a few places each takes a few dozen states
// per reader wherever the reader lies (a Multi bundle first, then Single
// bundles on four cores, each reading the bundles 1 and 8 before it: 58
// per bundle); the bound refuses a reader whose requests may place the
// bundles it depends on in hundreds of thousands of ways that leave it
// different places.
inline constexpr size_t kMostHandOverStates = size_t{1} << 18;
// The states the whole check may walk: this many readers' bounds, counted
// over every reader and over naming a stranded request. A file that takes
// more is refused as too entangled, at the reader where the count passed
// the bound: tens of thousands of bundles that take dozens of states each
// fit, a few readers that take most of their own bound do not.
inline constexpr size_t kReaderBoundsPerFile = 4;
// The steps a model's creation may take to find its hand-overs and check
// them: each piece of a read cut by its writers, each hand-over of a
// writer into a reader, and each step of the check over a state (a
// writer's place tried against it, a binding carried on). The states
// bound what the check remembers; this bounds what it does, and what the
// lists of a file of many readers of many writers take, in time and in
// memory, whatever the states. A file whose layers each read a few
// earlier outputs takes a few dozen steps per layer and place.
inline constexpr size_t kMostHandOverWork = size_t{1} << 23;

// homeMemories: per home, the memories it names, ascending. lastOf: per
// bundle, the last bundle the requests that begin there run, or
// kNoRequest. statesBefore: the states the checks of the same file walked
// before this one, which the file's bound counts too. The first request
// found that leaves a bundle no place, by the bundle's index; or the first
// bundle that could not be decided within mostStates, or at which the whole
// check passed kReaderBoundsPerFile times mostStates or took more than
// mostWork steps (wholeFile); or neither. Each reader is first judged by
// the places each earlier bundle may take in a request of each home,
// which holds every request that can happen and perhaps some that cannot;
// only a reader that may be stranded so is decided request by request, by
// one walk forward over the file that the readers decided so share: it
// places the readers and the bundles they depend on, and merges the
// requests that reach a bundle with the same home and the same places left
// to the bundles after it. Where that walk grows wide, the reader's
// requests are first tried path by path within a few thousand states,
// which shows one that strands it at once where most do. A file with a
// bundle of more places than a word holds (no model's: a bundle runs at
// most kMostRuns places) has every reader decided request by request.
//
// Beyond what it counts, the check keeps a few words for each bundle up to
// the last reader it reaches, and what it learns of places once for all
// the bundles of those places; once it walks, the binding hand-overs out
// of every bundle, once it searches, a place per bundle. So a check that
// stops at its bound has cost about what it looked at, not what the file
// would ask of it in full.
HandOverVerdict checkHandOvers(const CheckedSteps& bundles, const std::vector<std::vector<uint64_t>>& homeMemories,
                               const std::vector<size_t>& lastOf, bool homeFirst,
                               size_t mostStates = kMostHandOverStates, size_t mostWork = kMostHandOverWork,
                               size_t statesBefore = 0);
// The same of a table of bundles, each with places of its own.
HandOverVerdict checkHandOvers(const std::vector<CheckedBundle>& bundles,
                               const std::vector<std::vector<uint64_t>>& homeMemories,
                               const std::vector<size_t>& lastOf, bool homeFirst,
                               size_t mostStates = kMostHandOverStates, size_t mostWork = kMostHandOverWork,
                               size_t statesBefore = 0);

}  // namespace quenlark::detail
