#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "device/tracked_buffer.h"
#include "quenlark/type.h"

namespace quenlark {

// The request's sizing record; it lives with the graph layer, and a Task only
// points at it.
struct InferInfo;
class SubmitterRun;

// Coordinates the Tasks cut from one group of a request, which share their
// buffers: their inputs are written once, and their outputs read once, after
// the last of their runs. Made by the submitter, which may preset the flags
// (an InNPU bundle has nothing to write or read) and hand one to several
// Tasks. Once shared, it is read and written under its mutex only; a
// buffer state's mutex may be taken while it is held.
struct DmaSyncManager {
  Mutex mutex;
  bool inputsDispatched ZK_GUARDED_BY(mutex) = false;
  bool outputsRetrieved ZK_GUARDED_BY(mutex) = false;
  // How many runs of single-part Tasks must end before the outputs are read,
  // and how many have ended.
  int32_t expectedParts ZK_GUARDED_BY(mutex) = 0;
  int32_t completedParts ZK_GUARDED_BY(mutex) = 0;
};

// Where a Task's bundle lies on the road its request runs: the bundles of
// one layer graph's variant in its layer order, which may skip a bundle,
// take them out of index order or run one twice (the model description's
// request roads; the activation layout keeps the hand-overs of each). The
// road's index (kLoneBundle: the request runs this bundle alone), the step
// the bundle takes there, and the request's last step, after whose Task a
// slot the request keeps across its bundles goes back.
struct RoadStep {
  static constexpr int32_t kLoneBundle = -1;
  int32_t road = kLoneBundle;
  int32_t step = 0;
  int32_t lastStep = 0;
};

// One NPU request, filled completely by its submitter before it enters a
// model's TaskQueue. The submitter waits on `completion` and on the states
// of its output buffers. The scheduler routes it, and the watchdog of the
// core it is locked on runs it.
struct Task {
  // All Tasks of one request, over all its bundles, carry the same id.
  uint64_t requestId = 0;
  // The request's batch item the Task's buffers begin with: the Tasks of
  // one item (its parts, and its later bundles) share an activation slot,
  // those of different items run in slots of their own.
  int32_t firstItem = 0;
  // Per input (output) of the bundle, the buffers that go to (come from) the
  // input's (output's) targets.
  std::vector<std::vector<TrackedBuffer>> inputBuffers;
  std::vector<std::vector<TrackedBuffer>> outputBuffers;
  std::promise<bool> completion;
  int32_t bundleIndex = 0;
  // The request's last bundle (the bundle of its last step).
  int32_t lastBundleIndex = 0;
  RoadStep onRoad;
  // Runs of the bundle for this Task (the steps of a recurrent scenario).
  int32_t partCount = 1;
  // One value per RMEM id of the bundle, by the id's position.
  std::vector<uint32_t> requestRmemValues;
  // The InternalCoreMode of the bundle; Error (15) until set.
  uint8_t coreMode = 15;
  // The cores the Task may be locked on.
  std::vector<CoreId> candidateCores;
  // The scheduler wrote the inputs of the first part before locking a core.
  bool inputsPreUploaded = false;
  // A supplementary run of the model core: one of the bundle's supplementary
  // programs, chosen by supplementaryIndex, runs with rmemArgs as its RMEM
  // values; no user inputs or outputs.
  bool supplementary = false;
  int32_t supplementaryIndex = 0;
  std::vector<uint32_t> rmemArgs;
  std::shared_ptr<DmaSyncManager> dmaSync;
  // Not owned; may be null. Lives until every future of the request is
  // waited for.
  InferInfo* inferInfo = nullptr;
  // Not owned; may be null. Set by a submitter that waits for this Task
  // alone and will run it itself when the scheduler hands it back.
  SubmitterRun* submitterRun = nullptr;
};

}  // namespace quenlark
