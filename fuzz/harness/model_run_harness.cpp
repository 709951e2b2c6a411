#include "model_run_harness.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "base/int128.h"
#include "device/acc_impl.h"
#include "device/device.h"
#include "emu/address_map.h"
#include "emu/card_driver.h"
#include "emu/card_model.h"
#include "emu/journal.h"
#include "emu/write_scope.h"
#include "kpx/format.h"
#include "model/model_impl.h"
#include "model/request/host_requests.h"
#include "model_core_peer.h"
#include "hwdep/hw_dep.h"

namespace model_run {
namespace {

using quenlark::StatusCode;

// One emulated card of a device, kept for the process: making one per case
// would cost more than most cases.
struct Card {
  std::unique_ptr<emu::CardModel> model;
  std::unique_ptr<quenlark::AcceleratorImpl> acc;
  // What the card holds for the accelerator alone, which every case leaves.
  std::vector<std::string> idle;
};

Card* cardFor(const std::string& deviceName) {
  static std::map<std::string, Card> cards;
  const auto found = cards.find(deviceName);
  if (found != cards.end()) return &found->second;
  StatusCode status = StatusCode::OK;
  const quenlark::DeviceConfig config = quenlark::resolveDeviceConfig(deviceName, status);
  if (status != StatusCode::OK) return nullptr;
  Card card;
  card.model = std::make_unique<emu::CardModel>(emu::addressMapFor(std::string(config.hardwareName)));
  emu::CardDriverOptions options;
  options.family =
      config.family == quenlark::DeviceFamily::Bellmir ? emu::CardFamily::Bellmir : emu::CardFamily::Tarsa;
  auto driver = std::make_unique<emu::CardDriver>(*card.model, options);
  card.acc = std::make_unique<quenlark::AcceleratorImpl>(deviceName, std::move(driver), config.family);
  // Every core runs a program that ends at once: the model's own program is
  // not what is under test.
  for (const quenlark::CoreId& core : card.model->cores())
    card.model->attachProgram(core, [](emu::ProgramContext&) { return true; });
  card.idle = card.model->ledger().describe();
  return &cards.emplace(deviceName, std::move(card)).first->second;
}

double threadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A field of /proc/self/status in bytes; 0 when it cannot be read.
uint64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream value(line.substr(prefix.size()));
    uint64_t kilobytes = 0;
    value >> kilobytes;
    return kilobytes * 1024;
  }
  return 0;
}

// Starts the peak of resident memory afresh; false where the system does
// not let it be reset.
bool resetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void takeFaults(emu::CardModel& card, RunOutcome& outcome) {
  for (const emu::AccessFault& fault : card.faults())
    outcome.faults.push_back(fmt::format("{} 0x{:x}+0x{:x}: {}", fault.write ? "write" : "read", fault.address,
                                         fault.size, fault.reason));
  card.clearFaults();
}

// The bytes of the index tables and run lists of the model's buffers.
uint64_t tableBytesOf(const quenlark::ModelImpl& model) {
  uint64_t bytes = 0;
  for (const quenlark::NPUOpDesc& desc : model.indexTables().operations())
    for (const auto* list : {&desc.inputs, &desc.outputs})
      for (const quenlark::BufferDescriptor& buffer : *list)
        bytes += sizeof(int32_t) * (buffer.hwcIndices.size() + buffer.chwIndices.size() + buffer.runSrcStarts.size() +
                                    buffer.runLengths.size() + buffer.runDstStarts.size());
  return bytes;
}

// The user values of every input and output of the Default layout the
// model's bundles hold, as their files declare them: what their index
// tables count.
quenlark::UInt128 tableElementsOf(const quenlark::ModelImpl& model) {
  quenlark::UInt128 total = 0;
  const auto add = [&total](const auto& list) {
    for (const auto& io : list)
      if (io.repositionType == kpx::RepositionType::Default)
        total += static_cast<quenlark::UInt128>(io.originalShape[0]) * io.originalShape[1] * io.originalShape[2];
  };
  for (const kpx::Bundle& bundle : quenlark::ModelCoreTestPeer::placedBundles(model)) {
    add(bundle.getInputs());
    add(bundle.getOutputs());
  }
  return total;
}

