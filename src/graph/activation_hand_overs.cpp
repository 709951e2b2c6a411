// Whether a model's on-card hand-overs read what the producing run of the
// same request wrote. A bundle runs at a place: a Single bundle on one of
// its cores, writing that core's places; a Multi bundle on its cluster,
// writing every local core's; a Global4 bundle on its cluster's global
// core, writing the global core's; a Global or Global8 bundle once, writing
// all of them. The scheduler runs the later Tasks of a request at places of
// their mode that share memory with the place its first Task ran at, and at
// any place of their mode where none does. A reader that one producer run
// leaves without the bytes it reads (a Single layer on one core handing
// over to a Multi layer that reads every core's place) would answer with
// another run's data, so the model is refused.

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/device_memories.h"
#include "device/platform_cores.h"
#include "graph/activation_layout.h"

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

// The parts of `range` that the merged list holds.
std::vector<Interval> within(const Interval& range, const std::vector<Interval>& list) {
  std::vector<Interval> parts;
  auto it = std::upper_bound(list.begin(), list.end(), range.start,
                             [](uint64_t address, const Interval& piece) { return address < piece.start; });
  if (it != list.begin()) --it;
  for (; it != list.end() && it->start < range.end; ++it) {
    const uint64_t start = std::max(it->start, range.start);
    const uint64_t end = std::min(it->end, range.end);
    if (start < end) parts.push_back({start, end});
  }
  return parts;
}

// Whether the merged list holds every byte of the parts.
bool holdsAll(const std::vector<Interval>& list, const std::vector<Interval>& parts) {
  return std::all_of(parts.begin(), parts.end(), [&list](const Interval& part) {
    const std::vector<Interval> held = within(part, list);
    return held.size() == 1 && held.front().start == part.start && held.front().end == part.end;
  });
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

std::vector<Run> runsOf(const kpx::Bundle& bundle, const std::vector<uint64_t>& inputRooms,
                        const std::vector<uint64_t>& outputRooms, const DeviceMemories& memories) {
  std::vector<CoreId> cores;
  for (const kpx::CoreConfig& config : bundle.getCores()) {
    const CoreId core{static_cast<Cluster>(config.cluster), static_cast<Core>(config.core)};
    if (std::find(cores.begin(), cores.end(), core) == cores.end()) cores.push_back(core);
  }
  const kpx::CoreMode mode = bundle.getCores().empty() ? kpx::CoreMode::Single : bundle.getCores().front().coreMode;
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
  switch (mode) {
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

// The runs of a bundle a request may run once its first Task ran at a
// place of the home's memories: those that share one of them, or, where
// none does, all.
std::vector<size_t> runsBeside(const std::vector<Run>& runs, const std::vector<MemoryKey>& home) {
  std::vector<size_t> beside;
  for (size_t r = 0; r < runs.size(); ++r)
    if (meet(runs[r].memories, home)) beside.push_back(r);
  if (!beside.empty()) return beside;
  for (size_t r = 0; r < runs.size(); ++r) beside.push_back(r);
  return beside;
}

}  // namespace

StatusCode ActivationLayout::checkHandOverRuns(const std::vector<kpx::Bundle>& bundles,
                                               const std::vector<int32_t>& groups, const IoRooms& rooms,
                                               const DeviceMemories& memories) {
  std::vector<std::vector<Run>> runs;
  std::vector<std::vector<Interval>> written;  // every run's writes, per bundle
  // The memories of the places a request's first Task may run at, when it
  // is one of bundles 0 to b: the first homesUpTo[b] of homes. A request
  // runs its bundles in order, so that only one of them or one before is
  // its first.
  std::vector<std::vector<MemoryKey>> homes;
  std::vector<size_t> homesUpTo;
  for (size_t b = 0; b < bundles.size(); ++b) {
    runs.push_back(runsOf(bundles[b], rooms.inputs[b], rooms.outputs[b], memories));
    std::vector<Interval> all;
    for (const Run& run : runs.back()) {
      all.insert(all.end(), run.writes.begin(), run.writes.end());
      if (std::find(homes.begin(), homes.end(), run.memories) == homes.end()) homes.push_back(run.memories);
    }
    written.push_back(merged(std::move(all)));
    homesUpTo.push_back(homes.size());
  }

  std::map<int32_t, std::vector<size_t>> members;
  for (size_t b = 0; b < groups.size(); ++b) members[groups[b]].push_back(b);
  for (const auto& [group, list] : members) {
    if (list.size() < 2) continue;
    for (const size_t reader : list) {
      for (const size_t writer : list) {
        if (writer == reader) continue;
        // Which runs of the two may serve one request, found when first
        // needed: met[p * readerRuns + q].
        std::vector<bool> met;
        const size_t readerRuns = runs[reader].size();
        for (size_t q = 0; q < readerRuns; ++q) {
          for (const Read& read : runs[reader][q].reads) {
            const std::vector<Interval> handed = within(read.bytes, written[writer]);
            if (handed.empty()) continue;
            if (met.empty()) {
              met.assign(runs[writer].size() * readerRuns, false);
              for (size_t h = 0; h < homesUpTo[std::min(reader, writer)]; ++h)
                for (const size_t p : runsBeside(runs[writer], homes[h]))
                  for (const size_t r : runsBeside(runs[reader], homes[h])) met[p * readerRuns + r] = true;
            }
            for (size_t p = 0; p < runs[writer].size(); ++p) {
              if (!met[p * readerRuns + q] || holdsAll(runs[writer][p].writes, handed)) continue;
              SPDLOG_ERROR(
                  "Bundle {} reads input {} from the card at 0x{:x} on core 0x{:x}, which bundle {} writes there but "
                  "not in its run on core 0x{:x}, and a request may run that one before bundle {} runs on core "
                  "0x{:x}: the request would read another run's data.",
                  reader, read.input, read.bytes.start, packedCoreId(read.core), writer,
                  packedCoreId(runs[writer][p].place), reader, packedCoreId(runs[reader][q].place));
              return StatusCode::Model_BrokenKPX;
            }
          }
        }
      }
    }
  }
  return StatusCode::OK;
}

}  // namespace quenlark
