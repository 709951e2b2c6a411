#pragma once

// The global-core executor road of a model: the card-side scheduler that
// a model file may carry, prepared at launch and let go at dispose, and
// the requests it runs from start to end on the card.
//
// At launch the executor's interface description and binary are read from
// the model file; the binary goes into model memory and stays there, with
// a pool buffer holding its bytes, until dispose. Per request the road
// places the inputs, builds one scenario per global core with the builder
// of global_core/, uploads them, claims all ten cores, writes the executor
// and a start block into each global core, starts them, waits and reads
// the last NPU operation's outputs back.
//
// Contract: prepare and release run inside launch and dispose, which hold
// the placement's use lock alone; run holds it shared, as every request
// does, so the state is only read while requests run and dispose waits for
// them before it releases it. Several runs of one model may go at once:
// each takes its own activation slot, and the claim of the ten cores orders
// them against each other and against the task scheduler's workers. The
// scenario dump files are written one run at a time. The one lock of its
// own guards the scenario images kept from runs that timed out.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/thread_annotations.h"
#include "device/tracked_buffer.h"
#include "global_core/gc_abi.h"
#include "global_core/scenario_linking.h"
#include "graph/activation_layout.h"
#include "graph/infer_info.h"
#include "kestrel/tensor.h"
#include "model/description/index_tables.h"
#include "model/description/model_description.h"
#include "model/launch/launch_placement.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace quenlark {

// What the model keeps of the prepared executor, from launch to dispose.
struct GCExecutorState {
  gc_scenario::GcAbi abi;
  // A pool buffer with the executor binary: every run writes it again into
  // each global core's IMEM.
  uint8_t* executorHostBuffer = nullptr;
  uint64_t executorSize = 0;
  uint64_t executorDeviceAddress = 0;
  // The RMEM word of a global core at which a run writes its start block.
  uint32_t scenarioDramInfo = 0;
  // Checked and kept; nothing reads them.
  uint32_t imemDramInfo = 0;
  uint32_t mode = 0;
};

// One NPU operation of a request on the executor road, in layer order.
struct GCOpRequest {
  InferInfo inferInfo;
  int32_t bundleIndex = 0;
};

// An RMEM word of a bundle that one of its start-up programs does not
// write.
struct UnwrittenWord {
  size_t bundle = 0;
  CoreId core{};
  uint32_t index = 0;
  kpx::RmemType type{};
};

// An input of a bundle that the host's road would fill from another
// bundle's output, read back and written again at a place of its own.
// Whether the executor's run writes a layer's input from the host: the
// user's own tensors (userNames, the variant's inputs), unless the layer
// reads them on the card. Every other input is what an earlier layer left
// on the card, or nothing.
inline bool executorWritesInput(const kpx::Input& input, const std::string& name,
                                const std::set<std::string>& userNames) {
  return input.ioType != kpx::IOType::InNPU && userNames.count(name) != 0;
}

struct HostCarriedInput {
  int32_t bundle = 0;
  size_t input = 0;
  int32_t producer = 0;
  size_t output = 0;
};

// A local core that a Single-mode operation may run on.
struct GCCoreEntry {
  uint32_t gcIndex = 0;    // position of its cluster's global core in the run's list
  uint32_t localCore = 0;  // 0 to 3
  CoreId coreId{Cluster::Error, Core::Error};
};

// The local target cores in the global cores' clusters, interleaved over
// the global cores: the first of each, then the second of each, and so on.
std::vector<GCCoreEntry> buildGCCoreEntries(const std::vector<CoreId>& targetCores,
                                            const std::vector<CoreId>& gcCores);
// Row order within one operation: a greater sequence length first, then a
// greater cache size. A key position of -1 is absent; a row without a value
// at a key's position counts as 0 there.
bool compareGCRows(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int64_t seqLenKey,
                   int64_t cacheSizeKey);

// Marks a buffer whose data the executor left on the card done, once.
void signalGCCompletion(BufferStatus& status);

class GCExecutorManager {
 public:
  // `owner` is the model whose device memory every transfer of a run must
  // stay in.
  GCExecutorManager(const AcceleratedModel& owner, const ModelDescription& description, const IndexTables& tables,
                    ActivationLayout& activations)
      : owner_(owner), description_(description), tables_(tables), activations_(activations) {}
  GCExecutorManager(const GCExecutorManager&) = delete;
  GCExecutorManager& operator=(const GCExecutorManager&) = delete;

  // Launch: reads, checks and places the executor when global-core
  // scheduling is switched on and the model file carries one. OK also when
  // there is nothing to prepare. A failure (logged) gives back what was
  // taken and leaves no state.
  StatusCode initializeGCExecutorManager(LaunchPlacement& placement) ZK_REQUIRES(placement.useMutex());
  // Dispose, and a launch that failed after the preparation: frees the
  // executor's device memory and pool buffer, each whatever the other's
  // release throws (the first exception comes out last); nothing without a
  // state.
  void releaseGCExecutorManager(LaunchPlacement& placement) ZK_REQUIRES(placement.useMutex());

