// Asynchronous requests of the model handle and of the exported Model: each
// goes to the model's asynchronous part, whose hand-over holds the model's
// use lock shared until the job is queued, so a dispose or a launch waits
// for it and no job enters a pipeline that is stopping without an answer.

#include "model/forwarders/forwarding.h"
#include "model/model_impl.h"
#include "quenlark/model.h"

namespace quenlark {

// The definition lives in this source file, so other source files can link only against the pairs
// instantiated below. R and In are spelled out in the call because R occurs only in the return
// type and cannot be deduced.
template <typename R, typename In>
Future<R> ModelImpl::inferAsync(const std::vector<NDArray<In>>& inputs, MemoryFormat format, StatusCode& status) {
  return async_.inferAsync<R, In>(inputs, format, status);
}

// The arguments name the result first and the input second, so <float, int8_t> further down takes
// int8 arrays and yields floats. A further pair needs its own line here before other source files
// can link against it.
template Future<float> ModelImpl::inferAsync<float, float>(const std::vector<NDArray<float>>&, MemoryFormat,
                                                           StatusCode&);
template Future<int8_t> ModelImpl::inferAsync<int8_t, int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                              StatusCode&);
template Future<float> ModelImpl::inferAsync<float, int8_t>(const std::vector<NDArray<int8_t>>&, MemoryFormat,
                                                            StatusCode&);
template Future<float> ModelImpl::inferAsync<float, uint8_t>(const std::vector<NDArray<uint8_t>>&, MemoryFormat,
                                                             StatusCode&);

namespace {

// The caller names R and the compiler deduces In from the inputs: forwardAsync<float> on int8
// arrays becomes forwardAsync<float, int8_t>. With no model behind the handle, sc gets the error
// and the returned future is only default-constructed, so sc has to be checked before the future
// is used.
template <typename R, typename In>
Future<R> forwardAsync(ModelImpl* impl, const std::vector<NDArray<In>>& inputs, MemoryFormat format,
                       StatusCode& sc) {
  if (impl == nullptr) {
    sc = forwarding::emptyHandle();
    return Future<R>();
  }
  return impl->inferAsync<R, In>(inputs, format, sc);
}

}  // namespace

Future<float> Model::inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::HWC, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::CHW, sc);
}
Future<int8_t> Model::inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<int8_t>(impl_.get(), inputs, MemoryFormat::HWC, sc);
}
Future<int8_t> Model::inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<int8_t>(impl_.get(), inputs, MemoryFormat::CHW, sc);
}
// The parameters equal those of the int8 inferAsync above, and C++ cannot overload on the return
// type alone, so the float result needs its own method name.
Future<float> Model::inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::HWC, sc);
}
Future<float> Model::inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::CHW, sc);
}
// uint8 inputs have a float result only, so the plain name is enough and no ToFloat twin exists
// here.
Future<float> Model::inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::HWC, sc);
}
Future<float> Model::inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return forwardAsync<float>(impl_.get(), inputs, MemoryFormat::CHW, sc);
}

}  // namespace quenlark
