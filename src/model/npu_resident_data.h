#pragma once

// The NPU-resident data bound to a model: the handles whose device memory
// the model's requests read and write in place. The data themselves belong
// to their handles; the model only keeps the set, to tell them when it
// goes.
//
// Contract: any thread, any time. npuDataMutex guards the set; nothing else
// is locked while it is held.

#include <set>

#include "base/thread_annotations.h"

namespace quenlark {

class NPUDataImpl;

class NpuResidentData {
 public:
  NpuResidentData() = default;
  NpuResidentData(const NpuResidentData&) = delete;
  NpuResidentData& operator=(const NpuResidentData&) = delete;

  // Lets go of every bound datum; the first step of dispose.
  void unbindAll() ZK_EXCLUDES(npuDataMutex) {
    LockGuard lock(npuDataMutex);
    // Each datum is told here that the model goes, once data can be bound.
    npuDataSet.clear();
  }

 private:
  friend struct ModelCoreTestPeer;

  Mutex npuDataMutex;
  std::set<NPUDataImpl*> npuDataSet ZK_GUARDED_BY(npuDataMutex);
};

}  // namespace quenlark
