#include "graph/detail/hand_over_check.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory_resource>
#include <set>
#include <tuple>

namespace quenlark::detail {

namespace {

bool anyOf(const PlaceMask& mask) { return std::find(mask.begin(), mask.end(), true) != mask.end(); }

PlaceMask both(const PlaceMask& a, const PlaceMask& b) {
  PlaceMask out(a.size(), false);
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) out[k] = a[k] && b[k];
  return out;
}

// The same for the walk's sets, place q as bit q.
bool anyOf(uint64_t bits) { return bits != 0; }
uint64_t both(uint64_t a, uint64_t b) { return a & b; }

// Of the places a bundle's hand-overs leave it (`left`), those that share
// memory with its request's home (`near`): under homeFirst whenever the
// bundle has any place near the home, even where the hand-overs leave it
// none of those; otherwise only where some left place is near, and all of
// `left` where none is.
template <typename Mask>
Mask keptNearHome(bool homeFirst, const Mask& left, const Mask& near) {
  if (homeFirst) return anyOf(near) ? both(left, near) : left;
  Mask close = both(left, near);
  return anyOf(close) ? close : left;
}

class Check {
 public:
  Check(const CheckedSteps& bundles, const std::vector<std::vector<uint64_t>>& homeMemories,
        const std::vector<size_t>& lastOf, bool homeFirst, size_t mostStates, size_t mostWork, size_t statesBefore)
      : bundles_(bundles),
        homeMemories_(homeMemories),
        lastOf_(lastOf),
        homeFirst_(homeFirst),
        mostStates_(mostStates),
        mostWork_(mostWork),
        mostInAll_(mostStates > std::numeric_limits<size_t>::max() / kReaderBoundsPerFile
                       ? std::numeric_limits<size_t>::max()
                       : mostStates * kReaderBoundsPerFile),
        states_(statesBefore) {
    // What the bundles of the same places have in common is found once for
    // all of them; the rest as the check reaches each bundle
    // (prepareThrough).
    for (size_t p = 0; p < bundles_.placesCount(); ++p) {
      const PlaceMask& open = bundles_.placesAt(p).open;
      wordSized_ = wordSized_ && open.size() <= kWordPlaces;
      openBits_.push_back(bitsOf(open));
      anyOpen_.push_back(anyOf(open));
    }
    walking_ = wordSized_;
    bundlesOfHome_.resize(homeMemories_.size());
    // Reserved, not written: a check that stops early touches the pages of
    // the bundles it reached alone.
    firstFrom_.reserve(bundles_.size());
    choiceEnd_.reserve(bundles_.size());
  }

  HandOverVerdict run() {
    HandOverVerdict verdict;
    for (size_t r = 0; r < bundles_.size() && !verdict.stranded && !verdict.undecided; ++r) {
      if (bundles_.from(r).empty()) continue;
      prepareThrough(r);
      readerFrom_ = states_;
      Outcome outcome = judge(r);
      // It may be stranded by places its writers cannot take together:
      // the requests that reach it decide.
      if (outcome == Outcome::Stranded) outcome = decide(r);
      if (outcome == Outcome::Undecided) verdict.undecided = r;
      if (outcome == Outcome::Stranded) verdict.stranded = stranded_;
    }
    verdict.states = states_;
    verdict.work = work_;
    const bool outOfWork = work_ > mostWork_;
    verdict.wholeFile = verdict.undecided && (outOfWork || states_ > mostInAll_);
    verdict.outOfWork = verdict.undecided && outOfWork;
    if (verdict.undecided) verdict.bound = outOfWork ? mostWork_ : verdict.wholeFile ? mostInAll_ : mostStates_;
    return verdict;
  }

 private:
  enum class Outcome { Served, Stranded, Undecided };
  // The check's sets of places, place q as bit q: a file with a bundle of
  // more places than a word holds is searched request by request alone.
  using Places = uint64_t;
  static constexpr size_t kWordPlaces = 64;
  // A home and what the hand-overs into a reader leave it. Judging a
  // reader makes and drops a few; they come from a pool of the check's.
  using State = std::pair<size_t, Places>;
  using States = std::pmr::set<State>;
  // A request on its way through the file: its home and the last bundle it
  // runs, and per later bundle that the bundles it ran bind, ascending,
  // the places they leave it.
  using Origin = std::pair<size_t, size_t>;
  using Pending = std::vector<std::pair<size_t, Places>>;
  using Walker = std::pair<Origin, Pending>;