// Every write the card saw since its journal was last cleared (the launch)
// that lies neither in the blocks it allocated meanwhile nor in on-chip
// memory of the cores the model was configured for, as a fault.
void takeStrayLaunchWrites(emu::CardModel& card, const std::vector<quenlark::CoreId>& cores,
                           RunOutcome& outcome) {
  for (const std::string& write : emu::writesOutside(card.addressMap(), card.journal().events(), cores))
    outcome.faults.push_back("launch " + write);
}

// What the card's journal holds after sequence number `after`: the bytes
// moved between host and card and the host buffers taken.
void takeRequestCost(const emu::Journal& journal, uint64_t after, RequestOutcome& outcome) {
  emu::EventFilter filter;
  filter.after = after;
  for (const emu::Event& event : journal.select(filter)) {
    const bool moved = event.kind == emu::EventKind::Read || event.kind == emu::EventKind::Write;
    if (moved && (event.origin == emu::Origin::Host || event.origin == emu::Origin::Mapping))
      outcome.cardBytes += event.size;
    if (event.kind == emu::EventKind::HostBuffer && event.value == 1) outcome.hostBufferBytes += event.size;
    if (event.kind == emu::EventKind::Start) ++outcome.cardRuns;
  }
}

// The requests the harness makes and what it holds them to. Where a
// request may move bytes, and how many, is derived here from the file's
// own fields by the formulas of the format, not from what the runtime
// computed of them: a buffer's bytes at a request's counts (height times
// the height count, the row length or the width times the width count,
// the channels times the channel count rounded up to the channel block
// where a sequence length grows them, times the element's bytes); a
// recurrent request moving each part's slice of its sequence input and
// output; relocation moving each block whole.

// A request's counts of one input or output: its user extents over its
// original shape, along height, width and channel.
using Counts = std::array<uint64_t, 3>;

Counts countsOf(const kpx::Shape3& original, const std::vector<int64_t>& hwc) {
  Counts counts{1, 1, 1};
  for (size_t a = 0; a < 3 && hwc.size() == 3; ++a)
    if (original[a] != 0 && hwc[a] > 0) counts[a] = std::max<uint64_t>(1, static_cast<uint64_t>(hwc[a]) / original[a]);
  return counts;
}

quenlark::UInt128 product(const Counts& counts) {
  return static_cast<quenlark::UInt128>(counts[0]) * counts[1] * counts[2];
}

uint64_t elementBytes(kpx::DataType type) {
  switch (type) {
    case kpx::DataType::Float32: return 4;
    case kpx::DataType::Float16:
    case kpx::DataType::BInt16: return 2;
    default: return 1;
  }
}

bool hasBatchLengthWord(const kpx::Bundle& bundle) {
  const auto& ids = bundle.getRmemIds();
  return std::any_of(ids.begin(), ids.end(), [](const kpx::RmemId& id) { return id.type == kpx::RmemType::BatchSeqLen; });
}

// The row length of a buffer's NPU layout, when rows have a fixed one: its
// max batch data size, unless the bundle counts a batch in words.
uint64_t fixedRow(const kpx::Bundle& bundle, uint32_t maxBatchDataSize) {
  return hasBatchLengthWord(bundle) ? 0 : maxBatchDataSize;
}

// The bytes of one input or output at the counts.
template <typename IO>
quenlark::UInt128 bufferBytes(const kpx::Bundle& bundle, const IO& io, uint64_t channelBlock, const Counts& counts) {
  using quenlark::UInt128;
  const uint64_t row = fixedRow(bundle, io.maxBatchDataSize);
  const UInt128 pixels = row != 0 ? UInt128{row} : UInt128{io.shape[1]} * counts[1];
  UInt128 channels = UInt128{io.shape[2]} * counts[2];
  const int32_t grows = io.seqLenIndex[2];
  if (grows >= 0 && static_cast<size_t>(grows) < bundle.getSequenceLengths().size() && channelBlock != 0)
    channels = (channels + channelBlock - 1) / channelBlock * channelBlock;
  return UInt128{io.shape[0]} * counts[0] * pixels * channels * elementBytes(io.npuDataType);
}

