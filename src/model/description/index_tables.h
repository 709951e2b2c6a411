#pragma once

// The NPU operations as requests use them (every request reads its
// operations here, none the description's): a copy of each of the
// description's operation descriptions, with the index tables of its
// Default-layout inputs and outputs (NPUOpDesc::buildIndexTables) once they
// are built. The tables depend on the description alone, not on a launch,
// but they cost about as much as the buffers the model file describes, which
// the file alone cannot vouch for; so creation only makes the copies, and
// each bundle's tables are built once, when something already holds memory
// in proportion: the first launch, once the card holds the buffers, builds
// every bundle's; NPU data kept on the host before any launch builds its
// bundle's once its shape is known (index_tables.cpp). Tables once built
// stay until the model goes; a launch, a dispose or a failed build changes
// nothing else.
//
// Contract: the copies are made by creation, before the model is handed
// out. Their parts other than the tables never change afterwards, and any
// thread reads them without a lock. The tables are written only by build and
// buildAll, under `mutex`, once per bundle. A thread reads a bundle's tables
// only after built(bundle) answered true to it, or after something ordered
// after the build: a launch builds every bundle's before it lets the first
// request in, so a request of a launched model (holding the use lock
// shared), the scheduler's and the pipeline's threads that run its Tasks and
// jobs read them freely.

#include <cstddef>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "graph/npu_op_desc.h"

namespace quenlark {

class IndexTables {
 public:
  IndexTables() = default;
  IndexTables(const IndexTables&) = delete;
  IndexTables& operator=(const IndexTables&) = delete;

  // Creation: the copies of the description's operations, none with tables.
  void adopt(const std::vector<NPUOpDesc>& operations) ZK_EXCLUDES(mutex_);

  // Whether the bundle's tables are built; the bundle must be one of the
  // model's.
  bool built(size_t bundle) const ZK_EXCLUDES(mutex_);
  // The tables of the bundle, or of every bundle, unless built already.
  // Throws on an allocation that fails; what was built stays, and a later
  // call builds the rest.
  void build(size_t bundle) ZK_EXCLUDES(mutex_);
  void buildAll() ZK_EXCLUDES(mutex_);

  // The operations in bundle order, at fixed addresses from creation on (the
  // scheduler's watchdogs keep the span). See the contract for the tables.
  std::span<const NPUOpDesc> operations() const { return operations_; }
  const NPUOpDesc& operation(size_t bundle) const { return operations_.at(bundle); }

 private:
  mutable Mutex mutex_;
  // Sized by creation; each element's tables are filled under mutex_.
  std::vector<NPUOpDesc> operations_;
  std::vector<bool> built_ ZK_GUARDED_BY(mutex_);
};

}  // namespace quenlark