  static Places bitsOf(const PlaceMask& mask) {
    Places bits = 0;
    for (size_t k = 0; k < mask.size() && k < kWordPlaces; ++k)
      if (mask[k]) bits |= Places{1} << k;
    return bits;
  }

  // Counts one more state; false once the reader's bound or the file's is
  // spent, or the steps, or a probe's.
  bool spend() {
    ++states_;
    return (naming_ || states_ - readerFrom_ <= mostStates_) && states_ <= mostInAll_ && step() &&
           states_ <= probeUntil_;
  }

  // Where the walkers grow past kProbeWalkers, one path of the reader's
  // requests after another, within kProbeStates: a file whose requests
  // place many bundles apart and strand the reader in most of those ways
  // shows one at once, where the walk would meet every way first. Its
  // states count as the walk's; where it finds none, the walk goes on.
  // Stranded (stranded_ names the request) or Served (none found).
  Outcome probe(size_t r) {
    probeUntil_ = states_ + kProbeStates;
    const Outcome found = search(r);
    probeUntil_ = static_cast<size_t>(-1);
    probed_ = found == Outcome::Stranded;
    return probed_ ? Outcome::Stranded : Outcome::Served;
  }

  // Counts steps; false once more than mostWork are taken.
  bool step(size_t steps = 1) {
    work_ += steps;
    return work_ <= mostWork_;
  }

  // Whether requests begin at the bundle, and whether they reach `reader`.
  bool begins(size_t b) const { return b < lastOf_.size() && lastOf_[b] != kNoRequest; }
  bool reaches(size_t b, size_t reader) const { return begins(b) && lastOf_[b] >= reader; }

  const PlaceMask& openOf(size_t b) const { return bundles_.places(b).open; }
  const std::vector<size_t>& homesOf(size_t b) const { return bundles_.places(b).homes; }
  Places openBitsOf(size_t b) const { return openBits_[bundles_.placesIndex(b)]; }

  // What the check keeps per bundle, for the bundles up to b: a check that
  // stops early has made it for the bundles it reached alone.
  void prepareThrough(size_t b) {
    for (size_t x = firstFrom_.size(); x <= b; ++x) {
      firstFrom_.push_back(x == 0 ? 0 : !anyOpen_[bundles_.placesIndex(x - 1)] ? x : firstFrom_.back());
      choiceEnd_.push_back(choiceList_.size());
      if (!begins(x)) continue;
      beginning_.push_back(x);
      const PlaceMask& open = openOf(x);
      const std::vector<size_t>& homes = homesOf(x);
      for (size_t q = 0; q < open.size() && q < homes.size(); ++q) {
        std::vector<size_t>& list = bundlesOfHome_[homes[q]];
        if (open[q] && (list.empty() || list.back() != x)) list.push_back(x);
      }
    }
  }

  // Per bundle, the binding hand-overs out of it, by reader ascending: the
  // reader and its lists. A walk carries them on to readers past the one
  // it decides, so they are made once, for every bundle, when the first
  // walk begins.
  std::span<const std::pair<size_t, const std::vector<Places>*>> outsOf(size_t b) {
    if (outs_.size() == 0) {
      std::vector<std::tuple<size_t, size_t, const std::vector<Places>*>> binding;
      for (size_t x = 0; x < bundles_.size(); ++x)
        for (const auto& [w, lists] : bundles_.from(x))
          if (w < x && binds(w, *lists, x)) binding.emplace_back(w, x, &bitsOfLists(*lists).open);
      std::stable_sort(binding.begin(), binding.end(),
                       [](const auto& a, const auto& c) { return std::get<0>(a) < std::get<0>(c); });
      outs_.reserve(bundles_.size(), binding.size());
      auto next = binding.begin();
      for (size_t w = 0; w < bundles_.size(); ++w) {
        outs_.open();
        for (; next != binding.end() && std::get<0>(*next) == w; ++next)
          outs_.add(std::get<1>(*next), std::get<2>(*next));
      }
    }
    return outs_[b];
  }