// The channel block of the bundle's inputs (or outputs): its first core's,
// or the hardware's where the file leaves it open.
uint64_t channelBlockOf(const kpx::Bundle& bundle, const quenlark::Platform& platform, bool input) {
  if (bundle.getCores().empty()) return 0;
  const uint32_t stored = input ? bundle.getCores().front().sizePeInput : bundle.getCores().front().sizePeOutput;
  return stored >= 2 ? stored : (input ? platform.getSizePEInput() : platform.getSizePEOutput());
}

// The address at which the card finds a target: a relative one is an
// offset into the device-memory window the hardware description gives the
// target's core (the global core for the multi-core group).
uint64_t cardAddressOf(const kpx::Target& target, const quenlark::Platform& platform) {
  using Platform = quenlark::Platform;
  if (target.absolute) return target.address;
  const Platform::ClusterMap& clusters = platform.getClusterInfoMap();
  const auto cluster = clusters.find(static_cast<Platform::Cluster>(target.placementCluster()));
  if (cluster == clusters.end()) return target.address;
  Platform::Core core = static_cast<Platform::Core>(target.placementCore());
  if (core == Platform::Core::MultiCore) core = Platform::Core::GlobalCore;
  const std::vector<Platform::Core> cores = cluster->second.getCores();
  if (std::find(cores.begin(), cores.end(), core) == cores.end()) return target.address;
  return target.address + cluster->second.getCoreInfo(core).getAddress(Platform::MemorySection::DDR);
}

bool isRecurrent(kpx::InferenceScenario scenario) {
  using S = kpx::InferenceScenario;
  return scenario == S::RNN || scenario == S::LSTM || scenario == S::BackwardRNN || scenario == S::BackwardLSTM;
}

// The parts a request of the counts runs the bundle in: a recurrent one a
// part per step of its longest input, any other one part.
quenlark::UInt128 partsOf(const kpx::Bundle& bundle, const std::vector<Counts>& inputCounts) {
  quenlark::UInt128 parts = 1;
  if (isRecurrent(bundle.getInferenceScenario()))
    for (const Counts& counts : inputCounts) parts = std::max(parts, product(counts));
  return parts;
}

// One request: the user shapes of its inputs (HWC, without the batch),
// its BatchParams, and the shapes of what it gave back.
struct Request {
  std::vector<std::vector<int64_t>> inputs;
  std::vector<quenlark::BatchParam> params;
  StatusCode status = StatusCode::InternalError;
  std::vector<std::vector<int64_t>> outputs;
};

// The first variant's first and last bundles on the NPU: the request's
// inputs go to the first, its outputs come from the last.
struct Ends {
  size_t first = 0, last = 0;
};

Ends endsOf(const quenlark::ModelImpl& model) {
  Ends ends;
  const auto& variants = model.description().modelDescs();
  if (variants.empty()) return ends;
  ends.first = static_cast<size_t>(std::max(variants.front().getFirstSupportedOpDesc().bundleIndex, 0));
  ends.last = static_cast<size_t>(std::max(variants.front().getLastSupportedOpDesc().bundleIndex, 0));
  return ends;
}

// The bundles the NPU layers of the first variant run, in layer order, a
// bundle its graph names twice twice: a layer without a bundle index takes
// the bundle after the last; the indices the model has.
std::vector<size_t> layerBundles(const quenlark::ModelImpl& model) {
  const size_t bundles = quenlark::ModelCoreTestPeer::placedBundles(model).size();
  const auto& variants = model.description().modelDescs();
  std::vector<size_t> list;
  if (variants.empty()) return list;
  int32_t next = 0;
  for (const quenlark::OpDesc& op : variants.front().getOpDescs()) {
    if (op.isUnsupported) continue;
    const int32_t b = op.bundleIndex >= 0 ? op.bundleIndex : next;
    next = b + 1;
    if (b >= 0 && static_cast<size_t>(b) < bundles) list.push_back(static_cast<size_t>(b));
  }
  return list;
}

