#pragma once

// The activation-slot layout of a model: how many copies of each bundle's
// activation area (the device memory holding its inputs and outputs during a
// run) the model uses, and where each copy lies relative to the addresses
// compiled into the model file. Slot 0 is always the compiled placement
// itself. Decided once, while the model is created (initialize), and read
// from then on (getActivationOffset); which copies are taken is the launch's
// affair (exec/slot_handout.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/back_to_back_lists.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class DeviceMemories;
class NPUOpDesc;

// Relocation blocks whose copies move together, one slot after another.
struct OffsetGroup {
  static constexpr uint8_t kInputs = 0;   // the input activations of one bundle
  static constexpr uint8_t kOutputs = 1;  // the output activations of one bundle
  static constexpr uint8_t kShared = 2;   // inputs and outputs of bundles that share blocks

  // Distance between two consecutive slots: the group's blocks, each rounded
  // up to whole pages.
  uint64_t size = 0;
  std::vector<int32_t> bundles;  // ascending
  std::map<uint64_t, kpx::RelocationBlock> blocks;  // by start address
  uint8_t kind = kInputs;
};

// Per bundle, per input and per output: the bytes of card memory a request
// may move through each of its addresses (NPUOpDesc::inputRooms,
// outputRooms).
struct IoRooms {
  std::vector<std::vector<uint64_t>> inputs;
  std::vector<std::vector<uint64_t>> outputs;
};

// The rooms of every description, in order: what ActivationLayout::initialize
// reads of a model that is not relocatable.
IoRooms ioRoomsOf(const std::vector<NPUOpDesc>& descs);

// Why a model that could move its activations keeps one slot: the copy of
// a bundle's span would run past the end of the device memory of a core,
// which ends at memoryEnd (nothing: the end of the address space).
struct CrampedCopy {
  int32_t bundle = 0;
  CoreId core{Cluster::Error, Core::Error};
  uint64_t memoryEnd = 0;
  bool lastMemory = false;
};

// Where a reader may run given where one of its writers ran: per place
// that writer's run may take (the core its lock is granted: a Single run's
// own core, a cluster's global core for Multi and Global4, the lowest
// global core for Global and Global8) the reader's places whose runs find
// what they read of the inputs concerned written by that run. The
// hand-overs of one shape (the same places on both sides, paired alike)
// share it, however many pairs of bundles have it.
struct HandOverShape {
  std::map<CoreId, std::vector<CoreId>> readerPlaces;  // writer's place -> reader places, ascending
  // The same per place of the writer, in the order of its runs: the
  // reader's places as bits, place q (in the order of its runs) as bit q.
  std::vector<uint64_t> rows;
  size_t readers = 0;
  // The rows as the hand-over check reads them: per place of the writer,
  // per place of the reader, whether it reads what that run wrote.
  std::vector<std::vector<bool>> lists;
};

// One on-card hand-over into a step of a road: the step before it on that
// road that last wrote bytes it reads, that step's bundle, and where the
// reader may run for each place of it.
struct HandOverPlaces {
  int32_t writer = 0;
  int32_t writerStep = 0;
  const HandOverShape* shape = nullptr;
  const std::map<CoreId, std::vector<CoreId>>& readerPlaces() const { return shape->readerPlaces; }
};

// The bundles one kind of request runs, in the order it runs them: a layer
// graph's variant runs its NPU layers' bundles in its layer order, each as
// often as its layers name it, whatever their indices. A request of one
// bundle runs no road.
struct RequestRoad {
  std::vector<int32_t> bundles;
};

class ActivationLayout {
 public:
  ActivationLayout() = default;
  ActivationLayout(const ActivationLayout&) = delete;
  ActivationLayout& operator=(const ActivationLayout&) = delete;