  // A list's places as bits: for the walk, a place past the end of a list
  // is not closed by it; judging a reader, it is.
  struct ListBits {
    std::vector<Places> open;
    std::vector<Places> exact;
  };
  const ListBits& bitsOfLists(const std::vector<PlaceMask>& lists) {
    const auto [it, fresh] = bitsOfLists_.try_emplace(&lists);
    if (fresh)
      for (const PlaceMask& listed : lists) {
        it->second.open.push_back(bitsOf(listed) | ~bitsOf(PlaceMask(listed.size(), true)));
        it->second.exact.push_back(bitsOf(listed));
      }
    return it->second;
  }

  bool meets(size_t a, size_t b) {
    const auto key = std::minmax(a, b);
    const auto known = meetings_.find(key);
    if (known != meetings_.end()) return known->second;
    const std::vector<uint64_t>& x = homeMemories_[a];
    const std::vector<uint64_t>& y = homeMemories_[b];
    bool meet = false;
    for (size_t i = 0, j = 0; i < x.size() && j < y.size() && !meet;) {
      if (x[i] == y[j]) meet = true;
      else if (x[i] < y[j]) ++i;
      else ++j;
    }
    return meetings_.emplace(key, meet).first->second;
  }

  // The places of the bundle that exist and share memory with the home,
  // as a list and as bits: the same for every bundle of the same places.
  struct Near {
    PlaceMask mask;
    Places bits = 0;
  };
  const Near& nearHome(size_t b, size_t home) {
    const size_t places = bundles_.placesIndex(b);
    const auto known = near_.find({places, home});
    if (known != near_.end()) return known->second;
    const PlaceMask& open = openOf(b);
    const std::vector<size_t>& homes = homesOf(b);
    Near near{PlaceMask(open.size(), false)};
    for (size_t q = 0; q < open.size() && q < homes.size(); ++q) near.mask[q] = open[q] && meets(homes[q], home);
    near.bits = bitsOf(near.mask);
    return near_.emplace(std::make_pair(places, home), std::move(near)).first->second;
  }

  // Where a bundle that is not the first of its request runs, given its
  // request's home and the places its hand-overs leave it.
  PlaceMask allowed(size_t b, size_t home, const PlaceMask& left) {
    return keptNearHome(homeFirst_, left, nearHome(b, home).mask);
  }
  Places allowedBits(size_t b, size_t home, Places left) {
    return keptNearHome(homeFirst_, left, nearHome(b, home).bits);
  }

  // Every place the bundle may take in a request of the home that it does
  // not begin; none where no such request reaches it.
  Places choices(size_t b, size_t home) {
    if (bundles_.from(b).empty()) return allowedBits(b, home, openBitsOf(b));
    const auto first = choiceList_.begin() + static_cast<std::ptrdiff_t>(b == 0 ? 0 : choiceEnd_[b - 1]);
    const auto last = choiceList_.begin() + static_cast<std::ptrdiff_t>(choiceEnd_[b]);
    const auto found = std::lower_bound(first, last, home, [](const auto& entry, size_t h) { return entry.first < h; });
    return found != last && found->first == home ? found->second : 0;
  }

  // The homes of the requests that begin at a bundle in [from, to) and
  // reach `reader`. Each bundle passed is a step: a file of many roads
  // that end early pays for them.
  const std::vector<size_t>& homesBetween(size_t from, size_t to, size_t reader) {
    std::vector<size_t>& homes = homesScratch_;
    homes.clear();
    for (size_t home = 0; home < bundlesOfHome_.size(); ++home) {
      const std::vector<size_t>& list = bundlesOfHome_[home];
      for (auto at = std::lower_bound(list.begin(), list.end(), from); at != list.end() && *at < to; ++at) {
        ++work_;
        if (lastOf_[*at] >= reader) {
          homes.push_back(home);
          break;
        }
      }
    }
    return homes;
  }