// The counts of each input (or output) of bundle b in the request: the
// request's own where b takes its inputs (gives its outputs), one step
// elsewhere.
template <typename IO>
std::vector<Counts> countsIn(const std::vector<IO>& list, bool ends, const std::vector<std::vector<int64_t>>& shapes) {
  std::vector<Counts> counts;
  for (size_t i = 0; i < list.size(); ++i)
    counts.push_back(ends && i < shapes.size() ? countsOf(list[i].originalShape, shapes[i]) : Counts{1, 1, 1});
  return counts;
}

// What the request may move and take, as its file declares its buffers at
// the request's counts. Each input and output not kept on the card moves
// once each time the request's layer graph runs its bundle (a bundle its
// graph does not name, once), but that a recurrent request of P parts
// writes a sequential input in every part and reads a state in every part
// and writes it back after all but the last; a host buffer of each is
// taken, and a staging copy of those a recurrent request moves a slice a
// part.
struct Allowance {
  quenlark::UInt128 card = kRequestOverheadBytes;
  quenlark::UInt128 host = kRequestOverheadBytes;
};

Allowance allowanceOf(const quenlark::ModelImpl& model, const Request& request) {
  using quenlark::UInt128;
  const std::vector<kpx::Bundle>& placed = quenlark::ModelCoreTestPeer::placedBundles(model);
  const quenlark::Platform& platform = *model.description().platform();
  const Ends ends = endsOf(model);
  Allowance allowance;
  std::vector<UInt128> runsOfBundle(placed.size(), 0);
  for (const size_t b : layerBundles(model)) ++runsOfBundle[b];
  for (size_t b = 0; b < placed.size(); ++b) {
    const kpx::Bundle& bundle = placed[b];
    const UInt128 runs = std::max<UInt128>(runsOfBundle[b], 1);
    const std::vector<Counts> in = countsIn(bundle.getInputs(), b == ends.first, request.inputs);
    const std::vector<Counts> out = countsIn(bundle.getOutputs(), b == ends.last, request.outputs);
    const bool recurrent = isRecurrent(bundle.getInferenceScenario());
    const UInt128 parts = partsOf(bundle, in);
    const auto add = [&](const auto& io, const Counts& counts, bool input) {
      using T = kpx::IOType;
      if (io.ioType == T::InNPU) return;
      const UInt128 bytes = bufferBytes(bundle, io, channelBlockOf(bundle, platform, input), counts);
      UInt128 times = 1;
      if (recurrent && input && io.ioType == T::SequentialNormal) times = parts;
      if (recurrent && !input && (io.ioType == T::Cell || io.ioType == T::Hidden)) times = 2 * parts - 1;
      const bool bySlice = input ? io.ioType == T::Normal : io.ioType == T::TotalHidden;
      allowance.card += bytes * times * runs;
      allowance.host += recurrent && bySlice ? 2 * bytes : bytes;
    };
    for (size_t i = 0; i < bundle.getInputs().size(); ++i) add(bundle.getInputs()[i], in[i], true);
    for (size_t o = 0; o < bundle.getOutputs().size(); ++o) add(bundle.getOutputs()[o], out[o], false);
  }
  return allowance;
}

// The runs of the card the request takes, as its file declares them: each
// NPU layer of the first variant runs its bundle once for each of the
// request's items (one without BatchParams), or, recurrent, once a part.
quenlark::UInt128 runsOf(const quenlark::ModelImpl& model, const Request& request) {
  const std::vector<kpx::Bundle>& placed = quenlark::ModelCoreTestPeer::placedBundles(model);
  const Ends ends = endsOf(model);
  const quenlark::UInt128 items = std::max<size_t>(request.params.size(), 1);
  quenlark::UInt128 runs = 0;
  for (const size_t b : layerBundles(model)) {
    const kpx::Bundle& bundle = placed[b];
    runs += isRecurrent(bundle.getInferenceScenario())
                ? partsOf(bundle, countsIn(bundle.getInputs(), b == ends.first, request.inputs))
                : items;
  }
  return runs;
}