  // Decides the slots once, while the model is created and before any bundle
  // is relocated. requestedSlots counts only for relocatable models with
  // activation offsets in their RMEM ids. The platform, rooms and roads are
  // read only for a model that is not relocatable, whose bundles are
  // described by then: what its inputs and outputs take on the card, along
  // the roads its requests run, decides which bundles hand over, where
  // each copy of the second slot lies, and in which device memory.
  // InternalError, logged, when the rooms do not hold one for every input
  // and output; Model_BrokenKPX, logged, for a model where some request,
  // wherever it runs, may be left to read on the card bytes its own
  // producer did not write (checkHandOverPlaces over every place of the
  // file), whose hand-overs take more than detail::kMostHandOverWork steps
  // to find and check, or a layout whose first slot leaves the address
  // space. `roads`: one per kind of request, a request beginning at the
  // first step of its road (a road of one bundle hands nothing over);
  // nothing: one road of every bundle in index order, on which a request
  // may begin at any step and end at any later one.
  StatusCode initialize(const kpx::Model& model, bool relocatable, int32_t requestedSlots, const Platform& platform,
                        const IoRooms& rooms, const std::optional<std::vector<RequestRoad>>& roads = std::nullopt);

  // The on-card hand-overs into the step of the road (its index among those
  // initialize was given; 0, the road of every bundle, without them), by
  // writer step ascending: a reader paired only with the latest step
  // before it on the road whose bundle writes each byte it reads of an
  // input of kpx::IOType::InNPU (a byte no step before it writes is the
  // user's, and hands nothing over). A reader place reads only what the
  // writer's run at that place wrote: every byte of the inputs concerned
  // whose latest writer is that step, and, at the offsets of an input the
  // writer fills in any of its placements, no byte that nobody or an older
  // step left (another core's copy of a tensor the writer leaves in one
  // memory, or an older output whose memory the writer's reuses there).
  // Empty for a step that reads nothing another wrote, a road or step the
  // layout does not have (RoadStep::kLoneBundle), and every road of a
  // relocatable model.
  std::span<const HandOverPlaces> handOversInto(int32_t road, int32_t step) const;
  // Whether every request finds a place for each of its bundles when only
  // `places` exist (each a place and the InternalCoreMode it runs in; a
  // bundle may run at those of its runs' places in its own mode), under
  // the placement the scheduler keeps: a request runs the steps of one of
  // the roads initialize was given, in their order; its first Task at any
  // place of its bundle, whose memories are the request's home; each later
  // Task at a place that every hand-over into its step lists for the place
  // the writer step ran at, and near home: where every bundle has one core
  // mode, the bundle's places that share memory with the home narrow its
  // choice first, where it has any (its slot is held there alone);
  // otherwise, of the places the hand-overs leave, those that share memory
  // with the home, where there are any; a step's Tasks of one request at
  // one place. OK when every request reachable so finds one (a bundle
  // without any place ends the requests that reach it, and is no
  // hand-over's affair); Model_BrokenKPX, logged naming the bundles and
  // cores, when one is left none, or naming the bundle when the check
  // cannot decide within its bounds (detail::kMostHandOverStates for one
  // reader, kReaderBoundsPerFile times that for the file, all roads
  // together, detail::kMostHandOverWork steps). OK for a relocatable model.
  StatusCode checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places) const;

  // Byte offset to add to a compiled input (input set) or output address of
  // the bundle for the slot. Throws std::out_of_range for a bundle or slot
  // the layout does not have.
  uint64_t getActivationOffset(int32_t bundle, int32_t slot, bool input) const;
  // The same offset, or nothing for a bundle or slot the layout does not
  // have: for the task runners, which report that as a status.
  std::optional<uint64_t> findActivationOffset(int32_t bundle, int32_t slot, bool input) const;

  // The groups of relocation blocks of a relocatable model's activations;
  // false, logged, when an activation lies outside every block or in a block
  // of the wrong kind.
  bool buildOffsetGroups(const kpx::Model& model, std::vector<OffsetGroup>& groups);

  int32_t getSlotCount() const { return slotCount_; }
  // 0: no activation RMEM id; 1: one offset moves a bundle's whole
  // activation area; 2: inputs and outputs move apart.
  uint8_t getActivationMode() const { return activationMode_; }
  // Whether some bundles share activation memory: those of one request
  // then keep one slot from its first bundle to its last.
  bool isSharedActivation() const { return sharedActivation_; }
  const std::vector<OffsetGroup>& getOffsetGroups() const { return offsetGroups_; }
  // Whether the programs of every bundle from first to last (both
  // included) learn where a slot puts them, as the runs of one request that
  // keeps its slot across them must: each side of a bundle that has tensors
  // (inputs, outputs) is moved by an RMEM word the runtime writes. A bundle
  // that is not reads and writes slot 0's places in every slot, so its runs
  // keep to slot 0, whatever slot count the model has. An empty range does;
  // false for a bundle the layout does not have.
  bool followsSlots(int32_t first, int32_t last) const;
  // Set when a model whose programs follow the slots keeps one all the same,
  // for want of room for a second copy: the launch says so.
  const std::optional<CrampedCopy>& crampedCopy() const { return crampedCopy_; }

 private:
  // The tests read the lists whole, and bound the check's work.
  friend struct ActivationLayoutTestPeer;

  // checkHandOverPlaces with a bound on the states it may walk for one
  // reader (for the file: detail::kReaderBoundsPerFile times it) and on
  // its steps, every road's together.
  StatusCode checkHandOverPlaces(const std::vector<std::pair<CoreId, uint8_t>>& places, size_t mostStates,
                                 size_t mostWork) const;
  // What the roads checked so far took of the bounds.
  struct CheckSpent {
    size_t states = 0;
    size_t work = 0;
  };
  // A road's steps as the check reads them, under some places, made as
  // far as a check asks (activation_hand_overs.cpp).
  struct CheckedRoad;
  // The check of the first `count` steps of one road (of roads_), whose
  // requests end there, within what the roads before it left of the
  // bounds (`spent`, which it adds to); nothing, unlogged, where it cannot
  // decide and quietlyUndecided. `checked`, of that road, is made up to
  // the count: the early checks of one road share one, each making only
  // the steps found since the one before.
  std::optional<StatusCode> checkRoadThrough(size_t road, CheckedRoad& checked, size_t mostStates, size_t mostWork,
                                             size_t count, bool quietlyUndecided, CheckSpent& spent) const;

  // The second-slot offsets of a model whose sections stay where compiled,
  // or why it keeps one slot.
  struct FixedOffsets {
    std::vector<std::vector<uint64_t>> offsets;
    std::optional<CrampedCopy> cramped;
  };

  StatusCode calcRelocatedActivationOffsets(const kpx::Model& model, int32_t requestedSlots);
  // Per bundle the offsets of a model whose sections stay where they were
  // compiled: slot 0, and with secondSlot one copy of each hand-over
  // group's activations (handOverGroups: findHandOverGroups') in every
  // device memory they lie in, past everything slot 0 and the copies
  // before it hold there. Where a memory has no room for a copy, every
  // bundle keeps slot 0 alone. Nothing, logged, when the first slot itself
  // leaves the address space or a bundle has no input or output to copy.
  static std::optional<FixedOffsets> calcActivationOffsets(const std::vector<kpx::Bundle>& bundles, bool secondSlot,
                                                           const std::vector<int32_t>& handOverGroups,
                                                           const IoRooms& rooms, const DeviceMemories& memories);
  // For each bundle, the first bundle of its hand-over group: a reader
  // belongs with every bundle it takes bytes from on the card (`writers`,
  // per reader, ascending: findHandOvers'), transitively.
  static std::vector<int32_t> findHandOverGroups(const std::vector<std::vector<int32_t>>& writers);
  // Fills the places of every bundle and the hand-overs into each step of
  // each road, and returns per bundle, ascending, the bundles it takes
  // bytes from on the card in the copies' view, over every road that runs
  // it: of each byte of an input the runtime does not write, the bundle of
  // the latest step before it on the road that writes the byte (the one
  // rule of who hands over, which the hand-overs' places follow too). The
  // runtime writes every input from the host but one of
  // kpx::IOType::InNPU, or any input of a model the card's executor may run
  // (onCardExecutor), whose scenario writes only the user's. An address is
  // one byte whichever core's target names it (a cluster's global core and
  // its first core share memory). Nothing, logged, for a bundle of more
  // places than the check keeps apart, or when finding them takes more
  // than mostWork steps; `work` counts them. (activation_hand_overs.cpp)
  std::optional<std::vector<std::vector<int32_t>>> findHandOvers(const std::vector<kpx::Bundle>& bundles,
                                                                 const IoRooms& rooms, const DeviceMemories& memories,
                                                                 bool onCardExecutor, size_t mostWork, size_t& work);
  // Keeps the roads, each distinct one once; nothing: the road of every
  // bundle, on which requests begin anywhere. A bundle a road names that
  // the model does not have was refused with the layer graph.
  void takeRoads(const std::optional<std::vector<RequestRoad>>& roads, size_t bundles);

  int32_t slotCount_ = 0;
  std::vector<std::vector<uint64_t>> offsets_;
  std::vector<std::vector<uint64_t>> inputOffsets_;
  std::vector<std::vector<uint64_t>> outputOffsets_;
  std::vector<OffsetGroup> offsetGroups_;
  std::vector<int32_t> handOverGroups_;
  // Where each bundle of a model that is not relocatable runs: its core
  // mode (an InternalCoreMode) and, per run, its place and the memories of
  // its address cores (where its slot lies), in the order of the bundle's
  // cores.
  struct RunPlaces {
    uint8_t mode = 0;
    std::vector<CoreId> places;
    std::vector<std::vector<uint64_t>> memories;
  };
  std::vector<RunPlaces> runPlaces_;
  // Every place of every bundle, with the mode it runs in there: what the
  // file itself offers, before a launch takes some.
  std::vector<std::pair<CoreId, uint8_t>> everyPlace() const;
  // The roads of the requests, each distinct one once (a road of one step
  // hands nothing over and is not kept), and per road initialize was
  // given, the index of its own here (kNoRoad: none).
  static constexpr size_t kNoRoad = static_cast<size_t>(-1);
  std::vector<std::vector<int32_t>> roads_;
  std::vector<size_t> roadOf_;
  // Whether a request may begin at any step of a road, and end at any
  // later one (the road of every bundle), or runs a road whole.
  bool beginsAnywhere_ = false;
  // Per road of roads_, the hand-overs into each step, a list a step: a
  // long road of one hand-over a step takes that one and a word.
  using RoadHandOvers = BackToBackLists<HandOverPlaces>;
  std::vector<RoadHandOvers> handOvers_;
  // The shapes the hand-overs point to, by the places of both sides and
  // their rows.
  std::map<std::tuple<size_t, size_t, std::vector<uint64_t>>, HandOverShape> shapes_;
  // What each run of each bundle writes and reads on the card, kept to
  // word a refusal: the reasons are found again when one is made.
  struct Traffic;
  std::shared_ptr<const Traffic> traffic_;
  // The shape of the rows (per run of a writer of those places, the runs
  // of a reader of these that read what it wrote), made once.
  const HandOverShape& shapeOf(size_t writerPlaces, size_t readerPlaces, const std::vector<uint64_t>& rows,
                               const std::vector<CoreId>& writers, const std::vector<CoreId>& readers);
  // Per bundle, how many bundles before it do not follow the slots, and
  // the count of them all at the end.
  std::vector<int32_t> unfollowedBefore_;
  std::optional<CrampedCopy> crampedCopy_;
  uint8_t activationMode_ = 0;
  bool sharedActivation_ = false;
  // Set when inputs and outputs have lists of their own (the offsets of a
  // relocatable model with activation RMEM ids), whatever the mode.
  bool separateOffsets_ = false;
};

// The largest size of one axis (0 height, 1 width, 2 channel) of input or
// output `index` under sequence length seqLenIndex: its max length (or max
// cache) times the axis multiplier plus bias, rounded half away from zero.
// seqLenIndex -1 gives 0 with OK; an index outside the list, or a value that
// is negative or beyond 32 bits, gives 0 with Model_BrokenKPX, logged; no
// entry for the axis gives 0xffffffff with Model_BrokenKPX, not logged.
uint32_t getMaxSequenceSize(bool inputs, int32_t index, int32_t axis, const std::vector<kpx::SequenceLength>& seqLens,
                            int32_t seqLenIndex, StatusCode& status);

}  // namespace quenlark