  // The homes and last bundles of the requests that begin at a bundle in
  // [from, to), a step each.
  std::set<Origin> originsBetween(size_t from, size_t to) {
    std::set<Origin> origins;
    for (size_t home = 0; home < bundlesOfHome_.size(); ++home) {
      const std::vector<size_t>& list = bundlesOfHome_[home];
      for (auto at = std::lower_bound(list.begin(), list.end(), from); at != list.end() && *at < to; ++at) {
        ++work_;
        origins.emplace(home, lastOf_[*at]);
      }
    }
    return origins;
  }

  // Whether some run of the writer keeps the reader from one of its places.
  bool binds(size_t w, const std::vector<PlaceMask>& lists, size_t reader) {
    if (wordSized_) {
      const std::vector<Places>& bits = bitsOfLists(lists).open;
      for (size_t q = 0; q < bits.size(); ++q)
        if ((openBitsOf(w) >> q & 1) != 0 && (openBitsOf(reader) & ~bits[q]) != 0) return true;
      return false;
    }
    const PlaceMask& open = openOf(reader);
    const PlaceMask& runs = openOf(w);
    for (size_t q = 0; q < runs.size() && q < lists.size(); ++q) {
      if (!runs[q]) continue;
      for (size_t k = 0; k < open.size(); ++k)
        if (open[k] && (k >= lists[q].size() || !lists[q][k])) return true;
    }
    return false;
  }

  // The reader judged by what each of its writers may leave it alone, as
  // if the writers chose their places apart: Stranded where that leaves
  // it none. Records the places it may take, per home.
  Outcome judge(size_t r) {
    if (!wordSized_) return Outcome::Stranded;
    const Places open = openBitsOf(r);
    if (open == 0) return Outcome::Served;
    States states(&pool_);
    size_t cursor = firstFrom_[r];
    const auto keep = [this](States& into, size_t home, Places left) {
      return step() && (!into.emplace(home, left).second || spend());
    };
    // Requests that begin before the next writer, which it leaves alone.
    const auto begin = [&](size_t to) {
      for (const size_t home : homesBetween(cursor, to, r))
        if (!keep(states, home, open)) return false;
      return step(0);
    };
    for (const auto& [w, from] : bundles_.from(r)) {
      if (w < firstFrom_[r] || w >= r) continue;
      const std::vector<Places>& lists = bitsOfLists(*from).exact;
      if (!begin(w)) return Outcome::Undecided;
      States next(&pool_);
      for (const auto& [home, left] : states) {
        const Places at = choices(w, home);
        for (size_t q = 0; q < kWordPlaces && q < lists.size(); ++q)
          if ((at >> q & 1) != 0 && !keep(next, home, left & lists[q])) return Outcome::Undecided;
      }
      const PlaceMask& writer = openOf(w);
      const std::vector<size_t>& homes = homesOf(w);
      if (reaches(w, r))
        for (size_t q = 0; q < writer.size() && q < lists.size(); ++q)
          if (writer[q] && !keep(next, homes[q], open & lists[q])) return Outcome::Undecided;
      states.swap(next);
      cursor = w + 1;
    }
    if (!begin(r)) return Outcome::Undecided;
    bool strandable = false;
    // The states come by home: each home's places join in one entry.
    const size_t first = choiceList_.size();
    for (const auto& [home, left] : states) {
      const Places places = allowedBits(r, home, left);
      if (places == 0) {
        strandable = true;
        continue;
      }
      if (choiceList_.size() > first && choiceList_.back().first == home) choiceList_.back().second |= places;
      else choiceList_.emplace_back(home, places);
    }
    choiceEnd_[r] = choiceList_.size();
    return strandable ? Outcome::Stranded : Outcome::Served;
  }

  // A reader that phase 1 may strand, decided by the walk. Where the walk
  // finds a request that strands a bundle (the reader: one before it would
  // have been found with its own reader), that bundle's own requests name
  // one, within what is left of the file's bound. Where the walk costs
  // more than the reader's bound (a walk over readers whose ancestors
  // cross can take more than each of them alone), they decide, within a
  // bound of their own, and so for every reader after it.
  Outcome decide(size_t r) {
    if (walking_) {
      const Outcome walked = walkTo(r);
      if (walked == Outcome::Served || states_ > mostInAll_ || work_ > mostWork_ || probed_) return walked;
      if (walked == Outcome::Stranded) {
        naming_ = true;
        return search(strandedAt_);
      }
      walking_ = false;
      readerFrom_ = states_;
    }
    return search(r);
  }

