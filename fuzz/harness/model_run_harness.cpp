#include "model_run_harness.h"

#include <unistd.h>

#include <algorithm>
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
#include "reposition/npu_buffer_size.h"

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

// The user elements of one item of the tensors, at their original shapes;
// 0 when some tensor has none, and more than kLargestRequestElements when
// they are more than a request the harness makes.
uint64_t userElements(const std::vector<quenlark::BufferInfo>& infos) {
  quenlark::UInt128 total = 0;
  for (const quenlark::BufferInfo& info : infos) {
    const quenlark::UInt128 elements =
        static_cast<quenlark::UInt128>(info.original_height) * info.original_width * info.original_channel;
    if (elements == 0) return 0;
    total += elements;
  }
  return static_cast<uint64_t>(std::min<quenlark::UInt128>(total, kLargestRequestElements + 1));
}

// One request of zeros in the shapes of the first variant's inputs, when its
// inputs and outputs are small enough to hand over; the NPU buffers play no
// part in the choice.
StatusCode inferOnce(quenlark::ModelImpl& model, RunOutcome& outcome) {
  const quenlark::ModelDescription& description = model.description();
  if (description.inputBufferInfos().empty() || description.npuOpDescs().empty()) return StatusCode::InternalError;
  const std::vector<quenlark::BufferInfo>& inputInfos = description.inputBufferInfos().front();
  const uint64_t inputElements = userElements(inputInfos);
  const uint64_t outputElements =
      description.outputBufferInfos().empty() ? 0 : userElements(description.outputBufferInfos().front());
  if (inputElements == 0 || inputElements + outputElements > kLargestRequestElements)
    return StatusCode::InternalError;
  std::vector<std::vector<float>> storage;
  std::vector<quenlark::NDArray<float>> inputs;
  for (const quenlark::BufferInfo& info : inputInfos)
    storage.emplace_back(size_t{info.original_height} * info.original_width * info.original_channel, 0.0f);
  for (size_t i = 0; i < storage.size(); ++i) {
    const quenlark::BufferInfo& info = inputInfos[i];
    inputs.emplace_back(storage[i].data(), std::vector<int64_t>{1, info.original_height, info.original_width,
                                                                info.original_channel});
  }
  outcome.inferTried = true;
  outcome.requestUserElements = inputElements + outputElements;
  std::vector<quenlark::NDArray<float>> outputs;
  return model.infer<float, float>(inputs, outputs, quenlark::MemoryFormat::HWC, 0, {});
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
void takeRequestCost(const emu::Journal& journal, uint64_t after, RunOutcome& outcome) {
  emu::EventFilter filter;
  filter.after = after;
  for (const emu::Event& event : journal.select(filter)) {
    const bool moved = event.kind == emu::EventKind::Read || event.kind == emu::EventKind::Write;
    if (moved && (event.origin == emu::Origin::Host || event.origin == emu::Origin::Mapping))
      outcome.requestCardBytes += event.size;
    if (event.kind == emu::EventKind::HostBuffer && event.value == 1) outcome.requestHostBufferBytes += event.size;
  }
}

// The request at the largest step counts, and where requests write: what a
// file's sequence lengths and blocks promise, held to.

// The user elements of one item of the tensors at their largest extents (a
// sequence length's largest, the original dimension along an axis none
// governs); 0 when some tensor has none or when no axis grows beyond its
// original, and more than kLargestStepsRequestElements when they are more
// than the harness hands over.
uint64_t largestUserElements(const std::vector<quenlark::BufferInfo>& infos, bool& grows) {
  quenlark::UInt128 total = 0;
  for (const quenlark::BufferInfo& info : infos) {
    const uint32_t h = std::max(info.max_height, info.original_height);
    const uint32_t w = std::max(info.max_width, info.original_width);
    const uint32_t c = std::max(info.max_channel, info.original_channel);
    grows = grows || h != info.original_height || w != info.original_width || c != info.original_channel;
    const quenlark::UInt128 elements = static_cast<quenlark::UInt128>(h) * w * c;
    if (elements == 0) return 0;
    total += elements;
  }
  return static_cast<uint64_t>(std::min<quenlark::UInt128>(total, kLargestStepsRequestElements + 1));
}

// One request of zeros with every input of the first variant at its
// largest extent, when some axis can grow and the request is small enough;
// its cost goes into the largest-request fields of outcome.
void inferAtTheLargestSteps(quenlark::ModelImpl& model, emu::CardModel& card, RunOutcome& outcome) {
  const quenlark::ModelDescription& description = model.description();
  if (description.inputBufferInfos().empty() || description.npuOpDescs().empty()) return;
  const std::vector<quenlark::BufferInfo>& inputInfos = description.inputBufferInfos().front();
  bool grows = false;
  const uint64_t inputElements = largestUserElements(inputInfos, grows);
  const uint64_t outputElements =
      description.outputBufferInfos().empty() ? 0 : largestUserElements(description.outputBufferInfos().front(), grows);
  if (!grows || inputElements == 0 || inputElements + outputElements > kLargestStepsRequestElements) return;
  std::vector<std::vector<float>> storage;
  std::vector<quenlark::NDArray<float>> inputs;
  for (const quenlark::BufferInfo& info : inputInfos) {
    const std::vector<int64_t> shape{1, std::max(info.max_height, info.original_height),
                                     std::max(info.max_width, info.original_width),
                                     std::max(info.max_channel, info.original_channel)};
    storage.emplace_back(static_cast<size_t>(shape[1] * shape[2] * shape[3]), 0.0f);
    inputs.emplace_back(storage.back().data(), shape);
  }
  const std::optional<emu::Event> before = card.journal().last({});
  outcome.largestTried = true;
  outcome.largestUserElements = inputElements + outputElements;
  std::vector<quenlark::NDArray<float>> outputs;
  outcome.largestInferred = model.infer<float, float>(inputs, outputs, quenlark::MemoryFormat::HWC, 0, {});
  RunOutcome cost;
  takeRequestCost(card.journal(), before ? before->seq : 0, cost);
  outcome.largestCardBytes = cost.requestCardBytes;
  outcome.largestHostBufferBytes = cost.requestHostBufferBytes;
}

// Where a request may move bytes: one input's or output's room where the
// launch put it, in one activation slot.
struct Room {
  uint64_t start = 0;
  uint64_t end = 0;
};

uint64_t endOf(uint64_t start, uint64_t size) {
  return size > UINT64_MAX - start ? UINT64_MAX : start + size;
}

// Every room of every input and output of every bundle: from the address
// the launch gave each target, plus each activation slot's offset, to the
// end of the placed relocation block that holds it, or for fixed addresses
// over the buffer's extent at its largest request.
std::vector<Room> requestRooms(const quenlark::ModelImpl& model) {
  const std::vector<kpx::Bundle>& placed = quenlark::ModelCoreTestPeer::placedBundles(model);
  const std::vector<quenlark::NPUOpDesc>& descs = model.description().npuOpDescs();
  const quenlark::ActivationManager& activations = quenlark::ModelCoreTestPeer::activationManager(model);
  std::vector<Room> rooms;
  for (size_t b = 0; b < placed.size() && b < descs.size(); ++b) {
    const kpx::Bundle& bundle = placed[b];
    const auto add = [&](const std::vector<kpx::Target>& targets, const quenlark::BufferDescriptor& desc,
                         bool input) {
      uint64_t largest = 0;
      if (!quenlark::largestNpuBufferBytes(desc, largest)) largest = 0;
      for (const kpx::Target& target : targets) {
        uint64_t room = largest;
        uint64_t blockStart = 0;
        bool inBlock = false;
        for (const kpx::RelocationInfo& relocation : bundle.getRelocationInfo()) {
          for (const auto& [key, block] : relocation.blocks) {
            if (target.address < key || target.address - key >= block.size || (inBlock && key <= blockStart))
              continue;
            inBlock = true;
            blockStart = key;
            room = endOf(key, block.size) - target.address;
          }
        }
        for (int32_t slot = 0; slot < std::max(activations.getSlotCount(), 1); ++slot) {
          const uint64_t start = target.address + activations.findActivationOffset(static_cast<int32_t>(b), slot,
                                                                                   input).value_or(0);
          rooms.push_back({start, endOf(start, room)});
        }
      }
    };
    for (size_t i = 0; i < bundle.getInputs().size() && i < descs[b].inputs.size(); ++i)
      add(bundle.getInputs()[i].targets, descs[b].inputs[i], true);
    for (size_t o = 0; o < bundle.getOutputs().size() && o < descs[b].outputs.size(); ++o)
      add(bundle.getOutputs()[o].targets, descs[b].outputs[o], false);
  }
  return rooms;
}

// The requests' transfers into and out of device memory after sequence
// number `after` that lie in no room: what a request must never touch.
void takeRequestStrays(const quenlark::ModelImpl& model, emu::CardModel& card, uint64_t after,
                       RunOutcome& outcome) {
  const std::vector<Room> rooms = requestRooms(model);
  const auto inDeviceMemory = [&](uint64_t address) {
    for (const emu::MemoryRegion& region : card.addressMap().regions)
      if (region.kind == emu::RegionKind::Ddr && address >= region.base && address - region.base < region.size)
        return true;
    return false;
  };
  emu::EventFilter filter;
  filter.after = after;
  for (const emu::Event& event : card.journal().select(filter)) {
    const bool moved = event.kind == emu::EventKind::Read || event.kind == emu::EventKind::Write;
    if (!moved || (event.origin != emu::Origin::Host && event.origin != emu::Origin::Mapping) || event.size == 0 ||
        !inDeviceMemory(event.address))
      continue;
    const uint64_t end = endOf(event.address, event.size);
    const bool inRoom = std::any_of(rooms.begin(), rooms.end(),
                                    [&](const Room& room) { return event.address >= room.start && end <= room.end; });
    if (!inRoom)
      outcome.strays.push_back(fmt::format("{} 0x{:x}+0x{:x}", event.kind == emu::EventKind::Write ? "write" : "read",
                                           event.address, event.size));
  }
}

}  // namespace

