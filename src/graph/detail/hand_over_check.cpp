#include "graph/detail/hand_over_check.h"

#include <algorithm>
#include <map>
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

class Check {
 public:
  Check(const std::vector<CheckedBundle>& bundles, const std::vector<std::vector<uint64_t>>& homeMemories,
        bool homeFirst, size_t mostStates)
      : bundles_(bundles), homeMemories_(homeMemories), homeFirst_(homeFirst), mostStates_(mostStates) {
    const size_t count = bundles_.size();
    firstFrom_.resize(count);
    choices_.resize(count);
    bundlesOfHome_.resize(homeMemories_.size());
    size_t from = 0;
    for (size_t b = 0; b < count; ++b) {
      firstFrom_[b] = from;
      const CheckedBundle& bundle = bundles_[b];
      if (!anyOf(bundle.open)) from = b + 1;
      for (size_t q = 0; q < bundle.open.size() && q < bundle.homes.size(); ++q) {
        std::vector<size_t>& list = bundlesOfHome_[bundle.homes[q]];
        if (bundle.open[q] && (list.empty() || list.back() != b)) list.push_back(b);
      }
    }
  }

  HandOverVerdict run() {
    HandOverVerdict verdict;
    for (size_t r = 0; r < bundles_.size() && !verdict.stranded && !verdict.undecided; ++r) {
      if (bundles_[r].from.empty()) continue;
      switch (judge(r)) {
        case Outcome::Served: break;
        case Outcome::Undecided: verdict.undecided = r; break;
        case Outcome::Stranded:
          // It may be stranded by places its writers cannot take together:
          // the requests that reach it decide.
          switch (search(r)) {
            case Outcome::Served: break;
            case Outcome::Undecided: verdict.undecided = r; break;
            case Outcome::Stranded: verdict.stranded = stranded_; break;
          }
          break;
      }
    }
    verdict.states = states_;
    return verdict;
  }

 private:
  enum class Outcome { Served, Stranded, Undecided };
  // A home and what the hand-overs into a reader leave it.
  using State = std::pair<size_t, PlaceMask>;

  // Counts one more state; false once the bound is spent.
  bool spend() { return ++states_ <= mostStates_; }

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

  // The places of the bundle that exist and share memory with the home.
  const PlaceMask& nearHome(size_t b, size_t home) {
    const auto known = near_.find({b, home});
    if (known != near_.end()) return known->second;
    const CheckedBundle& bundle = bundles_[b];
    PlaceMask near(bundle.open.size(), false);
    for (size_t q = 0; q < near.size() && q < bundle.homes.size(); ++q)
      near[q] = bundle.open[q] && meets(bundle.homes[q], home);
    return near_.emplace(std::make_pair(b, home), std::move(near)).first->second;
  }

  // Where a bundle that is not the first of its request runs, given its
  // request's home and the places its hand-overs leave it.
  PlaceMask allowed(size_t b, size_t home, const PlaceMask& left) {
    const PlaceMask& near = nearHome(b, home);
    if (homeFirst_) return anyOf(near) ? both(left, near) : left;
    PlaceMask close = both(left, near);
    return anyOf(close) ? close : left;
  }

  // Every place the bundle may take in a request of the home that it does
  // not begin; none where no such request reaches it.
  PlaceMask choices(size_t b, size_t home) {
    if (bundles_[b].from.empty()) return allowed(b, home, bundles_[b].open);
    const auto found = choices_[b].find(home);
    return found != choices_[b].end() ? found->second : PlaceMask(bundles_[b].open.size(), false);
  }

  // The homes of the requests that begin at a bundle in [from, to).
  std::vector<size_t> homesBetween(size_t from, size_t to) const {
    std::vector<size_t> homes;
    for (size_t home = 0; home < bundlesOfHome_.size(); ++home) {
      const std::vector<size_t>& list = bundlesOfHome_[home];
      const auto at = std::lower_bound(list.begin(), list.end(), from);
      if (at != list.end() && *at < to) homes.push_back(home);
    }
    return homes;
  }

