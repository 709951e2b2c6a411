#pragma once

// A launched model as a watchdog sees it, on an emulated card: the test
// builds the bundles, the bench reads them back as a model file gives them,
// describes them, places their activation slots and fills the model view;
// device memory, host buffers and programs come from the card's Driver and
// go back when the bench goes, so the card's final check sees any leak of
// the watchdog's own.

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_ids.h"
#include "emu/isa.h"
#include "emu/programs.h"
#include "emulated_card.h"
#include "exec/npu_watchdog.h"
#include "exec/watchdog_model_view.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx/model.h"
#include "kpx_model_builder.h"

namespace wdtest {

using namespace quenlark;
using namespace devtest;

constexpr uint8_t kSingle = 0;
constexpr uint8_t kMulti = 1;
constexpr uint8_t kGlobal = 2;

// A core of the model file for a CoreId.
kpx::CoreConfig coreOf(CoreId core, kpx::CoreMode mode = kpx::CoreMode::Single);
// An absolute placement on the core.
kpx::Target at(CoreId core, uint64_t address);
// An int8 input or output of `size` bytes (1 x 1 x size) on the targets.
kpx::Input input(uint32_t size, std::vector<kpx::Target> targets, kpx::IOType type = kpx::IOType::Normal);
kpx::Output output(uint32_t size, std::vector<kpx::Target> targets, kpx::IOType type = kpx::IOType::Normal);

// A bundle on one core: a 64-byte input at `base`, a 64-byte output at
// base + 0x1000 and a device-memory section at base + 0x2000 (so that a
// second activation slot has its place), with the RMEM ids.
kpx::Bundle bundleAt(CoreId core, uint64_t base, std::vector<kpx::RmemId> rmemIds = {});
kpx::RmemId rmemId(kpx::RmemType type, uint32_t index);
constexpr uint64_t kOutputOffset = 0x1000;
constexpr uint32_t kPortSize = 64;

// The card's program that adds one to `length` bytes from `in` to `out`;
// with an offset word, both addresses move by that RMEM word; with a length
// word, the length is that RMEM word's value.
std::vector<uint64_t> addOneProgram(const std::string& hardware, uint64_t in, uint64_t out,
                                    std::optional<uint32_t> offsetWord = std::nullopt,
                                    std::optional<uint32_t> lengthWord = std::nullopt, uint32_t length = kPortSize);

// The cores a lock was granted and the two tokens it reported.
struct Lock {
  CoreId core{Cluster::Error, Core::Error};
  uint64_t previous = 0;
  uint64_t id = 0;
};

class WatchdogBench {
 public:
  explicit WatchdogBench(const std::string& device = "tarsa-rb", emu::CardDriverOptions options = {});
  // Gives back the device memory and host buffers of the test.
  ~WatchdogBench();
  WatchdogBench(const WatchdogBench&) = delete;
  WatchdogBench& operator=(const WatchdogBench&) = delete;

  emu::CardModel& card() { return acc.card(); }
  Driver& driver() { return acc.driver(); }
  emu::CardDriver& cardDriver() { return acc.cardDriver(); }
  emu::Journal& journal() { return card().journal(); }

  // A block of device memory of the Driver's, where the card likes or at
  // `at`.
  uint64_t allocate(uint64_t size, uint64_t at = 0);
  // The bundles as a model file gives them back, one descriptor each, the
  // activation slots (one, or two with an activation RMEM id) and the view;
  // a section-images program per bundle without chunks.
  void load(std::vector<kpx::Bundle> bundles, std::vector<uint8_t> coreModes, std::vector<CoreId> targetCores);
  // A model of one bundle (bundleAt) on core 0 of cluster 0, in device memory of its
  // own whose address it returns, whose core adds one from its input to its
  // output.
  uint64_t loadAddOneModel();
  // A watchdog of the model, built with the status expected.
  std::unique_ptr<NPUWatchdog> watchdog(uint8_t mode, std::vector<CoreId> cores,
                                        StatusCode expected = StatusCode::OK);

  // A host buffer of the Driver's holding the bytes.
  uint8_t* hostBytes(const std::vector<uint8_t>& bytes);
  // A chunk of the program words for the core at the address.
  BinaryChunk chunk(CoreId core, uint64_t address, const std::vector<uint64_t>& words);
  // The interpreter program of the card's ISA, placed at the start of the
  // core's IMEM and run there.
  BinaryChunk imemProgram(CoreId core, const std::vector<uint64_t>& words);
  uint64_t imemOf(CoreId core) { return sectionOf(core, Platform::MemorySection::IMEM); }
  uint64_t rmemOf(CoreId core) { return sectionOf(core, Platform::MemorySection::RMEM); }
  uint64_t sectionOf(CoreId core, Platform::MemorySection section);

  // A buffer of the Driver's with a status in the state.
  TrackedBuffer tracked(const std::vector<uint8_t>& bytes, uint8_t state = BufferStatus::kDone);
  // A Task of the bundle with one buffer per list entry: the inputs hold the
  // bytes and are done, the outputs are zero-filled and pending.
  Task task(int32_t bundle, const std::vector<std::vector<std::vector<uint8_t>>>& inputs,
            const std::vector<std::vector<uint64_t>>& outputSizes, uint8_t mode = kSingle);

  // Locks the cores through the Driver, as the scheduler does.
  Lock lock(const std::vector<CoreId>& candidates, uint8_t mode = kSingle);
  // Runs the Task on the watchdog after locking it; its completion value.
  bool run(NPUWatchdog& watchdog, Task& task, int32_t slot = 0, StatusCode expected = StatusCode::OK);

  uint64_t activationOffset(int32_t bundle, int32_t slot, bool input) const {
    return activations.getActivationOffset(bundle, slot, input);
  }
  std::vector<uint8_t> bytesOf(const TrackedBuffer& buffer) const;
  std::vector<uint8_t> deviceBytes(uint64_t address, uint64_t size);

  zktest::EmulatedAccelerator acc;
  kpx::Model model;
  std::vector<NPUOpDesc> descs;
  ActivationLayout activations;
  WatchdogModelView view;

 private:
  std::vector<uint64_t> blocks_;
  std::deque<zktest::HostBuffer> buffers_;
};

// The little-endian bytes of an RMEM word.
std::vector<uint8_t> wordBytes(uint32_t value);

// Each element plus the value, as the card's add-one moves make it.
std::vector<uint8_t> plus(const std::vector<uint8_t>& bytes, uint8_t value);

// The journal's events of the kind on the address, in order.
std::vector<emu::Event> eventsAt(emu::Journal& journal, emu::EventKind kind, uint64_t address);

}  // namespace wdtest