  // What bundle b's run at place q leaves the later bundles it binds, up
  // to the last bundle its request runs.
  bool bindLater(size_t b, size_t q, size_t last, Pending& pending) {
    const auto outs = outsOf(b);
    if (!step(outs.size())) return false;
    for (const auto& [x, from] : outs) {
      if (x > last) break;
      const std::vector<Places>& lists = *from;
      if (q >= lists.size()) continue;
      const auto at = std::lower_bound(pending.begin(), pending.end(), x,
                                       [](const auto& entry, size_t bundle) { return entry.first < bundle; });
      const bool known = at != pending.end() && at->first == x;
      const Places left = (known ? at->second : openBitsOf(x)) & lists[q];
      if (known) at->second = left;
      else if (left != openBitsOf(x)) pending.insert(at, {x, left});
    }
    return true;
  }

  // Walks every request that reaches reader r, over r and the bundles it
  // depends on: once over the file for all the readers whose bundles are
  // bound together, each bundle passed once for all the readers after it.
  // The requests that begin at a bundle join the walkers there, and a
  // walker is a request's home and the places its bundles leave the later
  // ones, so the requests that began anywhere before and placed the same
  // bundles alike walk on as one: a reader whose writers lie a fixed
  // distance back costs the same wherever it lies in the file. Readers
  // that depend on no bundle in common are walked apart, so that the
  // places of one's bundles do not multiply those of the other's. Every
  // binding hand-over out of a walked bundle is kept, so that a later
  // reader whose bundles were all walked goes on from where its walk is;
  // one that depends on a bundle passed unwalked, or on the bundles of two
  // walks, walks its stretch of the file again.
  Outcome walkTo(size_t r) {
    constexpr size_t kJoining = std::numeric_limits<size_t>::max() - 1;
    if (walkOf_.empty()) walkOf_.assign(bundles_.size(), kUnwalked);
    size_t probing = kUnwalked;
    const size_t from = firstFrom_[r];
    std::vector<size_t> joining{r};
    std::set<size_t> met;
    walkOf_[r] = kJoining;
    for (size_t k = 0; k < joining.size(); ++k) {
      const size_t b = joining[k];
      // A walked bundle's ancestors were walked with it.
      for (const auto& [w, lists] : bundles_.from(b)) {
        if (w < from || w >= b || walkOf_[w] == kJoining || !binds(w, *lists, b)) continue;
        if (walkOf_[w] != kUnwalked) {
          met.insert(walkOf_[w]);
          continue;
        }
        walkOf_[w] = kJoining;
        joining.push_back(w);
      }
    }
    size_t id = met.empty() ? walks_.size() : *met.begin();
    if (met.empty()) walks_.push_back({from, {}, {}});
    Walk& walk = walks_[id];
    bool again = met.size() > 1;
    for (const size_t other : met) {
      if (other == id) continue;
      for (const size_t b : walks_[other].members) walkOf_[b] = id;
      walk.members.insert(walks_[other].members.begin(), walks_[other].members.end());
      walks_[other] = Walk{};
    }
    for (const size_t b : joining) {
      walkOf_[b] = id;
      walk.members.insert(b);
      again = again || b < walk.at;
    }
    if (again) {
      walk.at = from;
      walk.walkers.clear();
    }
    // A walk begins past the last bundle before its first reader with no
    // place, and passes none: every bundle it places or binds has a place,
    // and a later reader past such a bundle depends on none before it.
    for (; walk.at <= r; ++walk.at) {
      // The bundles before the next one the walk places or binds only let
      // requests begin.
      size_t b = *walk.members.lower_bound(walk.at);
      for (const auto& [origin, pending] : walk.walkers)
        if (!pending.empty()) b = std::min(b, pending.front().first);
      for (const Origin& origin : originsBetween(walk.at, b))
        if (walk.walkers.emplace(origin, Pending{}).second && !spend()) return Outcome::Undecided;
      if (!step(0)) return Outcome::Undecided;
      walk.at = b;
      const PlaceMask& open = openOf(b);
      const std::vector<size_t>& homes = homesOf(b);
      const bool placed = walkOf_[b] == id;
      std::set<Walker> next;
      const auto keep = [&](const Origin& origin, Pending pending) {
        return !next.emplace(origin, std::move(pending)).second || spend();
      };
      for (const auto& [origin, pending] : walk.walkers) {
        // Its request ended before b.
        if (origin.second < b) continue;
        // The places left to b, and what is left to the bundles after it.
        const bool bound = !pending.empty() && pending.front().first == b;
        const Places left = bound ? pending.front().second : openBitsOf(b);
        if (!step(pending.size())) return Outcome::Undecided;
        Pending rest(pending.begin() + (bound ? 1 : 0), pending.end());
        if (!placed) {
          if (!keep(origin, std::move(rest))) return Outcome::Undecided;
          continue;
        }
        const Places places = allowedBits(b, origin.first, left);
        if (places == 0) {
          strandedAt_ = b;
          return Outcome::Stranded;
        }
        for (size_t q = 0; q < kWordPlaces; ++q) {
          if ((places >> q & 1) == 0) continue;
          Pending after = rest;
          if (!step(rest.size()) || !bindLater(b, q, origin.second, after) || !keep(origin, std::move(after)))
            return Outcome::Undecided;
        }
      }
      // The requests that begin here, at any place the bundle has.
      for (size_t q = 0; begins(b) && q < open.size() && q < homes.size(); ++q) {
        if (!open[q]) continue;
        Pending after;
        if (placed && !bindLater(b, q, lastOf_[b], after)) return Outcome::Undecided;
        if (!keep({homes[q], lastOf_[b]}, std::move(after))) return Outcome::Undecided;
      }
      walk.walkers.swap(next);
      if (walk.walkers.size() > kProbeWalkers && probing != r) {
        probing = r;
        if (probe(r) == Outcome::Stranded) return Outcome::Stranded;
        if (states_ > mostInAll_ || work_ > mostWork_ || states_ - readerFrom_ > mostStates_) return Outcome::Undecided;
      }
    }
    return Outcome::Served;
  }