  // Whether requests may take the road: prepared, and the model has a
  // scenario to run.
  bool isPrepared() const { return state_.has_value(); }

  // The global cores of a run: per cluster of the hardware that has one and
  // holds a target core of the model, ascending.
  std::vector<CoreId> getGlobalCoreIds(const LaunchPlacement& placement) const
      ZK_REQUIRES_SHARED(placement.useMutex());

  // One request of the variant; float32 tensors, one per output of the
  // variant, when the status is OK. The builder's exceptions pass.
  std::vector<kestrel::Tensor> runModelByGC(LaunchPlacement& placement, const std::vector<kestrel::Tensor>& inputs,
                                            const std::vector<BatchParam>& params, int32_t variantIndex,
                                            StatusCode& status) ZK_REQUIRES_SHARED(placement.useMutex());

  // The request's scenarios, one per global core; the slot decides where
  // the programs find their activations.
  StatusCode buildGCScenarios(LaunchPlacement& placement, const std::vector<GCOpRequest>& requests,
                              const std::vector<CoreId>& gcCores, int32_t slot,
                              std::vector<gc_scenario::LinkedScenario>& scenarios) const
      ZK_REQUIRES_SHARED(placement.useMutex());
  // The RMEM values of one row of the request for the bundle's programs.
  StatusCode buildGCRmemMap(int32_t bundle, const GCOpRequest& request, size_t row,
                            std::map<uint32_t, uint32_t>& values) const;
  // The bundle's INITSTART image for the core, with the values patched in.
  StatusCode buildGCInitstart(LaunchPlacement& placement, int32_t bundle, CoreId core,
                              const std::map<uint32_t, uint32_t>& values, std::vector<uint8_t>& image) const
      ZK_REQUIRES_SHARED(placement.useMutex());

  // Upload, claim, start and wait, release; the images freed on every path
  // but a timeout, which keeps them until the release.
  StatusCode runGCExecutor(LaunchPlacement& placement, const std::vector<gc_scenario::LinkedScenario>& scenarios,
                           const std::vector<CoreId>& gcCores) ZK_REQUIRES_SHARED(placement.useMutex());
  // Each scenario into model memory of its own; the addresses of the ones
  // placed, also when a later one fails.
  StatusCode uploadToModelMemory(LaunchPlacement& placement,
                                 const std::vector<gc_scenario::LinkedScenario>& scenarios,
                                 std::vector<uint64_t>& addresses) ZK_REQUIRES_SHARED(placement.useMutex());
  StatusCode startAndWaitGCExecutor(LaunchPlacement& placement, const std::vector<CoreId>& gcCores,
                                    const std::vector<uint64_t>& addresses) ZK_REQUIRES_SHARED(placement.useMutex());

 private:
  friend struct ModelCoreTestPeer;

  // The "rmem" entry of the decoded interface description.
  StatusCode parseGCExecutorRmemLayout(const nlohmann::json& document, GCExecutorState& state) const;
  // The start block's words inside the RMEM of every global core the model
  // runs on.
  StatusCode checkStartBlockFits(const LaunchPlacement& placement, const GCExecutorState& state) const
      ZK_REQUIRES_SHARED(placement.useMutex());
  // The executor binary into a pool buffer and model memory.
  StatusCode placeExecutor(LaunchPlacement& placement, GCExecutorState& state) ZK_REQUIRES(placement.useMutex());
  // The first RMEM word of a kind (takesRequestValue, isActivationWord) that a
  // bundle's start-up program does not write itself, where a run could put
  // its value; none when every program writes every word of the kind.
  std::optional<UnwrittenWord> firstUnwrittenWord(const LaunchPlacement& placement, bool (*kind)(kpx::RmemType)) const
      ZK_REQUIRES(placement.useMutex());
  // The first input, in some variant's layer order, that is neither the
  // user's nor left on the card (InNPU) but an earlier NPU layer's output,
  // read in some activation slot away from where that layer writes it:
  // the executor's scenario writes only the user's inputs, so such an
  // input would hold whatever the card had there. None when every such
  // input lies on its producer's output.
  std::optional<HostCarriedInput> firstHostCarriedInput(const LaunchPlacement& placement) const
      ZK_REQUIRES_SHARED(placement.useMutex());
  // Writes each scenario under the dump directory, when one is named.
  void dumpScenarios(const std::vector<gc_scenario::LinkedScenario>& scenarios) const;

  const AcceleratedModel& owner_;
  const ModelDescription& description_;
  // The operations a request runs, with their index tables.
  const IndexTables& tables_;
  ActivationLayout& activations_;
  // Present from a successful preparation to the release.
  std::optional<GCExecutorState> state_;
  // Scenario images of runs whose global cores did not report their end in
  // time: the executor may still be reading them, so they are not given
  // back to the card (where other data could take their place) before the
  // release.
  Mutex quarantineMutex_;
  std::vector<uint64_t> quarantined_ ZK_GUARDED_BY(quarantineMutex_);
};

}  // namespace quenlark