// The work the host's walk of the request's layer graph takes, as the
// first variant's layer order declares it: the names each entry takes,
// gives and lets go of, and each host layer's run (kHostRunNames).
quenlark::UInt128 namesOf(const quenlark::ModelImpl& model) {
  const auto& variants = model.description().modelDescs();
  if (variants.empty()) return 0;
  quenlark::UInt128 names = 0;
  for (const quenlark::OpDesc& op : variants.front().getOpDescs()) {
    names += op.inputList.size() + op.outputList.size() + op.removeActList.size();
    if (op.isUnsupported) names += kHostRunNames;
  }
  return names;
}

uint64_t clamped(quenlark::UInt128 value) { return static_cast<uint64_t>(std::min<quenlark::UInt128>(value, UINT64_MAX)); }

// Where a request may move bytes: one input's or output's extent at the
// request's counts where the launch put it, in one activation slot, and
// within the placed relocation block that holds it.
struct Room {
  uint64_t start = 0;
  uint64_t end = 0;
};

uint64_t endOf(uint64_t start, quenlark::UInt128 size) {
  return size > UINT64_MAX - start ? UINT64_MAX : start + static_cast<uint64_t>(size);
}

std::vector<Room> requestRooms(const quenlark::ModelImpl& model, const Request& request) {
  const std::vector<kpx::Bundle>& placed = quenlark::ModelCoreTestPeer::placedBundles(model);
  const quenlark::ActivationLayout& activations = quenlark::ModelCoreTestPeer::activationLayout(model);
  const quenlark::Platform& platform = *model.description().platform();
  const Ends ends = endsOf(model);
  std::vector<Room> rooms;
  for (size_t b = 0; b < placed.size(); ++b) {
    const kpx::Bundle& bundle = placed[b];
    // Each block moved whole: its end by its start, for the block of the
    // highest start that holds an address.
    std::map<uint64_t, uint64_t> blocks;
    for (const kpx::RelocationInfo& relocation : bundle.getRelocationInfo())
      for (const auto& [key, block] : relocation.blocks)
        if (block.size != 0) blocks.emplace(key, endOf(key, block.size));
    const auto blockEnd = [&blocks](uint64_t address) {
      for (auto it = blocks.upper_bound(address); it != blocks.begin();) {
        --it;
        if (address < it->second) return it->second;
      }
      return UINT64_MAX;
    };
    const std::vector<Counts> in = countsIn(bundle.getInputs(), b == ends.first, request.inputs);
    const std::vector<Counts> out = countsIn(bundle.getOutputs(), b == ends.last, request.outputs);
    const quenlark::UInt128 parts = partsOf(bundle, in);
    const auto add = [&](const auto& io, const Counts& counts, bool input, bool bySlice) {
      quenlark::UInt128 bytes = bufferBytes(bundle, io, channelBlockOf(bundle, platform, input), counts);
      if (bySlice) bytes /= parts;
      for (const kpx::Target& target : io.targets) {
        for (int32_t slot = 0; slot < std::max(activations.getSlotCount(), 1); ++slot) {
          const uint64_t start =
              cardAddressOf(target, platform) +
              activations.findActivationOffset(static_cast<int32_t>(b), slot, input).value_or(0);
          const uint64_t end = endOf(start, bytes);
          rooms.push_back({start, blocks.empty() ? end : std::min(end, blockEnd(target.address) +
                                                                            (start - target.address))});
        }
      }
    };
    for (size_t i = 0; i < bundle.getInputs().size(); ++i)
      add(bundle.getInputs()[i], in[i], true, bundle.getInputs()[i].ioType == kpx::IOType::Normal);
    for (size_t o = 0; o < bundle.getOutputs().size(); ++o)
      add(bundle.getOutputs()[o], out[o], false, bundle.getOutputs()[o].ioType == kpx::IOType::TotalHidden);
  }
  return rooms;
}