  // Every request that reaches the reader, over the bundles it depends on
  // (its writers, theirs, and so on): what the others do changes neither
  // their places nor the home. A state is the next of those bundles, the
  // home and the places left to each of them from there on; one walked
  // once is not walked again.
  Outcome search(size_t r) {
    const size_t from = firstFrom_[r];
    // The bundles it depends on that a request reaching it may run: a
    // writer whose every run lets the reader read at each of its places
    // decides nothing.
    std::set<size_t> found;
    std::vector<size_t> todo{r};
    while (!todo.empty()) {
      const size_t b = todo.back();
      todo.pop_back();
      for (const auto& [w, lists] : bundles_.from(b))
        if (w >= from && w < b && binds(w, *lists, b) && found.insert(w).second) todo.push_back(w);
    }
    std::vector<size_t> chain(found.begin(), found.end());
    chain.push_back(r);
    // Per bundle of the chain, where its places start in a state's list,
    // and the hand-overs from it into later ones.
    std::vector<size_t> offset;
    PlaceMask initial;
    for (const size_t b : chain) {
      offset.push_back(initial.size());
      initial.insert(initial.end(), openOf(b).begin(), openOf(b).end());
    }
    std::vector<std::vector<std::pair<size_t, const std::vector<PlaceMask>*>>> out(chain.size());
    for (size_t j = 0; j < chain.size(); ++j)
      for (const auto& [w, lists] : bundles_.from(chain[j])) {
        if (!binds(w, *lists, chain[j])) continue;
        const auto i = static_cast<size_t>(std::lower_bound(chain.begin(), chain.end(), w) - chain.begin());
        if (i < j && chain[i] == w) out[i].emplace_back(j, lists);
      }
    const auto handOver = [&](size_t i, size_t q, PlaceMask& flat) {
      for (const auto& [j, lists] : out[i]) {
        if (q >= lists->size()) continue;
        const PlaceMask& listed = (*lists)[q];
        for (size_t k = 0; k < listed.size() && offset[j] + k < flat.size(); ++k)
          flat[offset[j] + k] = flat[offset[j] + k] && listed[k];
      }
    };

    struct Frame {
      size_t i = 0;
      size_t home = 0;
      PlaceMask flat;
      PlaceMask allowed;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    std::set<std::tuple<size_t, size_t, PlaceMask>> seen;
    // Kept for every search, as long as the file: each leaves the places
    // it set at 0 again, so that a search costs what it walks.
    std::vector<size_t>& path = path_;
    if (path.size() < bundles_.size()) path.assign(bundles_.size(), 0);
    std::vector<size_t> set;
    const auto placeAt = [&](size_t b, size_t q) {
      if (path[b] == 0 && q != 0) set.push_back(b);
      path[b] = q;
    };
    const auto unset = [&] {
      for (const size_t b : set) path[b] = 0;
    };
    size_t first = from;
    const auto enter = [&](size_t i, size_t home, PlaceMask flat) {
      if (!step(flat.size() / kWordPlaces + 1)) return Outcome::Undecided;
      if (!seen.emplace(i, home, PlaceMask(flat.begin() + static_cast<std::ptrdiff_t>(offset[i]), flat.end())).second)
        return Outcome::Served;
      if (!spend()) return Outcome::Undecided;
      const size_t b = chain[i];
      const auto start = flat.begin() + static_cast<std::ptrdiff_t>(offset[i]);
      PlaceMask places = allowed(b, home, PlaceMask(start, start + static_cast<std::ptrdiff_t>(openOf(b).size())));
      if (!anyOf(places)) {
        stranded_ = Stranded{first, b, path};
        return Outcome::Stranded;
      }
      if (b != r) stack.push_back({i, home, std::move(flat), std::move(places), 0});
      return Outcome::Served;
    };

    // The bundles where requests begin, not every bundle before the
    // reader: a long road begins at its first step alone.
    for (auto begun = std::lower_bound(beginning_.begin(), beginning_.end(), from);
         begun != beginning_.end() && *begun < r; ++begun) {
      first = *begun;
      if (!reaches(first, r)) continue;
      const PlaceMask& open = openOf(first);
      const std::vector<size_t>& homes = homesOf(first);
      const auto at = std::lower_bound(chain.begin(), chain.end(), first);
      const auto i = static_cast<size_t>(at - chain.begin());
      const bool inChain = *at == first;
      for (size_t q0 = 0; q0 < open.size() && q0 < homes.size(); ++q0) {
        if (!open[q0]) continue;
        placeAt(first, q0);
        PlaceMask flat = initial;
        if (inChain) handOver(i, q0, flat);
        Outcome outcome = enter(inChain ? i + 1 : i, homes[q0], std::move(flat));
        while (outcome == Outcome::Served && !stack.empty()) {
          Frame& top = stack.back();
          while (top.next < top.allowed.size() && !top.allowed[top.next]) ++top.next;
          if (top.next == top.allowed.size()) {
            stack.pop_back();
            continue;
          }
          const size_t q = top.next++;
          placeAt(chain[top.i], q);
          if (!step(out[top.i].size())) {
            unset();
            return Outcome::Undecided;
          }
          PlaceMask next = top.flat;
          handOver(top.i, q, next);
          // `top` may move as the stack grows.
          const size_t i2 = top.i + 1, home = top.home;
          outcome = enter(i2, home, std::move(next));
        }
        if (outcome != Outcome::Served) {
          unset();
          return outcome;
        }
      }
    }
    unset();
    return Outcome::Served;
  }

  const CheckedSteps& bundles_;
  const std::vector<std::vector<uint64_t>>& homeMemories_;
  const std::vector<size_t>& lastOf_;
  const bool homeFirst_;
  const size_t mostStates_;
  const size_t mostWork_;
  const size_t mostInAll_;
  size_t states_ = 0;
  size_t work_ = 0;
  // The walkers past which a walk probes, and the states a probe may walk.
  static constexpr size_t kProbeWalkers = 4096;
  static constexpr size_t kProbeStates = 4096;
  // While a probe runs, the last state it may walk; whether one found a
  // stranded request.
  size_t probeUntil_ = static_cast<size_t>(-1);
  bool probed_ = false;
  // The states spent before the reader being decided.
  size_t readerFrom_ = 0;
  // outsOf's lists, one a bundle.
  BackToBackLists<std::pair<size_t, const std::vector<Places>*>> outs_;
  // Per bundle's places: them as bits, and whether any is open.
  std::vector<Places> openBits_;
  std::vector<bool> anyOpen_;
  // The lists of each shape of hand-over, as bits.
  std::map<const std::vector<PlaceMask>*, ListBits> bitsOfLists_;
  // A walk: the next bundle it passes, the requests that reach that
  // bundle, and the bundles it places.
  struct Walk {
    size_t at = 0;
    std::set<Walker> walkers;
    std::set<size_t> members;
  };
  static constexpr size_t kUnwalked = std::numeric_limits<size_t>::max();
  // Whether the walks are still used; per bundle, the walk that places it
  // (kUnwalked: none; made when the first walk begins); the walks, one of
  // them left empty where two joined.
  bool walking_ = true;
  // Whether every bundle's places fit the check's sets.
  bool wordSized_ = true;
  // The bundle the walk found a request strands, and whether that request
  // is being named.
  size_t strandedAt_ = 0;
  bool naming_ = false;
  std::vector<size_t> walkOf_;
  std::vector<Walk> walks_;
  // Per bundle, the lowest first bundle of a request that reaches it: one
  // past the last bundle before it with no place.
  std::vector<size_t> firstFrom_;
  // The bundles where requests begin, ascending; per home, those with a
  // place of that home.
  std::vector<size_t> beginning_;
  std::vector<std::vector<size_t>> bundlesOfHome_;
  std::vector<size_t> homesScratch_;
  // Per reader judged, per home, the places it may take: its entries of
  // choiceList_, by home, which end at its choiceEnd_ and begin where the
  // bundle before's end.
  std::vector<size_t> choiceEnd_;
  std::vector<std::pair<size_t, Places>> choiceList_;
  std::map<std::pair<size_t, size_t>, bool> meetings_;
  // By the index of a bundle's places and the home.
  std::map<std::pair<size_t, size_t>, Near> near_;
  // The searches' places of the bundles of a request, as long as the file.
  std::vector<size_t> path_;
  std::pmr::unsynchronized_pool_resource pool_;
  Stranded stranded_;
};

}  // namespace

size_t CheckedSteps::addPlaces(CheckedPlaces places) {
  places_.push_back(std::move(places));
  return places_.size() - 1;
}

void CheckedSteps::addStep(size_t places) {
  placesOf_.push_back(static_cast<uint32_t>(places));
  from_.open();
}

void CheckedSteps::addFrom(size_t writer, const std::vector<PlaceMask>* lists) { from_.add(writer, lists); }

void CheckedSteps::reserve(size_t bundles, size_t handOvers) {
  placesOf_.reserve(bundles);
  from_.reserve(bundles, handOvers);
}

HandOverVerdict checkHandOvers(const CheckedSteps& bundles, const std::vector<std::vector<uint64_t>>& homeMemories,
                               const std::vector<size_t>& lastOf, bool homeFirst, size_t mostStates,
                               size_t mostWork, size_t statesBefore) {
  return Check(bundles, homeMemories, lastOf, homeFirst, mostStates, mostWork, statesBefore).run();
}

HandOverVerdict checkHandOvers(const std::vector<CheckedBundle>& bundles,
                               const std::vector<std::vector<uint64_t>>& homeMemories,
                               const std::vector<size_t>& lastOf, bool homeFirst, size_t mostStates,
                               size_t mostWork, size_t statesBefore) {
  CheckedSteps steps;
  for (const CheckedBundle& bundle : bundles) {
    steps.addStep(steps.addPlaces({bundle.open, bundle.homes}));
    for (const auto& [writer, lists] : bundle.from) steps.addFrom(writer, lists);
  }
  return checkHandOvers(steps, homeMemories, lastOf, homeFirst, mostStates, mostWork, statesBefore);
}

}  // namespace quenlark::detail
