#pragma once

// The NPU-resident data bound to a model: the data whose device memory the
// model's requests read and write in place. The data belong to their
// handles; the model keeps the set to tell them when it goes, and each
// datum keeps its models to tell them when it goes.
//
// Contract: any thread, any time. npuDataMutex guards the set and is a
// leaf. Binding and unbinding, on either side, run under the process-wide
// bindings mutex: the side that goes takes itself out of the other side's
// records under it, so neither side ever reaches one that went.

#include <set>

#include "base/thread_annotations.h"

namespace quenlark {

class NPUDataImpl;
class ModelImpl;

// Held while a model and NPU-resident data bind or unbind, before the
// model's npuDataMutex or the datum's own models mutex.
Mutex& npuDataBindingsMutex();

class NpuResidentData {
 public:
  NpuResidentData() = default;
  NpuResidentData(const NpuResidentData&) = delete;
  NpuResidentData& operator=(const NpuResidentData&) = delete;

  // A repeat insertion, and the removal of an absent datum, change nothing.
  void registerNPUData(NPUDataImpl* data) ZK_EXCLUDES(npuDataMutex);
  void unregisterNPUData(NPUDataImpl* data) ZK_EXCLUDES(npuDataMutex);
  size_t boundCount() ZK_EXCLUDES(npuDataMutex);

  // Lets go of every bound datum, each told that the model goes; the first
  // step of dispose.
  void unbindAll(ModelImpl* model) ZK_EXCLUDES(npuDataMutex);

 private:
  friend struct ModelCoreTestPeer;

  Mutex npuDataMutex;
  std::set<NPUDataImpl*> npuDataSet ZK_GUARDED_BY(npuDataMutex);
};

}  // namespace quenlark
