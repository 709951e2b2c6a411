#pragma once

// The executor of one target core, or one group of cores, of a launched
// model in one core mode. It has no thread of its own: whoever holds the
// lock of its cores (a scheduler worker, or the model core for NPU-resident
// data) calls runTask, which writes the Task's inputs, prepares RMEM and
// instruction memory, starts the cores and waits for them with a timeout,
// reads the outputs back, releases the cores and settles the Task.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "device/task.h"
#include "exec/carried_program.h"
#include "exec/core_address_table.h"
#include "exec/watchdog_model_view.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

class AcceleratorImpl;
class Driver;

// The completion of a Task that has run, kept by the worker that ran it
// while it prepares its next Task, which is already waiting: settling wakes
// the Task's submitter, which on a small machine takes the processor from
// the worker between one run and the next. The worker settles it before
// the next Task's lock and before it waits for anything else: a lock may
// wait for another holder of the core, and the finished request never
// waits for a lock of a Task that is not its own.
class DeferredCompletion {
 public:
  DeferredCompletion() = default;
  ~DeferredCompletion() { settle(); }
  DeferredCompletion(const DeferredCompletion&) = delete;
  DeferredCompletion& operator=(const DeferredCompletion&) = delete;

  // Keeps the completion of a Task that ran (true); one kept before is
  // settled first.
  void keep(std::promise<bool>&& completion) {
    settle();
    completion_ = std::move(completion);
    pending_ = true;
  }
  bool pending() const { return pending_; }
  // Settles the kept completion, if any.
  void settle() {
    if (!pending_) return;
    pending_ = false;
    completion_.set_value(true);
  }

 private:
  std::promise<bool> completion_;
  bool pending_ = false;
};

// Told of a failed run once the cores are back, before the Task is settled
// failed. `requestsOwn`: the Task failed on its
// request's data on the host (an input that its producer failed, or a
// conversion of the request's data on the direct road), and nothing of the
// card is amiss; otherwise the card failed, hung or refused a transfer.
// The scheduler ends the model's launch here on the card's failures, so
// that nobody hears of such a failure before the launch it ends has ended.
using RunFailureHook = std::function<void(bool requestsOwn)>;

// Two words at most this many words apart share a run: a write costs the
// card more than the bytes of such a gap.
inline constexpr uint32_t kRmemGapWords = 64;

// The primary core's RMEM words of one bundle as host words, in runs of
// ascending index: the words the bundle names, and the few between two of
// them that lie close, zero-filled, so that words side by side go in one
// write. Farther apart, the words between are none of the bundle's and no
// request writes them: a file naming words far apart costs a request no
// more than one naming them side by side. Null for a bundle of another core
// mode or one without RMEM words.
struct RmemImage {
  // RMEM words firstIndex to firstIndex + count - 1, written as one.
  struct Run {
    uint32_t firstIndex = 0;  // RMEM word index of the first
    uint32_t position = 0;    // its place in `words`
    uint32_t count = 0;
  };
  uint32_t* words = nullptr;
  uint64_t size = 0;  // bytes
  uint32_t firstWordIndex = 0;
  // Of each word of the bundle's list, in its order, its place in `words`.
  std::vector<uint32_t> positions;
  std::vector<Run> runs;
};

// The developer dump of device memory after each run of a Task part.
struct DumpSetting {
  bool enabled = false;
  int32_t delayMs = 0;
  // Ends in "/".
  std::string directory;
};

class NPUWatchdog {
 public:
  // Every wait lasts this long unless ZKRUNTIME_NPU_TIMEOUT_MS says otherwise.
  static constexpr uint64_t kDefaultTimeoutNs = 10'000'000'000;
  // The largest count of milliseconds whose count of nanoseconds fits in 64
  // bits.
  static constexpr uint64_t kMaxTimeoutMs = UINT64_MAX / 1'000'000;
  // What a longer one waits: the most nanoseconds 64 bits hold.
  static constexpr uint64_t kLongestTimeoutNs = UINT64_MAX;
  // The largest device-memory dump written.
  static constexpr uint64_t kMaxDumpSize = 0x3e7fffff;
  // A timed-out run sleeps this long when ZKRUNTIME_DEV_SLEEP_ON_TIMEOUT
  // exists, so that a developer can look at the stuck card.
  static constexpr uint64_t kSleepOnTimeoutSeconds = 864'000;

  // The watchdog of `cores` in the core mode (an InternalCoreMode), whose
  // primary core is cores[index]. The model view must outlive the watchdog.
  // Otherwise the reason no watchdog can be used, logged: a bundle of the
  // core mode without registers, RMEM words or targets for one of its cores,
  // a core the hardware description lacks, or a host buffer the driver
  // refused.
  static Result<std::unique_ptr<NPUWatchdog>> create(const WatchdogModelView& model, AcceleratorImpl& accelerator,
                                                     uint8_t coreMode, std::vector<CoreId> cores, int32_t index);
  ~NPUWatchdog();
  NPUWatchdog(const NPUWatchdog&) = delete;
  NPUWatchdog& operator=(const NPUWatchdog&) = delete;

