#pragma once

// What the runs of a fixed-address model's bundles write and read on the
// card, and which step of a request's road last wrote each byte a run
// reads: what the activation layout finds its hand-overs from
// (activation_hand_overs.cpp), within their bound, and finds again to word
// a refusal.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kpx/model.h"
#include "quenlark/type.h"

namespace quenlark {

class DeviceMemories;

namespace detail {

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

// The runs of one bundle a run-set word holds, run q as bit q: as many as
// the check keeps apart.
inline constexpr size_t kMostRuns = 64;

// The bytes a placement moves from its address: its room, at least one
// byte (as the hand-over groups count it), up to the end of the address
// space.
Interval bytesOf(const kpx::Target& target, uint64_t room);

// Whether two lists of memories share one.
bool shareMemory(const std::vector<MemoryKey>& a, const std::vector<MemoryKey>& b);

// The core mode of a bundle: its first core's.
kpx::CoreMode bundleModeOf(const kpx::Bundle& bundle);

// The runs of a bundle, in the order of its cores: a Single bundle's on
// each of its cores, a Multi or Global4 bundle's on each cluster's global
// core, a Global or Global8 bundle's once, on its first global core. A
// run's reads are distinct placements.
std::vector<Run> runsOf(const kpx::Bundle& bundle, const std::vector<uint64_t>& inputRooms,
                        const std::vector<uint64_t>& outputRooms, const DeviceMemories& memories);

// The steps a model's creation takes to find its hand-overs and check them,
// counted against their bound before each is taken: no work and no memory
// goes far past it, whatever the file.
class WorkBound {
 public:
  WorkBound(size_t& work, size_t most) : work_(work), most_(most) {}
  // Counts n more steps; false once the count is past the bound.
  bool spend(size_t n) {
    work_ = n > static_cast<size_t>(-1) - work_ ? static_cast<size_t>(-1) : work_ + n;
    return work_ <= most_;
  }
  bool spent() const { return work_ > most_; }
  size_t most() const { return most_; }

 private:
  size_t& work_;
  size_t most_;
};

// Which step of a road last wrote each byte, and which of its runs wrote it
// (run q as bit q), the steps painted in the road's order.
class LatestWriters {
 public:
  static constexpr int32_t kNobody = -1;
  // A part of a range, the step that last wrote it (kNobody), and the runs
  // of that step that wrote all of it.
  struct Piece {
    Interval bytes;
    int32_t writer = kNobody;
    uint64_t runs = 0;
  };

  // The range cut where its writer or their runs change, in address order,
  // appended to `pieces`, each piece counted as it is cut: false, with the
  // pieces cut so far, once the bound is spent.
  bool cut(const Interval& range, std::vector<Piece>& pieces, WorkBound& bound) const;

  // Paints what the step's runs write: each byte with the runs that write
  // it.
  void paint(const std::vector<Run>& runs, int32_t writer);

 private:
  void paint(const Interval& bytes, int32_t writer, uint64_t runs);
  // The edges of the runs' writes, kept from one paint to the next.
  std::vector<std::pair<uint64_t, uint64_t>> edges_;

  struct Span {
    uint64_t end = 0;
    int32_t writer = kNobody;
    uint64_t runs = 0;
  };
  // Disjoint, by start.
  std::map<uint64_t, Span> spans_;
};

// A reader's reads cut by the latest step before it that writes each part.
// Every placement of an input holds the same tensor, so a writer's part of
// it lies at the same offsets in each: the offsets some writer fills in
// some placement. A run whose placement holds, at any of a writer's
// offsets, no bytes of that writer nor of a later one reads that part where
// the writer did not write it, and is no place of the reader for any run of
// that writer, however much of the rest other writers fill: bytes nobody
// wrote there, and bytes an older step left there (a compiler reuses an
// output's memory once its readers are done), are alike not the writer's.
// Bytes a later writer wrote over it are the read's. Only offsets no writer
// fills in any placement are the room's own: a room larger than the tensor.
//
// What the reads share is cut once: they are cut as one where they overlap
// or repeat, and each read spans a stretch of that cut. The work is counted
// against the bound as it is done: each piece a read spans (the pieces cut
// count among them), and, for an input whose placements do not all hold
// their writers' parts at the same offsets, each part and piece compared.
// An input whose placements all do holds every writer's part in each.
class ReaderView {
 public:
  // One read of a run and the stretch of the shared cut it spans, pieces
  // [first, end).
  struct Cut {
    const Read* read = nullptr;
    size_t first = 0;
    size_t end = 0;
  };

