// The index tables of the model's buffers, built later than creation: they
// cost about as much as the buffers a model file describes, and a file of a
// few hundred bytes can describe buffers as large as a card could hold. So
// checking or creating a model never builds them. A launch builds them all
// once it holds the card memory they describe (model_impl_launch.cpp); NPU
// data kept on the host builds those of its bundle once the shape it will
// hold is known, which bounds them the same way. Building takes the tables'
// own mutex alone; neither the description nor the use lock is involved.

#include "model/buffers/raw_buffers.h"
#include "model/model_impl.h"
#include "model/npu_data/npu_data_impl.h"

namespace quenlark {

void IndexTables::adopt(const std::vector<NPUOpDesc>& operations) {
  LockGuard lock(mutex_);
  operations_ = operations;
  built_.assign(operations.size(), false);
}

bool IndexTables::built(size_t bundle) const {
  LockGuard lock(mutex_);
  return built_.at(bundle);
}

void IndexTables::build(size_t bundle) {
  LockGuard lock(mutex_);
  if (built_.at(bundle)) return;
  operations_[bundle].buildIndexTables();
  built_[bundle] = true;
}

void IndexTables::buildAll() {
  // The number of operations is fixed from creation on.
  for (size_t bundle = 0; bundle < operations_.size(); ++bundle) build(bundle);
}

StatusCode ModelImpl::prepareHostDataTables(size_t bundle, const std::vector<int64_t>& shape,
                                            const BufferInfo& info) {
  if (indexTables_.built(bundle)) return StatusCode::OK;
  // The data will hold the shape's elements on the host, which bounds the
  // tables; a shape the data refuses builds nothing (the data logs why).
  if (NPUDataImpl::detectMemoryFormat(shape, info) == MemoryFormat::Undetermined) return StatusCode::InternalError;
  try {
    indexTables_.build(bundle);
  } catch (...) {
    return rawbuffers::failureOfException();
  }
  return StatusCode::OK;
}

}  // namespace quenlark
