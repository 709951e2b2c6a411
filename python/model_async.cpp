#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "array_arguments.h"
#include "errors.h"
#include "futures.h"
#include "model_members.h"
#include "quenlark/future.h"
#include "quenlark/model.h"
#include "quenlark/ndarray.h"

namespace py = pybind11;
using quenlark::Future;
using quenlark::Model;
using quenlark::NDArray;
using quenlark::StatusCode;

// The asynchronous inference methods. Their one argument allows
// conversion: arrays of another element type (or nested lists) become new
// C-ordered arrays of the overload's, which the returned future holds with
// the caller's own arrays until it has answered. The interpreter lock is
// released while the request is handed over, which waits when the
// pipeline's first queue is full.

namespace zkpy {

namespace {

template <typename In>
using Inputs = std::vector<ConvertibleArray<In>>;

template <typename In, typename Out, typename Call>
PendingFuture<Out> handOver(const Inputs<In>& arrays, Call&& call) {
  Future<Out> future;
  {
    py::gil_scoped_release unlocked;
    const std::vector<NDArray<In>> inputs = viewsOf<In>(arrays);
    StatusCode status = StatusCode::OK;
    future = call(inputs, status);
    throwIfFailed(status);
  }
  py::tuple held(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) held[i] = arrays[i].array;
  return PendingFuture<Out>(std::move(future), std::move(held));
}

template <typename In, typename Out>
void defineAsync(ModelClass& model, const char* name,
                 Future<Out> (Model::*method)(const std::vector<NDArray<In>>&, StatusCode&)) {
  model.def(name, [method](Model& self, const Inputs<In>& arrays) {
    return handOver<In, Out>(arrays, [&](const std::vector<NDArray<In>>& inputs, StatusCode& status) {
      return (self.*method)(inputs, status);
    });
  });
}

}  // namespace

void defineModelAsyncInference(ModelClass& model) {
  defineAsync<float, float>(model, "infer_async", &Model::inferAsync);
  defineAsync<float, float>(model, "infer_async_chw", &Model::inferAsyncCHW);
  defineAsync<int8_t, int8_t>(model, "infer_async", &Model::inferAsync);
  defineAsync<int8_t, int8_t>(model, "infer_async_chw", &Model::inferAsyncCHW);
  defineAsync<int8_t, float>(model, "infer_async_to_float", &Model::inferAsyncToFloat);
  defineAsync<int8_t, float>(model, "infer_async_chw_to_float", &Model::inferAsyncCHWToFloat);
  defineAsync<uint8_t, float>(model, "infer_async", &Model::inferAsync);
  defineAsync<uint8_t, float>(model, "infer_async_chw", &Model::inferAsyncCHW);
}

}  // namespace zkpy