// The request's transfers into and out of device memory after sequence
// number `after` that lie in no room: what a request must never touch.
void takeRequestStrays(const quenlark::ModelImpl& model, emu::CardModel& card, const std::vector<quenlark::CoreId>& cores,
                       uint64_t after, const Request& request, RunOutcome& outcome) {
  const std::vector<Room> rooms = requestRooms(model, request);
  const auto inDeviceMemory = [&](uint64_t address) {
    for (const emu::MemoryRegion& region : card.addressMap().regions)
      if (region.kind == emu::RegionKind::Ddr && address >= region.base && address - region.base < region.size)
        return true;
    return false;
  };
  emu::EventFilter filter;
  filter.after = after;
  std::vector<emu::Event> onChipWrites;
  for (const emu::Event& event : card.journal().select(filter)) {
    const bool moved = event.kind == emu::EventKind::Read || event.kind == emu::EventKind::Write;
    if (!moved || (event.origin != emu::Origin::Host && event.origin != emu::Origin::Mapping) || event.size == 0)
      continue;
    if (!inDeviceMemory(event.address)) {
      if (event.kind == emu::EventKind::Write) onChipWrites.push_back(event);
      continue;
    }
    const uint64_t end = endOf(event.address, event.size);
    const bool inRoom = std::any_of(rooms.begin(), rooms.end(),
                                    [&](const Room& room) { return event.address >= room.start && end <= room.end; });
    if (!inRoom)
      outcome.strays.push_back(fmt::format("{} 0x{:x}+0x{:x}", event.kind == emu::EventKind::Write ? "write" : "read",
                                           event.address, event.size));
  }
  // On chip a request writes its cores' own memories (their RMEM words),
  // nobody else's.
  for (const std::string& write : emu::writesOutside(card.addressMap(), onChipWrites, cores))
    outcome.strays.push_back(write);
}

// A tensor's height, width and channels at its original shape or, with
// `largest`, at its largest extents (a sequence length's largest, the
// original dimension along an axis none governs).
std::array<uint32_t, 3> extentsOf(const quenlark::BufferInfo& info, bool largest) {
  if (!largest) return {info.original_height, info.original_width, info.original_channel};
  return {std::max(info.max_height, info.original_height), std::max(info.max_width, info.original_width),
          std::max(info.max_channel, info.original_channel)};
}

// The user elements of one item of the tensors, at the extents extentsOf
// gives: 0 when some tensor has none, and more than `cap` when they are
// more than the harness hands over. `grows` is set when some axis grows
// beyond its original.
uint64_t userElements(const std::vector<quenlark::BufferInfo>& infos, bool largest, uint64_t cap, bool& grows) {
  quenlark::UInt128 total = 0;
  for (const quenlark::BufferInfo& info : infos) {
    const auto [h, w, c] = extentsOf(info, largest);
    grows = grows || h != info.original_height || w != info.original_width || c != info.original_channel;
    const quenlark::UInt128 elements = static_cast<quenlark::UInt128>(h) * w * c;
    if (elements == 0) return 0;
    total += elements;
  }
  return static_cast<uint64_t>(std::min<quenlark::UInt128>(total, cap + 1));
}

