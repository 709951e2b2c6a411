#include "emu/gc_executor.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "emu/gc_executor_image.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emu/scenario_decoder.h"
#include "hwdep/hw_dep.h"

namespace emu::gc {

namespace {

using quenlark::CoreId;
using Kind = quenlark::gc_scenario::HLOp::Kind;
using PlatformCore = quenlark::constant::platform::Core;
using Section = quenlark::constant::platform::MemorySection;

// How long a waiting executor goes before it checks that its run is still
// wanted (not stopped, restarted or left by the executor's end).
constexpr auto kPoll = std::chrono::milliseconds(5);
// Copies move in pieces of this size, so none holds more memory than that.
constexpr uint64_t kCopyPiece = 1 << 16;
// The largest image the builder links.
constexpr uint64_t kLargestScenario = 0xFFFFFFFF;
constexpr size_t kLocalCores = 4;

// Bytes from the address to the end of the card region that holds it; 0
// outside every region.
uint64_t spanFrom(const AddressMap& map, uint64_t address) {
  for (const MemoryRegion& region : map.regions)
    if (address >= region.base && address - region.base < region.size) return region.size - (address - region.base);
  return 0;
}

uint32_t wordAt(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

enum class Executor::Outcome : uint8_t {
  Done = 0,
  Failed = 1,     // the run ends failed, with a fault of the card saying why
  Abandoned = 2,  // the run is no longer wanted: it ends without a report
};

// The kinds of meeting between the two clusters' executors.
enum class Executor::Handshake : uint8_t { Sync = 0, ClusterRunStart = 1, ClusterRunEnd = 2 };

const char* Executor::toString(Handshake kind) {
  switch (kind) {
    case Handshake::Sync: return "SYNC_CLUSTER";
    case Handshake::ClusterRunStart: return "the start of a RUN_CLUSTER";
    case Handshake::ClusterRunEnd: return "the end of a RUN_CLUSTER";
  }
  return "?";
}

// The runs of the two clusters' executors that one start of the host set
// going, told apart by the claim the cores were started under (the host
// claims all ten cores for a run): each cluster joins the latest session of
// its claim that it has not joined yet.
struct Executor::Session {
  uint64_t claim = 0;
  std::array<bool, 2> joined{};
  std::array<std::vector<Handshake>, 2> arrivals;  // per cluster, in order
};

struct Executor::Job {
  uint64_t run = 0;          // the global core's run index
  uint64_t executorRun = 0;  // which executor run of its global core, from 1
  std::shared_ptr<Session> session;
};

// One global core and the cores of its cluster.
struct Executor::Unit {
  CoreId core;
  size_t side = 0;  // its cluster's place among the card's global cores
  uint64_t imem = 0;
  uint64_t rmem = 0;
  Program images;  // what runs an image the core loads: the interpreter at its IMEM
  std::array<bool, kLocalCores> hasLocal{};
  std::array<CoreId, kLocalCores> locals{};
  std::array<uint64_t, kLocalCores> localImem{};
  std::array<uint64_t, kLocalCores> localRmem{};
  // Under the executor's mutex:
  std::deque<Job> jobs;
  uint64_t started = 0;
  uint64_t finished = 0;
  std::map<uint64_t, CoreFate> endFates;  // by executor run
  // The worker's own: the last interface text read, and what it says.
  std::string lastText;
  std::optional<ExecutorInterface> lastInterface;
  std::thread worker;
};

// One executor run: from the start block to HALT.
class Executor::Run {
 public:
  Run(Executor& owner, Unit& unit, const Job& job) : owner_(owner), card_(owner.card_), unit_(unit), job_(job) {}

  Outcome execute() {
    if (const Outcome prepared = prepare(); prepared != Outcome::Done) return prepared;
    size_t next = 0;  // the next high-level op
    for (size_t op = 0; op < scenario_.ops.size(); ++op) {
      if (!alive()) return Outcome::Abandoned;
      journal(op, next);
      for (; next < scenario_.hlops.size() && scenario_.source_ops[next] == op; ++next)
        if (const Outcome outcome = perform(next); outcome != Outcome::Done) return outcome;
    }
    // HALT, the last op: the run ends once every local core it started has.
    return awaitLocals();
  }

 private:
  bool alive() const {
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      if (owner_.stopping_) return false;
    }
    return card_.runInProgress(unit_.core, job_.run);
  }

  Outcome fail(uint64_t address, const std::string& why) {
    card_.recordFault(address, 0, false,
                      fmt::format("gc executor {:x}: {}",
                                  static_cast<uint32_t>(unit_.core.cluster) | static_cast<uint32_t>(unit_.core.core),
                                  why));
    return Outcome::Failed;
  }

  bool read(uint64_t address, void* dst, uint64_t size) { return card_.read(address, dst, size, Origin::Executor); }
  bool write(uint64_t address, const void* src, uint64_t size) {
    return card_.write(address, src, size, Origin::Executor);
  }

  // The interface, the start block and the scenario.
  Outcome prepare() {
    uint64_t head = 0;
    if (!read(unit_.imem, &head, sizeof head) || isa::opcodeOf(head) != isa::kExecutor)
      return fail(unit_.imem, "IMEM no longer holds the executor");
    const uint64_t textBytes = static_cast<uint32_t>(head);
    const uint64_t imemSpan = spanFrom(card_.addressMap(), unit_.imem);
    if (imemSpan < sizeof head || textBytes > imemSpan - sizeof head)
      return fail(unit_.imem, "the interface text runs past IMEM");
    std::string text(textBytes, '\0');
    if (!read(unit_.imem + sizeof head, text.data(), textBytes))
      return fail(unit_.imem, "the interface text cannot be read");
    if (!unit_.lastInterface || text != unit_.lastText) {
      std::string why;
      unit_.lastInterface = readExecutorInterface(text, why);
      unit_.lastText = std::move(text);
      if (!unit_.lastInterface) return fail(unit_.imem, "interface: " + why);
    }
    interface_ = &*unit_.lastInterface;
    executorBytes_ = executorImageSize(textBytes);

    const uint64_t blockOffset = 4 * uint64_t{interface_->startBlockIndex};
    const uint64_t rmemSpan = spanFrom(card_.addressMap(), unit_.rmem);
    uint8_t block[12] = {};
    if (rmemSpan < sizeof block || blockOffset > rmemSpan - sizeof block)
      return fail(unit_.rmem, fmt::format("the start block at RMEM word {} lies outside RMEM",
                                          interface_->startBlockIndex));
    if (!read(unit_.rmem + blockOffset, block, sizeof block))
      return fail(unit_.rmem + blockOffset, "the start block cannot be read");
    const uint32_t shift = interface_->abi.addr_shift;
    scenarioAddress_ = uint64_t{wordAt(block)} << shift;
    executorAddress_ = uint64_t{wordAt(block + 4)} << shift;
    if (const uint32_t third = wordAt(block + 8); third != 0)
      return fail(unit_.rmem + blockOffset, fmt::format("start block word 2 is 0x{:x}, not 0", third));

    const auto held = card_.findBlock(scenarioAddress_, 1);
    if (!held) return fail(scenarioAddress_, fmt::format("the scenario at 0x{:x} lies in no block", scenarioAddress_));
    const uint64_t available = held->first + held->second - scenarioAddress_;
    blob_.resize(std::min(available, kLargestScenario));
    if (!read(scenarioAddress_, blob_.data(), blob_.size()))
      return fail(scenarioAddress_, "the scenario cannot be read");
    try {
      scenario_ = decodeScenario(blob_, interface_->abi, false);
    } catch (const DecodeError& e) {
      return fail(scenarioAddress_, std::string("scenario: ") + e.what());
    }
    return Outcome::Done;
  }

  // Bytes of the high-level op's slot, 0 for an op without one.
  uint64_t slotBytes(size_t h) const {
    const auto& op = scenario_.hlops[h];
    if (op.kind == Kind::RunLocal)
      return (op.payload.size() + 4 * uint64_t{interface_->abi.lc_start_info_words} + 63) / 64 * 64;
    return scenario_.slot_offsets[h] == 0 ? 0 : op.payload.size();
  }

  void journal(size_t op, size_t firstHlop) {
    const DecodedOp& decoded = scenario_.ops[op];
    Event event;
    event.kind = EventKind::ScenarioOp;
    event.core = unit_.core;
    event.value = op;
    event.detail = decoded.name;
    for (const auto& [name, value] : decoded.params) event.detail += fmt::format(" {}=0x{:x}", name, value);
    for (size_t h = firstHlop; h < scenario_.hlops.size() && scenario_.source_ops[h] == op; ++h) {
      const auto& hlop = scenario_.hlops[h];
      if (hlop.kind == Kind::CopyData) {
        event.address = hlop.src;
        event.size = hlop.size;
      } else if (scenario_.slot_offsets[h] != 0) {
        if (event.size == 0) event.address = scenarioAddress_ + scenario_.slot_offsets[h];
        event.size += slotBytes(h);
      }
    }
    card_.journal().record(std::move(event));
  }

  Outcome perform(size_t h) {
    const auto& op = scenario_.hlops[h];
    switch (op.kind) {
      case Kind::RunLocalOnCore:
        if (op.core >= kLocalCores || !unit_.hasLocal[op.core])
          return fail(scenarioAddress_ + scenario_.slot_offsets[h], fmt::format("no local core {}", op.core));
        return startLocal(op.core, op.payload);
      case Kind::RunGlobal: return runOwnImage(op.payload);
      case Kind::ClusterRun:
        if (const Outcome met = handshake(Handshake::ClusterRunStart); met != Outcome::Done) return met;
        if (const Outcome ran = runOwnImage(op.payload); ran != Outcome::Done) return ran;
        return handshake(Handshake::ClusterRunEnd);
      case Kind::Sync:
        if (const Outcome waited = awaitLocals(); waited != Outcome::Done) return waited;
        return scenario_.origins[h] == "SYNC_CLUSTER" ? handshake(Handshake::Sync) : Outcome::Done;
      case Kind::CopyData: return copy(op.src, op.dst, op.size);
      case Kind::RunLocal: return runLocal(h);
    }
    return Outcome::Done;
  }

  // Loads an image into a local core's IMEM and starts the core, once the
  // core is through with what it ran before.
  Outcome startLocal(size_t k, const std::vector<uint8_t>& image) {
    if (const Outcome idle = awaitLocal(k); idle != Outcome::Done) return idle;
    if (!write(unit_.localImem[k], image.data(), image.size()))
      return fail(unit_.localImem[k], fmt::format("local core {}'s image does not fit its IMEM", k));
    if (!card_.start(unit_.locals[k])) return fail(unit_.localImem[k], fmt::format("local core {} cannot start", k));
    localRuns_[k] = card_.runCount(unit_.locals[k]);
    return Outcome::Done;
  }

  Outcome awaitLocal(size_t k) {
    if (localRuns_[k] == 0) return Outcome::Done;
    for (;;) {
      switch (card_.awaitRun(unit_.locals[k], localRuns_[k], kPoll)) {
        case WaitResult::Done: localRuns_[k] = 0; return Outcome::Done;
        case WaitResult::Failed:
          localRuns_[k] = 0;
          return fail(unit_.localImem[k], fmt::format("the run of local core {} failed", k));
        case WaitResult::TimedOut:
          if (!alive()) return Outcome::Abandoned;
          break;
      }
    }
  }

  Outcome awaitLocals() {
    for (size_t k = 0; k < kLocalCores; ++k)
      if (const Outcome outcome = awaitLocal(k); outcome != Outcome::Done) return outcome;
    return Outcome::Done;
  }

  // The core runs the image itself, in place of the executor, which then
  // reloads itself from the model memory the host placed it in.
  Outcome runOwnImage(const std::vector<uint8_t>& image) {
    if (!write(unit_.imem, image.data(), image.size())) return fail(unit_.imem, "the image does not fit IMEM");
    if (!card_.runNow(unit_.core, unit_.images)) return fail(unit_.imem, "the global core's image failed");
    std::vector<uint8_t> self(executorBytes_);
    if (!read(executorAddress_, self.data(), self.size()) || !write(unit_.imem, self.data(), self.size()))
      return fail(executorAddress_, fmt::format("the executor cannot reload itself from 0x{:x}", executorAddress_));
    return Outcome::Done;
  }

  // The slot's RMEM words and start-info block go to the RMEM of each local
  // core the block names, and its image from the named address to its IMEM.
  Outcome runLocal(size_t h) {
    const auto& op = scenario_.hlops[h];
    const uint64_t slot = scenario_.slot_offsets[h];
    const uint64_t rmemBytes = op.payload.size() + 4 * uint64_t{interface_->abi.lc_start_info_words};
    std::vector<uint8_t> image;
    for (size_t k = 0; k < kLocalCores; ++k) {
      const uint64_t from = op.core_imem_addr[k];
      if (from == 0) continue;
      if (!unit_.hasLocal[k]) return fail(scenarioAddress_ + slot, fmt::format("no local core {}", k));
      // Sized by the scenario: checked against the memory it goes to first.
      if (op.imem_dma_size > spanFrom(card_.addressMap(), unit_.localImem[k]))
        return fail(scenarioAddress_ + slot, fmt::format("{} bytes do not fit local core {}'s IMEM", op.imem_dma_size, k));
      image.resize(op.imem_dma_size);
      if (const Outcome idle = awaitLocal(k); idle != Outcome::Done) return idle;
      if (!write(unit_.localRmem[k], blob_.data() + slot, rmemBytes))
        return fail(unit_.localRmem[k], fmt::format("local core {}'s RMEM words do not fit its RMEM", k));
      if (!read(from, image.data(), image.size()))
        return fail(from, fmt::format("local core {}'s image cannot be read from 0x{:x}", k, from));
      if (const Outcome started = startLocal(k, image); started != Outcome::Done) return started;
    }
    return Outcome::Done;
  }

  Outcome copy(uint64_t src, uint64_t dst, uint64_t size) {
    std::vector<uint8_t> piece(std::min(size, kCopyPiece));
    for (uint64_t done = 0; done < size; done += piece.size()) {
      const uint64_t n = std::min<uint64_t>(piece.size(), size - done);
      if (!read(src + done, piece.data(), n) || !write(dst + done, piece.data(), n))
        return fail(src + done, fmt::format("a copy from 0x{:x} to 0x{:x} outside the card's memory", src, dst));
    }
    return Outcome::Done;
  }

  // Meets the other cluster's executor of the same start at its handshake
  // of the same place in order; different kinds of handshake there leave
  // both waiting for good, as on the card.
  Outcome handshake(Handshake kind) {
    Session& session = *job_.session;
    const size_t me = unit_.side;
    const size_t peer = 1 - me;
    size_t place = 0;
    {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      session.arrivals[me].push_back(kind);
      place = session.arrivals[me].size();
    }
    owner_.changed_.notify_all();
    for (;;) {
      std::optional<Handshake> met;
      {
        std::unique_lock<std::mutex> lock(owner_.mutex_);
        owner_.changed_.wait_for(lock, kPoll,
                                 [&] { return owner_.stopping_ || session.arrivals[peer].size() >= place; });
        if (session.arrivals[peer].size() >= place) met = session.arrivals[peer][place - 1];
      }
      if (met == kind) return Outcome::Done;
      if (met) {
        fail(unit_.rmem, fmt::format("at {} the other cluster's executor waits at {}", toString(kind), toString(*met)));
        return stall();
      }
      if (!alive()) return Outcome::Abandoned;
    }
  }

  Outcome stall() {
    while (alive()) {
      std::unique_lock<std::mutex> lock(owner_.mutex_);
      owner_.changed_.wait_for(lock, kPoll, [&] { return owner_.stopping_; });
    }
    return Outcome::Abandoned;
  }

  Executor& owner_;
  CardModel& card_;
  Unit& unit_;
  const Job& job_;
  const ExecutorInterface* interface_ = nullptr;
  uint64_t executorBytes_ = 0;
  uint64_t scenarioAddress_ = 0;
  uint64_t executorAddress_ = 0;
  std::vector<uint8_t> blob_;
  DecodedScenario scenario_;
  std::array<uint64_t, kLocalCores> localRuns_{};  // the run each local core was started for; 0: none
};

Executor::Executor(CardModel& card) : card_(card) {
  std::optional<quenlark::Platform> platform;
  try {
    platform.emplace(card.addressMap().hardwareName);
  } catch (const std::exception&) {
    return;  // a card without a description of its own has no global cores to serve
  }
  for (const auto cluster : platform->getClusters()) {
    const auto& clusterInfo = platform->getClusterInfo(cluster);
    const auto cores = clusterInfo.getCores();
    const CoreId global{static_cast<quenlark::Cluster>(cluster), quenlark::Core::GlobalCore};
    if (units_.size() == 2 || std::find(cores.begin(), cores.end(), PlatformCore::GlobalCore) == cores.end() ||
        !card.hasCore(global))
      continue;
    auto unit = std::make_unique<Unit>();
    unit->core = global;
    unit->side = units_.size();
    unit->imem = clusterInfo.getCoreInfo(PlatformCore::GlobalCore).getAddress(Section::IMEM);
    unit->rmem = clusterInfo.getCoreInfo(PlatformCore::GlobalCore).getAddress(Section::RMEM);
    unit->images = programs::interpreterAt(unit->imem);
    for (size_t k = 0; k < kLocalCores; ++k) {
      const auto local = static_cast<PlatformCore>(k + 1);
      const CoreId id{global.cluster, static_cast<quenlark::Core>(k + 1)};
      if (std::find(cores.begin(), cores.end(), local) == cores.end() || !card.hasCore(id)) continue;
      unit->hasLocal[k] = true;
      unit->locals[k] = id;
      unit->localImem[k] = clusterInfo.getCoreInfo(local).getAddress(Section::IMEM);
      unit->localRmem[k] = clusterInfo.getCoreInfo(local).getAddress(Section::RMEM);
    }
    units_.push_back(std::move(unit));
  }
  for (const auto& unit : units_) {
    Unit* u = unit.get();
    u->worker = std::thread([this, u] { serve(*u); });
    card_.attachProgram(u->core, [this, u](ProgramContext& context) { return onStart(*u, context); });
  }
}

Executor::~Executor() {
  for (const auto& unit : units_) card_.attachProgram(unit->core, Program{});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (const auto& unit : units_) unit->worker.join();
}

Executor::Unit* Executor::unitOf(CoreId core) {
  for (const auto& unit : units_)
    if (unit->core == core) return unit.get();
  return nullptr;
}

const Executor::Unit* Executor::unitOf(CoreId core) const {
  for (const auto& unit : units_)
    if (unit->core == core) return unit.get();
  return nullptr;
}

void Executor::setEndFate(CoreId globalCore, uint64_t nth, CoreFate fate) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Unit* unit = unitOf(globalCore); unit != nullptr && nth != 0) unit->endFates[unit->started + nth] = fate;
}

