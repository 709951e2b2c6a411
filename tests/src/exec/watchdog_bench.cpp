/*
 * Builds small model bundles and add-one programs, and gives tests a bench that turns them into a
 * loaded model, a watchdog and tasks on an emulated card. The order is load, then watchdog, then
 * run: load fills the view from which a watchdog is created, and run locks the watchdog's cores
 * before handing it the task. Host bytes behind chunks and tracked buffers belong to the bench, so
 * they stay valid only as long as it does.
 */
#include "watchdog_bench.h"

#include <gtest/gtest.h>

#include <cstring>


namespace wdtest {

// The enum values of the CoreId go into the model file as plain numbers, so both sides must number
// clusters and cores alike.
kpx::CoreConfig coreOf(CoreId core, kpx::CoreMode mode) {
  return zktest::makeCore(static_cast<uint32_t>(core.cluster), static_cast<uint32_t>(core.core), mode);
}

// The absolute flag makes the address count as it stands; without it, it would be an offset into
// the core's DDR window.
kpx::Target at(CoreId core, uint64_t address) {
  kpx::Target target = zktest::makeTarget(coreOf(core), address);
  target.absolute = true;
  return target;
}

kpx::Input input(uint32_t size, std::vector<kpx::Target> targets, kpx::IOType type) {
  kpx::Input in = zktest::makeInput({1, 1, size}, {1, 1, size}, {1, 1, size}, std::move(targets));
  in.ioType = type;
  return in;
}

kpx::Output output(uint32_t size, std::vector<kpx::Target> targets, kpx::IOType type) {
  kpx::Output out = zktest::makeOutput({1, 1, size}, {1, 1, size}, {1, 1, size}, std::move(targets));
  out.ioType = type;
  return out;
}

// For base 0x800100000 the output lies at 0x800101000 and the 0x1000-byte section at 0x800102000,
// so a caller needs 0x3000 bytes from base.
kpx::Bundle bundleAt(CoreId core, uint64_t base, std::vector<kpx::RmemId> rmemIds) {
  kpx::Bundle bundle = zktest::makeBundle({coreOf(core)});
  bundle.setInputs({input(kPortSize, {at(core, base)})});
  bundle.setOutputs({output(kPortSize, {at(core, base + kOutputOffset)})});
  bundle.setSectionBinaries({zktest::makeSection(kpx::SectionIdentifier::DDR, 0x1000, {at(core, base + 0x2000)})});
  bundle.setRmemIds(std::move(rmemIds));
  return bundle;
}

kpx::RmemId rmemId(kpx::RmemType type, uint32_t index) { return {type, index, 1.0f, 0.0f}; }

std::vector<uint64_t> addOneProgram(const std::string& hardware, uint64_t in, uint64_t out,
                                    std::optional<uint32_t> offsetWord, std::optional<uint32_t> lengthWord,
                                    uint32_t length) {
  emu::isa::ProgramBuilder program(hardware);
  program.marker().source(in);
  // The offset call follows the address it applies to: once after the source and once after the
  // target, with the same word.
  if (offsetWord) program.addRmemToSource(*offsetWord);
  program.target(out);
  if (offsetWord) program.addRmemToTarget(*offsetWord);
  // A length word takes precedence: the length argument is then ignored and zero stands in the
  // move itself.
  if (lengthWord) program.lengthFromRmem(*lengthWord).addOne(0);
  else program.addOne(length);
  return program.close();
}

WatchdogBench::WatchdogBench(const std::string& device, emu::CardDriverOptions options) : acc(device, options) {}

// A destructor has no status to return, so a block that cannot be freed is reported as a test
// failure. The host buffers go here too, while the Driver still exists.
WatchdogBench::~WatchdogBench() {
  for (const uint64_t block : blocks_) EXPECT_EQ(driver().freeModelMemory(block), StatusCode::OK);
  buffers_.clear();
}

uint64_t WatchdogBench::allocate(uint64_t size, uint64_t at) {
  uint64_t address = 0;
  EXPECT_EQ(driver().allocateModelMemory(size, &address, at), StatusCode::OK);
  blocks_.push_back(address);
  return address;
}

// All per-bundle lists follow the order of the bundles, so coreModes needs one entry for each
// bundle. The descriptors are built from the bundles read back into the model member, not from the
// arguments.
void WatchdogBench::load(std::vector<kpx::Bundle> bundles, std::vector<uint8_t> coreModes,
                         std::vector<CoreId> targetCores) {
  model = zktest::writeAndRead(zktest::makeModel(std::move(bundles)));
  const Platform& platform = *acc.acc().platform();
  descs.clear();
  for (const kpx::Bundle& bundle : model.getBundles()) {
    // Starting from an error means a descriptor that never sets its status fails the check below.
    StatusCode status = StatusCode::InternalError;
    descs.emplace_back(bundle, platform, status);
    EXPECT_EQ(status, StatusCode::OK);
    descs.back().buildIndexTables();  // as a launch does
  }
  // A failed ASSERT returns from load at once, leaving the view unfilled; it also requires this
  // method to return void.
  ASSERT_EQ(activations.initialize(model, false, 2, platform, ioRoomsOf(descs)), StatusCode::OK);
  view.opDescs = descs;
  view.bundles = model.getBundles();
  view.bundleCoreModes = std::move(coreModes);
  view.targetCores = std::move(targetCores);
  view.activationLayout = &activations;
  view.programs.assign(descs.size(), BundleProgram{});
  view.supplementaryPrograms.assign(descs.size(), SupplementaryPrograms{});
}

uint64_t WatchdogBench::loadAddOneModel() {
  const uint64_t base = allocate(0x100000);
  load({bundleAt(c00, base)}, {kSingle}, {c00});
  card().attachProgram(c00, emu::programs::addOne(base, base + kOutputOffset, kPortSize));
  return base;
}

// A refused creation gives nullptr, so a test that expects an error checks the status here and can
// ignore the result.
std::unique_ptr<NPUWatchdog> WatchdogBench::watchdog(uint8_t mode, std::vector<CoreId> cores,
                                                     StatusCode expected) {
  Result<std::unique_ptr<NPUWatchdog>> watchdog = NPUWatchdog::create(view, acc.acc(), mode, std::move(cores), 0);
  EXPECT_EQ(watchdog.status(), expected);
  return watchdog ? std::move(watchdog).value() : nullptr;
}

// Empty input still takes a buffer of one byte. The deque keeps earlier buffers in place as it
// grows.
uint8_t* WatchdogBench::hostBytes(const std::vector<uint8_t>& bytes) {
  zktest::HostBuffer& buffer = buffers_.emplace_back(driver(), std::max<size_t>(bytes.size(), 1));
  buffer.fill(bytes);
  return buffer.data();
}

BinaryChunk WatchdogBench::chunk(CoreId core, uint64_t address, const std::vector<uint64_t>& words) {
  const std::vector<uint8_t> bytes = emu::isa::bytesOf(words);
  return BinaryChunk{hostBytes(bytes), bytes.size(), core, address};
}

// Attaches the interpreter at once, but only prepares the program words: the chunk must still be
// copied to IMEM before the core can run them.
BinaryChunk WatchdogBench::imemProgram(CoreId core, const std::vector<uint64_t>& words) {
  card().attachProgram(core, emu::programs::interpreter());
  return chunk(core, imemOf(core), words);
}

uint64_t WatchdogBench::sectionOf(CoreId core, Platform::MemorySection section) {
  return acc.acc().platform()->getClusterInfo(static_cast<Platform::Cluster>(core.cluster))
      .getCoreInfo(static_cast<Platform::Core>(core.core))
      .getAddress(section);
}

// The size is that of the bytes given, so an empty list gives a buffer of size 0 over a one-byte
// allocation.
TrackedBuffer WatchdogBench::tracked(const std::vector<uint8_t>& bytes, uint8_t state) {
  auto status = std::make_shared<BufferStatus>();
  status->state = state;
  return TrackedBuffer{Buffer{reinterpret_cast<int8_t*>(hostBytes(bytes)), bytes.size()}, status};
}

// Outer lists become entries of the task and inner ones their buffers: output sizes {{64}, {16,
// 16}} give two entries, the second with two buffers of 16 bytes.
Task WatchdogBench::task(int32_t bundle, const std::vector<std::vector<std::vector<uint8_t>>>& inputs,
                         const std::vector<std::vector<uint64_t>>& outputSizes, uint8_t mode) {
  Task task;
  task.bundleIndex = bundle;
  task.lastBundleIndex = bundle;
  task.coreMode = mode;
  for (const auto& list : inputs) {
    auto& buffers = task.inputBuffers.emplace_back();
    for (const auto& bytes : list) buffers.push_back(tracked(bytes));
  }
  for (const auto& list : outputSizes) {
    auto& buffers = task.outputBuffers.emplace_back();
    for (const uint64_t size : list) buffers.push_back(tracked(std::vector<uint8_t>(size, 0), BufferStatus::kPending));
  }
  task.dmaSync = std::make_shared<DmaSyncManager>();
  return task;
}

// Only takes the lock; releasing it is left to the caller or the watchdog.
Lock WatchdogBench::lock(const std::vector<CoreId>& candidates, uint8_t mode) {
  Lock lock;
  EXPECT_EQ(driver().lockCore(candidates, &lock.core, mode, &lock.previous, &lock.id), StatusCode::OK);
  return lock;
}

// A task can pass through here once, as its promise gives out a single future. The wait has no
// limit, so runTask must set the completion even when it returns an error.
bool WatchdogBench::run(NPUWatchdog& watchdog, Task& task, int32_t slot, StatusCode expected) {
  const Lock held = lock(watchdog.cores(), watchdog.coreMode());
  std::future<bool> done = task.completion.get_future();
  EXPECT_EQ(watchdog.runTask(task, slot, held.previous, held.id), expected);
  return done.get();
}

std::vector<uint8_t> WatchdogBench::bytesOf(const TrackedBuffer& buffer) const {
  const auto* data = reinterpret_cast<const uint8_t*>(buffer.buffer.data);
  return {data, data + buffer.buffer.size};
}

std::vector<uint8_t> WatchdogBench::deviceBytes(uint64_t address, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_TRUE(card().memory().read(address, bytes.data(), size));
  return bytes;
}

// 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> wordBytes(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// Wraps at a byte: 255 plus 1 gives 0.
std::vector<uint8_t> plus(const std::vector<uint8_t>& bytes, uint8_t value) {
  std::vector<uint8_t> result = bytes;
  for (uint8_t& b : result) b = static_cast<uint8_t>(b + value);
  return result;
}

std::vector<emu::Event> eventsAt(emu::Journal& journal, emu::EventKind kind, uint64_t address) {
  emu::EventFilter filter;
  filter.kind = kind;
  filter.address = address;
  return journal.select(filter);
}

}  // namespace wdtest