  // Runs every part of the Task on the cores the caller has locked (the two
  // tokens are what Driver::lockCore reported for that lock) and settles it:
  // completion true and outputs done, or completion false and pending
  // outputs failed. The cores are released whatever happens, on a failure
  // before the Task is settled, and then `onFailure` runs. slot is the
  // activation slot the caller holds for the run (slot 0 for a pinned
  // run); -1, for none, only for a supplementary run, which writes no
  // activations: a regular Task without one is refused (InternalError).
  // The watchdog hands out no slots: it runs once its cores are locked,
  // and slots are taken before cores.
  // With `deferred`, this Task's own true completion is kept in it instead
  // of being settled; the caller settles it before it locks a core or
  // waits for anything else.
  StatusCode runTask(Task& task, int32_t slot, uint64_t previousToken, uint64_t newToken,
                     DeferredCompletion* deferred = nullptr, const RunFailureHook& onFailure = {});
  // Releases the watchdog's cores: every one in core mode Global, otherwise
  // the primary core. Tries them all; the first failure is returned.
  StatusCode unlockCores();
  // A lock of the watchdog's cores that its caller gives back without a
  // run: where nobody ran since the watchdog's own last lock, this one is
  // as good as its own, and its next run loads nothing again for it.
  void keepUnusedLock(uint64_t previousToken, uint64_t newToken) ZK_EXCLUDES(runMutex_);

  // Writes the model's device memory to the file; failures are logged only.
  void dumpDDRBin(int32_t delayMs, const std::string& path);

  // ZKRUNTIME_NPU_TIMEOUT_MS: overridden set and timeoutNs filled when it
  // holds a number of milliseconds; more than kMaxTimeoutMs, however many
  // digits, waits kLongestTimeoutNs (warned). Anything else leaves the
  // default (the reader logs what it refused).
  static void parseTimeoutOverrideNS(uint64_t& timeoutNs, bool& overridden);
  // ZKRUNTIME_DEV_DUMP_DDR_BIN: "<delay ms>;<directory>". A value that is not
  // of that form, or names no directory, leaves the dump off (warned).
  static DumpSetting parseDumpSetting();
  // The dump file of a part: the directory (ending in "/") and a name made of
  // numbers only, so it never leaves the directory.
  static std::string dumpFilePath(const std::string& directory, int32_t bundle, int32_t part);
  // Whether a timed-out run sleeps: the variable exists, whatever it holds.
  static bool sleepOnTimeoutRequested();

  uint8_t coreMode() const { return coreMode_; }
  const std::vector<CoreId>& cores() const { return cores_; }
  CoreId primaryCore() const { return primaryCore_; }
  const std::vector<CoreAddressTable>& addressTables() const { return addressTables_; }
  const std::vector<bool>& postThroughQueue() const { return postThroughQueue_; }
  const std::vector<RmemImage>& rmemImages() const { return rmemImages_; }
  const std::map<CoreId, uint64_t>& rmemBases() const { return rmemBases_; }
  const std::vector<CoreId>& rmemCores() const { return rmemCores_; }
  bool writeRmem() const { return writeRmem_; }
  bool timeoutOverridden() const { return timeoutOverridden_; }
  // The timeout every wait uses.
  uint64_t timeoutNs() const { return timeoutOverridden_ ? timeoutNs_ : kDefaultTimeoutNs; }
  const DumpSetting& dumpSetting() const { return dump_; }

 private:
  // The steps of a run, for one part of a Task that checkTask accepted.
  // infer holds the run's lock throughout: RMEM and program preparation, the
  // start and the wait.
  // requestsOwn is set when the failure is the request's data's (see
  // RunFailureHook).
  StatusCode dispatchInput(Task& task, int32_t part, int32_t slot, bool& requestsOwn);
  StatusCode infer(Task& task, int32_t slot) ZK_EXCLUDES(runMutex_);
  StatusCode retrieveOutput(Task& task, int32_t part, int32_t slot, bool& requestsOwn);
  // RMEM and instruction-memory preparation inside infer. reloadOrNewBundle
  // and reload are what infer decided; initStartCarriesRmem is the bundle
  // program's flag. Sets reload when the program must be written again to
  // carry the request's RMEM values.
  StatusCode initRmem(const Task& task, int32_t slot, bool reloadOrNewBundle, bool& reload, bool initStartCarriesRmem)
      ZK_REQUIRES(runMutex_);
  // The watchdog's copies of a bundle's INITSTART program, made at its
  // first run; null when no program of the cores writes a word whose value
  // the runs give.
  Result<CarriedProgram*> carriedProgram(int32_t bundle) ZK_REQUIRES(runMutex_);
  // Which of the bundle's words whose values the runs give the chunks of
  // the cores write (words, leavesWords); a chunk the scan refuses fails,
  // logged.
  StatusCode findCarriedWords(int32_t bundle, const std::vector<BinaryChunk>& chunks, CarriedProgram& program) const;
  // Puts the run's values, from the filled RMEM image, into the program's
  // own RMEM writes; sets reload, and marks the cores for a reload, when
  // they changed or the program must be written again anyway.
  StatusCode carryRmemInProgram(const Task& task, CarriedProgram& program, bool& reload) ZK_REQUIRES(runMutex_);
  StatusCode copyNpuBinary(const Task& task) ZK_REQUIRES(runMutex_);
  StatusCode setInitStartForPinnedMemory(const Task& task) ZK_REQUIRES(runMutex_);

