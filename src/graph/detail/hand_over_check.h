#pragma once

// Whether every request of a model finds a place for each of its bundles,
// where bundles read on the card what earlier ones of the request left
// there: the question ActivationLayout::checkHandOverPlaces answers, apart
// from cores and memories.
//
// A request runs its bundles in index order, from any one to any later one.
// Its first bundle runs at any place it has; that place's memories are the
// request's home. Each later bundle runs at a place of its own that every
// hand-over into it allows for the place its writer ran at (where the
// writer ran in the request), and near home: at a place whose memories
// meet the home's where it has one. With `homeFirst` (a file of one core
// mode, whose requests hold their slot in the home's memory alone) home
// narrows the bundle's places before the hand-overs do, and a request may
// be left without a place by the two together; otherwise home only chooses
// among the places the hand-overs leave. A bundle with no place at all ends
// the requests that reach it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quenlark::detail {

// A set of one bundle's places: place q as element q.
using PlaceMask = std::vector<bool>;

struct CheckedBundle {
  // The places that exist.
  PlaceMask open;
  // Per place, its home: the index of its memories in the check's list.
  std::vector<size_t> homes;
  // The hand-overs into it, by writer ascending: the writer, and per place
  // of the writer the places of this bundle whose runs read what that run
  // wrote.
  std::vector<std::pair<size_t, std::vector<PlaceMask>>> from;
};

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
  // A bundle the check could not decide for within its bound, and the
  // bound.
  std::optional<size_t> undecided;
  // The states the check walked, against which the bound counts.
  size_t states = 0;
};

// The states a check walks at most: enough for any file a compiler lays
// out, by orders of magnitude, and a few megabytes and a fraction of a
// second of work.
inline constexpr size_t kMostHandOverStates = size_t{1} << 18;

// homeMemories: per home, the memories it names, ascending. The first
// request found that leaves a bundle no place, by the bundle's index; or
// the first bundle that could not be decided within mostStates; or
// neither. The work grows with the bundles, the hand-overs and the sets of
// places a request's writers may leave each reader, and stops at
// mostStates: each reader is first judged by the places each earlier
// bundle may take in a request of each home, which holds every request
// that can happen and perhaps some that cannot; only a reader that may be
// stranded so is searched request by request, over the bundles it depends
// on alone.
HandOverVerdict checkHandOvers(const std::vector<CheckedBundle>& bundles,
                               const std::vector<std::vector<uint64_t>>& homeMemories, bool homeFirst,
                               size_t mostStates = kMostHandOverStates);

}  // namespace quenlark::detail