// One request of zeros in the first variant's inputs, at their original
// shapes or their largest extents, when its inputs and outputs are small
// enough to hand over, and what it moves, the runs of the card it takes and
// the work of its layer graph's walk on the host, as its file declares
// them, few enough to measure (kLargestRequestBytes, kLargestRequestRuns,
// kLargestRequestNames): the request, its cost and its allowance go into
// `outcome`'s request (with `largest`, its largest), its strays into its
// strays. A variant of batched language models gets two items, the second
// of no positions. False when no request was made.
bool sendRequest(quenlark::ModelImpl& model, emu::CardModel& card, const std::vector<quenlark::CoreId>& cores,
                 bool largest, RunOutcome& outcome) {
  const quenlark::ModelDescription& description = model.description();
  if (description.inputBufferInfos().empty() || description.npuOpDescs().empty()) return false;
  const std::vector<quenlark::BufferInfo>& inputInfos = description.inputBufferInfos().front();
  const uint64_t cap = largest ? kLargestStepsRequestElements : kLargestRequestElements;
  bool grows = false;
  const uint64_t inputElements = userElements(inputInfos, largest, cap, grows);
  const uint64_t outputElements = description.outputBufferInfos().empty()
                                      ? 0
                                      : userElements(description.outputBufferInfos().front(), largest, cap, grows);
  if ((largest && !grows) || inputElements == 0 || inputElements + outputElements > cap) return false;
  Request request;
  std::vector<std::vector<float>> storage;
  std::vector<quenlark::NDArray<float>> inputs;
  for (const quenlark::BufferInfo& info : inputInfos) {
    const auto [h, w, c] = extentsOf(info, largest);
    const std::vector<int64_t> hwc{h, w, c};
    request.inputs.push_back(hwc);
    storage.emplace_back(static_cast<size_t>(hwc[0] * hwc[1] * hwc[2]), 0.0f);
  }
  for (size_t i = 0; i < storage.size(); ++i) {
    std::vector<int64_t> shape = request.inputs[i];
    shape.insert(shape.begin(), 1);
    inputs.emplace_back(storage[i].data(), shape);
  }
  if (!description.modelDescs().empty() && description.modelDescs().front().getSupportBatchLLM())
    request.params = {{1, 0, 0}, {0, 0, 1}};
  Request planned = request;
  if (!description.outputBufferInfos().empty()) {
    for (const quenlark::BufferInfo& info : description.outputBufferInfos().front()) {
      const auto [h, w, c] = extentsOf(info, largest);
      planned.outputs.push_back({h, w, c});
    }
  }
  if (allowanceOf(model, planned).card > kLargestRequestBytes || runsOf(model, planned) > kLargestRequestRuns ||
      namesOf(model) > kLargestRequestNames)
    return false;
  const std::optional<emu::Event> before = card.journal().last({});
  const uint64_t after = before ? before->seq : 0;
  std::vector<quenlark::NDArray<float>> outputs;
  request.status = model.infer<float, float>(inputs, outputs, quenlark::MemoryFormat::HWC, 0, request.params);
  for (const quenlark::NDArray<float>& output : outputs) {
    std::vector<int64_t> shape = output.shape();
    if (shape.size() == 4) shape.erase(shape.begin());
    request.outputs.push_back(shape);
  }
  // A request refused with no arrays may have run, and read its outputs,
  // before the refusal (an output whose type cannot be converted): their
  // rooms are counted at their largest extents, the most any request of
  // the file may read.
  if (request.outputs.empty() && !description.outputBufferInfos().empty()) {
    for (const quenlark::BufferInfo& info : description.outputBufferInfos().front()) {
      const auto [h, w, c] = extentsOf(info, true);
      request.outputs.push_back({h, w, c});
    }
  }
  RequestOutcome made;
  made.tried = true;
  made.status = request.status;
  made.userElements = inputElements + outputElements;
  takeRequestCost(card.journal(), after, made);
  takeRequestStrays(model, card, cores, after, request, outcome);
  const Allowance allowance = allowanceOf(model, request);
  made.cardAllowance = clamped(allowance.card);
  made.hostAllowance = clamped(allowance.host);
  (largest ? outcome.largest : outcome.request) = made;
  return true;
}

}  // namespace

std::string RunOutcome::describe() const {
  std::string text = fmt::format("create {} ({:.1f} ms, {} KiB resident, {} KiB of tables, {} table values)",
                                 quenlark::statusCodeToString(created), createMilliseconds,
                                 createResidentGrowth >> 10, createTableBytes >> 10, tableElements);
  if (launchTried)
    text += fmt::format(", launch {} ({} KiB of tables)", quenlark::statusCodeToString(launched), tableBytes >> 10);
  const auto describeRequest = [&text](const RequestOutcome& made, const char* name) {
    if (made.tried)
      text += fmt::format(
          ", {} {} ({} user elements, {} bytes moved of {} allowed, {} bytes of host buffers of {} allowed, {} "
          "runs of the card)",
          name, quenlark::statusCodeToString(made.status), made.userElements, made.cardBytes, made.cardAllowance,
          made.hostBufferBytes, made.hostAllowance, made.cardRuns);
  };
  describeRequest(request, "infer");
  describeRequest(largest, "infer at the largest steps");
  for (const std::string& stray : strays) text += "\n  request transfer outside its buffers: " + stray;
  for (const std::string& fault : faults) text += "\n  card fault: " + fault;
  for (const std::string& left : leftovers) text += "\n  left on the card: " + left;
  return text;
}

bool RunOutcome::overspent() const { return request.overspent() || largest.overspent(); }

