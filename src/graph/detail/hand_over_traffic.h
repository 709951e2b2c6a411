#pragma once

// What the runs of a fixed-address model's bundles write and read on the
// card, and which bundle last wrote each byte a run reads: what the
// activation layout finds its hand-overs from (activation_hand_overs.cpp),
// and finds again to word a refusal.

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
// core, a Global or Global8 bundle's once, on its first global core.
std::vector<Run> runsOf(const kpx::Bundle& bundle, const std::vector<uint64_t>& inputRooms,
                        const std::vector<uint64_t>& outputRooms, const DeviceMemories& memories);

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
  std::vector<Piece> of(const Interval& range) const;

  // Paints what the bundle's runs write: each byte with the runs that
  // write it.
  void paint(const std::vector<Run>& runs, int32_t writer);

 private:
  void paint(const Interval& bytes, int32_t writer, uint64_t runs);

  struct Span {
    uint64_t end = 0;
    int32_t writer = kNobody;
    uint64_t runs = 0;
  };
  // Disjoint, by start.
  std::map<uint64_t, Span> spans_;
};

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

  ReaderView(const LatestWriters& latest, const std::vector<Run>& runs);

  // The pieces cut, for the bound on the work.
  size_t pieces() const { return pieces_; }
  const std::vector<Cut>& cutsOf(size_t q) const { return cuts_[q]; }

  // Where run q's placement of a read does not hold the writer's part:
  // the first such byte.
  std::optional<uint64_t> notHeld(const Cut& cut, int32_t writer) const;

  // Per writer of run q's inputs, ascending, the writer's runs whose
  // writes hold every byte of it that run q reads, as bits: none where
  // the run's placements do not hold the writer's part.
  std::vector<std::pair<int32_t, uint64_t>> writerRuns(size_t q) const;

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

// The reason run q of the reader leaves for the writer's run (its index
// among the writer's runs); nothing where it reads all it reads of the
// writer where that run wrote it.
std::optional<MissedRead> missedRead(const ReaderView& view, size_t q, int32_t writer, uint64_t writerRun,
                                     bool heldOnly);

}  // namespace detail
}  // namespace quenlark