  // Cuts within the bound: where it runs out (bound.spent()), the view
  // holds part of it, and is not to be asked.
  ReaderView(const LatestWriters& latest, const std::vector<Run>& runs, WorkBound& bound);
  // A view that holds nothing until cut.
  ReaderView() = default;
  // Cuts the reads of `runs` anew, as the constructor does, in the memory
  // the view's lists already hold: the steps of a long road each cut
  // theirs in one view, not in lists of their own.
  void cut(const LatestWriters& latest, const std::vector<Run>& runs, WorkBound& bound);

  const std::vector<Cut>& cutsOf(size_t q) const { return cuts_[q]; }
  // Piece i of the shared cut, as far as it lies in the cut's read.
  LatestWriters::Piece pieceOf(const Cut& cut, size_t i) const;

  // Where the cut's placement does not hold the writer's part: the first
  // such byte.
  std::optional<uint64_t> notHeld(const Cut& cut, int32_t writer) const;

  // Per writer of run q's inputs, ascending, the writer's runs whose
  // writes hold every byte of it that run q reads, as bits: none where the
  // run's placements do not hold the writer's part; in `out`, which it
  // fills anew. False once the bound is spent.
  bool writerRuns(size_t q, WorkBound& bound, std::vector<std::pair<int32_t, uint64_t>>& out) const;

 private:
  // The offsets a writer fills of an input in some placement, merged.
  struct Part {
    size_t input = 0;
    int32_t writer = LatestWriters::kNobody;
    Interval offsets;
  };
  // Whether every placement of the input holds its writers at the same
  // offsets, by input.
  bool uniform(size_t input) const;
  // The first byte of the cut at one of the writer's offsets [from, to)
  // of parts_ whose latest writer is older than it, or nobody; each part
  // and piece compared counted, where a bound is given.
  std::optional<uint64_t> firstOlder(const Cut& cut, std::vector<Part>::const_iterator from,
                                     std::vector<Part>::const_iterator to, int32_t writer,
                                     WorkBound* bound) const;
  // Builds parts_ for the input's cuts; false once the bound is spent.
  bool gatherParts(size_t input, const std::vector<const Cut*>& cuts, WorkBound& bound);

  std::vector<LatestWriters::Piece> pieces_;  // the shared cut, in address order
  std::vector<std::vector<Cut>> cuts_;
  std::vector<Part> parts_;  // of the inputs that are not uniform, by input, writer and offset
  std::vector<size_t> mixed_;  // those inputs, ascending
  // The writers the cut holds, ascending, and writerRuns' accumulators, one
  // per writer at its index there, each unmet between its calls.
  std::vector<int32_t> writers_;
  size_t indexOf(int32_t writer) const;
  mutable std::vector<uint64_t> allowed_;
  mutable std::vector<bool> met_;
  // What cutting and writerRuns work in, kept from one cut to the next.
  std::vector<Interval> spans_;
  std::vector<std::pair<size_t, const Cut*>> byInput_;
  std::vector<const Cut*> placements_;
  mutable std::vector<int32_t> metWriters_;
};

// Why a reader's place is closed to a writer's run: the first read there
// that the run leaves unwritten, or whose placement does not hold the
// writer's part (heldOnly: only that).
struct MissedRead {
  size_t input = 0;
  uint64_t address = 0;
  CoreId core{Cluster::Error, Core::Error};
};

// The reason run q of the reader leaves for the writer's run (its index
// among the writer's runs); nothing where it reads all it reads of the
// writer where that run wrote it.
std::optional<MissedRead> missedRead(const ReaderView& view, size_t q, int32_t writer, uint64_t writerRun,
                                     bool heldOnly);

}  // namespace detail
}  // namespace quenlark