uint64_t Executor::finishedRuns(CoreId globalCore) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Unit* unit = unitOf(globalCore);
  return unit == nullptr ? 0 : unit->finished;
}

std::shared_ptr<Executor::Session> Executor::joinSession(uint64_t claim, size_t side) {
  if (!latest_ || latest_->claim != claim || latest_->joined[side]) {
    latest_ = std::make_shared<Session>();
    latest_->claim = claim;
  }
  latest_->joined[side] = true;
  return latest_;
}

bool Executor::onStart(Unit& unit, ProgramContext& context) {
  uint64_t head = 0;
  if (!context.read(unit.imem, &head, sizeof head)) return false;
  // Any other image the global core runs as the card's cores run theirs.
  if (isa::opcodeOf(head) != isa::kExecutor) return unit.images(context);
  context.deferEnd();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    unit.jobs.push_back(Job{context.runIndex(), ++unit.started, joinSession(context.lockId(), unit.side)});
  }
  changed_.notify_all();
  return true;
}

void Executor::serve(Unit& unit) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !unit.jobs.empty(); });
      if (stopping_) return;
      job = std::move(unit.jobs.front());
      unit.jobs.pop_front();
    }
    const Outcome outcome = Run(*this, unit, job).execute();
    if (outcome == Outcome::Abandoned) continue;
    CoreFate fate = CoreFate::Finish;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (const auto it = unit.endFates.find(job.executorRun); it != unit.endFates.end()) {
        fate = it->second;
        unit.endFates.erase(it);
      }
      // Counted before the end shows, so whoever sees the end sees the count.
      if (fate != CoreFate::Hang) ++unit.finished;
    }
    if (fate != CoreFate::Hang)
      card_.finishRun(unit.core, job.run, outcome == Outcome::Done && fate == CoreFate::Finish);
  }
}

}  // namespace emu::gc