  NPUWatchdog(const WatchdogModelView& model, AcceleratorImpl& accelerator, uint8_t coreMode,
              std::vector<CoreId> cores);
  // The steps of construction that can fail, in their order.
  StatusCode initialize(int32_t index);
  StatusCode buildRmemImages();
  // InternalError, logged, when the bundle does not run on this watchdog or
  // the Task's buffers do not fit its address tables.
  StatusCode checkTask(const Task& task) const;
  // The activation base of the bundle's inputs (input set) or outputs for the
  // slot; InternalError, logged, for a slot the model does not have.
  Result<uint64_t> activationBase(int32_t bundle, int32_t slot, bool input) const;
  bool ownsChunk(const BinaryChunk& chunk) const;
  // Writes the chunks that belong to the cores;
  // Driver_FailedToWriteMemoryBuffer, not logged, on a short write.
  StatusCode writeChunks(const std::vector<BinaryChunk>& chunks);
  // Waits for every core of the bundle's table; Acc_NPUTimeout when one
  // timed out, after logging each with the message.
  StatusCode waitCores(int32_t bundle, bool initImem);
  StatusCode post(int32_t bundle, int32_t slot);
  StatusCode loadProgram(const Task& task, bool pinned, bool reload) ZK_REQUIRES(runMutex_);
  StatusCode initImem(int32_t bundle, const BundleProgram& program) ZK_REQUIRES(runMutex_);
  // Fills the bundle's RMEM image for the request; the RMEM index of the
  // last word it wrote (the image's first when it wrote none).
  Result<uint32_t> fillRmemImage(const Task& task, int32_t slot) ZK_REQUIRES(runMutex_);
  StatusCode writeSupplementaryRmem(const Task& task) ZK_REQUIRES(runMutex_);
  // The Task's supplementary program; null, logged, when the bundle has none
  // of that index.
  const SupplementaryProgram* supplementaryProgram(const Task& task) const;

  const WatchdogModelView* model_;
  AcceleratorImpl* accelerator_;
  Driver* driver_;
  uint8_t coreMode_;
  std::vector<CoreId> cores_;
  CoreId primaryCore_{Cluster::Error, Core::Error};
  std::vector<CoreAddressTable> addressTables_;
  // Held for the whole of infer, and alone or before the model's mutex and
  // a DmaSyncManager's.
  Mutex runMutex_;
  int32_t lastSlot_ ZK_GUARDED_BY(runMutex_) = -1;
  std::vector<bool> postThroughQueue_;
  uint64_t timeoutNs_ = 0;
  bool timeoutOverridden_ = false;
  DumpSetting dump_;
  int32_t lastBundle_ ZK_GUARDED_BY(runMutex_) = -1;
  // The source of single RMEM word writes; written under runMutex_.
  uint32_t* rmemWordBuffer_ = nullptr;
  // Their words are filled under runMutex_.
  std::vector<RmemImage> rmemImages_;
  std::map<CoreId, uint64_t> rmemBases_;
  std::vector<CoreId> rmemCores_;
  // Some bundle has RMEM words beyond the base and activation offsets, whose
  // values change from request to request.
  bool writeRmem_ = false;
  // Run state, under runMutex_: the token of the last lock, whether the
  // cores' programs must be written again, and which relocated pinned image
  // is on them.
  uint64_t lockToken_ ZK_GUARDED_BY(runMutex_) = 0;
  bool reloadNeeded_ ZK_GUARDED_BY(runMutex_) = true;
  bool pinnedImageLoaded_ ZK_GUARDED_BY(runMutex_) = false;
  uint64_t loadedPinnedImage_ ZK_GUARDED_BY(runMutex_) = 0;
  // Per bundle, for those whose INITSTART program writes RMEM words itself.
  std::vector<CarriedProgram> carriedPrograms_ ZK_GUARDED_BY(runMutex_);
};

}  // namespace quenlark