Cost measure(const std::function<void()>& call) {
  const bool peakReset = resetResidentPeak();
  const uint64_t residentAtStart = statusKilobytes("VmRSS");
  const double started = threadMilliseconds();
  call();
  Cost cost;
  cost.milliseconds = threadMilliseconds() - started;
  const uint64_t peak = statusKilobytes("VmHWM");
  if (peakReset && peak > residentAtStart) cost.residentGrowth = peak - residentAtStart;
  return cost;
}

void prepareLogging() {
  auto logger = std::make_shared<spdlog::logger>("model_run", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

RunOutcome runModelFile(const std::string& path, uint64_t tableElementLimit) {
  // A hostile file must not keep a case waiting for the default ten seconds.
  static const bool timeoutSet = [] { return ::setenv("ZKRUNTIME_NPU_TIMEOUT_MS", "2000", 0) == 0; }();
  static_cast<void>(timeoutSet);

  RunOutcome outcome;
  const bool peakReset = resetResidentPeak();
  const uint64_t residentAtStart = statusKilobytes("VmRSS");

  quenlark::ModelConfig config;
  config.setSingleCoreMode({{quenlark::Cluster::Cluster0, quenlark::Core::Core0}});
  std::unique_ptr<quenlark::ModelImpl> model;
  const Cost creation = measure([&] { model = quenlark::ModelImpl::create(path, config, outcome.created); });
  outcome.createMilliseconds = creation.milliseconds;
  outcome.createResidentGrowth = creation.residentGrowth;

  if (model) outcome.createTableBytes = outcome.tableBytes = tableBytesOf(*model);
  if (model) outcome.tableElements = clamped(tableElementsOf(*model));
  if (model && model->description().platform() && outcome.tableElements <= tableElementLimit) {
    Card* card = cardFor(model->description().platform()->getHardwareName());
    if (card != nullptr) {
      // A case's events are all it reads; the card lives for the process.
      card->model->journal().clear();
      outcome.launchTried = true;
      outcome.launched = model->launch(*card->acc);
      takeStrayLaunchWrites(*card->model, config.getCoreIds(), outcome);
      outcome.tableBytes = tableBytesOf(*model);
      if (outcome.launched == StatusCode::OK && sendRequest(*model, *card->model, config.getCoreIds(), false, outcome))
        sendRequest(*model, *card->model, config.getCoreIds(), true, outcome);
      static_cast<void>(model->dispose());
      takeFaults(*card->model, outcome);
      for (const std::string& held : card->model->ledger().describe())
        if (std::find(card->idle.begin(), card->idle.end(), held) == card->idle.end())
          outcome.leftovers.push_back(held);
    }
  }
  model.reset();
  const uint64_t peak = statusKilobytes("VmHWM");
  if (peakReset && peak > residentAtStart) outcome.residentGrowth = peak - residentAtStart;
  return outcome;
}

void writeModelBytes(const uint8_t* data, size_t size, const std::string& path) {
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= 8) {
    const uint32_t version = static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                             static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
    const uint32_t major = version >> 16;
    const kpx::HeaderForm form = major == 6 || major == 7 ? kpx::HeaderForm::V6ToV7 : kpx::HeaderForm::V2ToV5;
    const auto slot = static_cast<size_t>(kpx::checksumOffset(form));
    if (bytes.size() >= slot + 4) {
      std::memset(bytes.data() + slot, 0, 4);
      uint32_t sum = 0;
      for (const uint8_t b : bytes) sum += b;
      for (size_t i = 0; i < 4; ++i) bytes[slot + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
  }
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

RunOutcome runModelBytes(const uint8_t* data, size_t size, const std::string& path, uint64_t tableElementLimit) {
  writeModelBytes(data, size, path);
  return runModelFile(path, tableElementLimit);
}

void runOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("model_run_fuzz_" + std::to_string(::getpid()) + ".kpx")).string();
  const RunOutcome outcome = runModelBytes(data, size, path);
  if (outcome.harmed() || outcome.overspent()) {
    std::fprintf(stderr, "model_run: %s\n", outcome.describe().c_str());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace model_run