  // Whether some run of the writer keeps the reader from one of its places.
  bool binds(size_t w, const std::vector<PlaceMask>& lists, size_t reader) const {
    const PlaceMask& open = bundles_[reader].open;
    const PlaceMask& runs = bundles_[w].open;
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
    const CheckedBundle& reader = bundles_[r];
    if (!anyOf(reader.open)) return Outcome::Served;
    std::set<State> states;
    size_t cursor = firstFrom_[r];
    // Requests that begin before the next writer, which it leaves alone.
    const auto begin = [&](size_t to) {
      for (const size_t home : homesBetween(cursor, to))
        if (states.emplace(home, reader.open).second && !spend()) return false;
      return true;
    };
    for (const auto& [w, lists] : reader.from) {
      if (w < firstFrom_[r] || w >= r) continue;
      if (!begin(w)) return Outcome::Undecided;
      std::set<State> next;
      for (const auto& [home, left] : states) {
        const PlaceMask at = choices(w, home);
        for (size_t q = 0; q < at.size() && q < lists.size(); ++q)
          if (at[q] && next.emplace(home, both(left, lists[q])).second && !spend()) return Outcome::Undecided;
      }
      const CheckedBundle& writer = bundles_[w];
      for (size_t q = 0; q < writer.open.size() && q < lists.size(); ++q)
        if (writer.open[q] && next.emplace(writer.homes[q], both(reader.open, lists[q])).second && !spend())
          return Outcome::Undecided;
      states.swap(next);
      cursor = w + 1;
    }
    if (!begin(r)) return Outcome::Undecided;
    bool strandable = false;
    std::map<size_t, PlaceMask>& mine = choices_[r];
    for (const auto& [home, left] : states) {
      const PlaceMask places = allowed(r, home, left);
      if (!anyOf(places)) {
        strandable = true;
        continue;
      }
      const auto [it, fresh] = mine.try_emplace(home, places);
      if (!fresh)
        for (size_t q = 0; q < places.size(); ++q) it->second[q] = it->second[q] || places[q];
    }
    return strandable ? Outcome::Stranded : Outcome::Served;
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
      for (const auto& [w, lists] : bundles_[b].from)
        if (w >= from && w < b && binds(w, lists, b) && found.insert(w).second) todo.push_back(w);
    }
    std::vector<size_t> chain(found.begin(), found.end());
    chain.push_back(r);
    // Per bundle of the chain, where its places start in a state's list,
    // and the hand-overs from it into later ones.
    std::vector<size_t> offset;
    PlaceMask initial;
    for (const size_t b : chain) {
      offset.push_back(initial.size());
      initial.insert(initial.end(), bundles_[b].open.begin(), bundles_[b].open.end());
    }
    std::vector<std::vector<std::pair<size_t, const std::vector<PlaceMask>*>>> out(chain.size());
    for (size_t j = 0; j < chain.size(); ++j)
      for (const auto& [w, lists] : bundles_[chain[j]].from) {
        if (!binds(w, lists, chain[j])) continue;
        const auto i = static_cast<size_t>(std::lower_bound(chain.begin(), chain.end(), w) - chain.begin());
        if (i < j && chain[i] == w) out[i].emplace_back(j, &lists);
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
    std::vector<size_t> path(bundles_.size(), 0);
    size_t first = from;
    const auto enter = [&](size_t i, size_t home, PlaceMask flat) {
      if (!seen.emplace(i, home, PlaceMask(flat.begin() + static_cast<std::ptrdiff_t>(offset[i]), flat.end())).second)
        return Outcome::Served;
      if (!spend()) return Outcome::Undecided;
      const size_t b = chain[i];
      const auto start = flat.begin() + static_cast<std::ptrdiff_t>(offset[i]);
      PlaceMask places = allowed(b, home, PlaceMask(start, start + static_cast<std::ptrdiff_t>(bundles_[b].open.size())));
      if (!anyOf(places)) {
        stranded_ = Stranded{first, b, path};
        return Outcome::Stranded;
      }
      if (b != r) stack.push_back({i, home, std::move(flat), std::move(places), 0});
      return Outcome::Served;
    };

    for (first = from; first < r; ++first) {
      const CheckedBundle& bundle = bundles_[first];
      const auto at = std::lower_bound(chain.begin(), chain.end(), first);
      const auto i = static_cast<size_t>(at - chain.begin());
      const bool inChain = *at == first;
      for (size_t q0 = 0; q0 < bundle.open.size() && q0 < bundle.homes.size(); ++q0) {
        if (!bundle.open[q0]) continue;
        path[first] = q0;
        PlaceMask flat = initial;
        if (inChain) handOver(i, q0, flat);
        Outcome outcome = enter(inChain ? i + 1 : i, bundle.homes[q0], std::move(flat));
        while (outcome == Outcome::Served && !stack.empty()) {
          Frame& top = stack.back();
          while (top.next < top.allowed.size() && !top.allowed[top.next]) ++top.next;
          if (top.next == top.allowed.size()) {
            stack.pop_back();
            continue;
          }
          const size_t q = top.next++;
          path[chain[top.i]] = q;
          PlaceMask next = top.flat;
          handOver(top.i, q, next);
          // `top` may move as the stack grows.
          const size_t i2 = top.i + 1, home = top.home;
          outcome = enter(i2, home, std::move(next));
        }
        if (outcome != Outcome::Served) return outcome;
      }
    }
    return Outcome::Served;
  }

  const std::vector<CheckedBundle>& bundles_;
  const std::vector<std::vector<uint64_t>>& homeMemories_;
  const bool homeFirst_;
  const size_t mostStates_;
  size_t states_ = 0;
  // Per bundle, the lowest first bundle of a request that reaches it: one
  // past the last bundle before it with no place.
  std::vector<size_t> firstFrom_;
  // Per home, the bundles with a place of that home, ascending.
  std::vector<std::vector<size_t>> bundlesOfHome_;
  // Per reader judged, per home, the places it may take.
  std::vector<std::map<size_t, PlaceMask>> choices_;
  std::map<std::pair<size_t, size_t>, bool> meetings_;
  std::map<std::pair<size_t, size_t>, PlaceMask> near_;
  Stranded stranded_;
};

}  // namespace

HandOverVerdict checkHandOvers(const std::vector<CheckedBundle>& bundles,
                               const std::vector<std::vector<uint64_t>>& homeMemories, bool homeFirst,
                               size_t mostStates) {
  return Check(bundles, homeMemories, homeFirst, mostStates).run();
}

}  // namespace quenlark::detail
