// The index tables of the model's buffers, built later than creation: they
// cost about as much as the buffers a model file describes, and a file of a
// few hundred bytes can describe buffers as large as a card could hold. So
// checking or creating a model never builds them. A launch builds them all
// once it holds the card memory they describe (model_launch.cpp); a call
// that converts data before any launch builds those of its bundle once it
// has checked the caller's data and buffers, which bound them the same way,
// and before it writes anything.

#include <spdlog/spdlog.h>

#include "model/model_impl.h"
#include "model/npu_data_impl.h"
#include "model/raw_buffers.h"

namespace quenlark {

void ModelDescription::buildIndexTables() {
  for (NPUOpDesc& op : npuOpDescs) op.buildIndexTables();
}

void ModelDescription::buildIndexTables(size_t bundle) { npuOpDescs.at(bundle).buildIndexTables(); }

void ModelImpl::buildIndexTablesAlone(size_t bundle) {
  // Requests read the tables holding the use lock shared.
  LockGuard<SharedMutex> use(placement_.useMutex());
  description_.buildIndexTables(bundle);
}

StatusCode ModelImpl::convertWithIndexTables(const Conversion& conversion) {
  try {
    std::optional<size_t> missingTables;
    {
      SharedLockGuard use(placement_.useMutex());
      const StatusCode status = conversion(description_, missingTables);
      if (!missingTables) return status;
    }
    // The conversion stopped at its first write: the call and the first
    // item's data and buffer, which hold as much as the tables, passed.
    buildIndexTablesAlone(*missingTables);
    SharedLockGuard use(placement_.useMutex());
    std::optional<size_t> stillMissing;
    const StatusCode status = conversion(description_, stillMissing);
    if (!stillMissing) return status;
    SPDLOG_ERROR("The index tables of bundle {} are missing after they were built.", *stillMissing);
    return StatusCode::InternalError;
  } catch (...) {
    return rawbuffers::failureOfException();
  }
}

StatusCode ModelImpl::prepareHostDataTables(size_t bundle, const std::vector<int64_t>& shape,
                                            const BufferInfo& info) {
  {
    SharedLockGuard use(placement_.useMutex());
    if (description_.npuOpDescs.at(bundle).hasIndexTables()) return StatusCode::OK;
  }
  // The data will hold the shape's elements on the host, which bounds the
  // tables; a shape the data refuses builds nothing (the data logs why).
  if (NPUDataImpl::detectMemoryFormat(shape, info) == MemoryFormat::Undetermined) return StatusCode::InternalError;
  try {
    buildIndexTablesAlone(bundle);
  } catch (...) {
    return rawbuffers::failureOfException();
  }
  return StatusCode::OK;
}

}  // namespace quenlark
