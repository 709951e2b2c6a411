// The exported model's methods for NPU-resident data: each forwards to the
// model core, which checks everything.

#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"
#include "model/npu_data/npu_data_impl.h"
#include "quenlark/model.h"

namespace quenlark {

namespace {

// Shared by the four acquisition methods; isInput tells the model which side the index counts on,
// and the leading 0 in the call is the variant. Whatever the model returns is wrapped in an
// NPUData, even after a failure, so sc has to be checked before the object is used.
NPUData acquire(ModelImpl* impl, const std::vector<int64_t>& shape, bool isInput, int32_t index, bool npuResident,
                DataType dtype, StatusCode& sc) {
  if (impl == nullptr) {
    sc = forwarding::emptyHandle();
    return NPUData();
  }
  return NPUData(impl->acquireNPUData(0, shape, isInput, index, npuResident, dtype, sc));
}

}  // namespace

NPUData Model::acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                   DataType dtype, StatusCode& sc) {
  return acquire(impl_.get(), shape, true, index, npuResident, dtype, sc);
}

NPUData Model::acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                    DataType dtype, StatusCode& sc) {
  return acquire(impl_.get(), shape, false, index, npuResident, dtype, sc);
}

NPUData Model::acquireInputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                   StatusCode& sc) {
  // The data type comes from the model instead of the caller. As a function argument it is fetched
  // before acquire tests the handle, so the getter also runs on an empty one.
  return acquire(impl_.get(), shape, true, index, npuResident, getModelInputDataType(), sc);
}

NPUData Model::acquireOutputNPUData(const std::vector<int64_t>& shape, int32_t index, bool npuResident,
                                    StatusCode& sc) {
  // Must ask for the output type, as the false beside it selects the output side; the two belong
  // together.
  return acquire(impl_.get(), shape, false, index, npuResident, getModelOutputDataType(), sc);
}

StatusCode Model::infer(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  // The last argument is the CHW flag: false here, true in inferCHW. Otherwise both methods make
  // the same call.
  return impl_->inferNPUData(inputs, outputs, cache_size, false);
}

StatusCode Model::inferCHW(std::vector<NPUData>& inputs, std::vector<NPUData>& outputs, uint32_t cache_size) {
  if (impl_ == nullptr) return forwarding::emptyHandle();
  return impl_->inferNPUData(inputs, outputs, cache_size, true);
}

// Here cache_size follows sc, whereas the host-array overloads put sc last. On an empty handle the
// list is empty and sc holds the error.
std::vector<NPUData> Model::infer(std::vector<NPUData>& inputs, StatusCode& sc, uint32_t cache_size) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return {};
  }
  return impl_->inferNPUData(inputs, cache_size, false, sc);
}

std::vector<NPUData> Model::inferCHW(std::vector<NPUData>& inputs, StatusCode& sc, uint32_t cache_size) {
  if (impl_ == nullptr) {
    sc = forwarding::emptyHandle();
    return {};
  }
  return impl_->inferNPUData(inputs, cache_size, true, sc);
}

}  // namespace quenlark