std::string RunOutcome::describe() const {
  std::string text = fmt::format("create {} ({:.1f} ms, {} KiB resident, {} KiB of tables)",
                                 quenlark::statusCodeToString(created), createMilliseconds,
                                 createResidentGrowth >> 10, createTableBytes >> 10);
  if (launchTried)
    text += fmt::format(", launch {} ({} KiB of tables)", quenlark::statusCodeToString(launched), tableBytes >> 10);
  if (inferTried)
    text += fmt::format(", infer {} ({} user elements, {} bytes moved, {} bytes of host buffers)",
                        quenlark::statusCodeToString(inferred), requestUserElements, requestCardBytes,
                        requestHostBufferBytes);
  if (largestTried)
    text += fmt::format(", infer at the largest steps {} ({} user elements, {} bytes moved, {} bytes of host buffers)",
                        quenlark::statusCodeToString(largestInferred), largestUserElements, largestCardBytes,
                        largestHostBufferBytes);
  for (const std::string& stray : strays) text += "\n  request transfer outside its buffers: " + stray;
  for (const std::string& fault : faults) text += "\n  card fault: " + fault;
  for (const std::string& left : leftovers) text += "\n  left on the card: " + left;
  return text;
}

bool RunOutcome::overspent() const {
  const uint64_t allowed = kRequestBytesPerUserElement * requestUserElements + kRequestOverheadBytes;
  const uint64_t largest = kRequestBytesPerUserElement * largestUserElements + kRequestOverheadBytes;
  return requestCardBytes > allowed || requestHostBufferBytes > allowed || largestCardBytes > largest ||
         largestHostBufferBytes > largest;
}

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

RunOutcome runModelFile(const std::string& path) {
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
  if (model && model->description().platform()) {
    Card* card = cardFor(model->description().platform()->getHardwareName());
    if (card != nullptr) {
      // A case's events are all it reads; the card lives for the process.
      card->model->journal().clear();
      outcome.launchTried = true;
      outcome.launched = model->launch(*card->acc);
      takeStrayLaunchWrites(*card->model, config.getCoreIds(), outcome);
      outcome.tableBytes = tableBytesOf(*model);
      if (outcome.launched == StatusCode::OK) {
        const std::optional<emu::Event> launched = card->model->journal().last({});
        const uint64_t after = launched ? launched->seq : 0;
        outcome.inferred = inferOnce(*model, outcome);
        takeRequestCost(card->model->journal(), after, outcome);
        inferAtTheLargestSteps(*model, *card->model, outcome);
        takeRequestStrays(*model, *card->model, after, outcome);
      }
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

RunOutcome runModelBytes(const uint8_t* data, size_t size, const std::string& path) {
  writeModelBytes(data, size, path);
  return runModelFile(path);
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
