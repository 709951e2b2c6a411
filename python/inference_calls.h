#pragma once

// The steps every inference method takes around its native call: the views
// are built and the native call runs with the interpreter lock released,
// a failure is raised once the lock is back, and native results become new
// Python objects with the lock held.

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "array_arguments.h"
#include "errors.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"

namespace zkpy {

// A new Python list with one object per native array, each moved in.
template <typename T>
pybind11::list arrayList(std::vector<quenlark::NDArray<T>>&& arrays) {
  pybind11::list list(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) list[i] = pybind11::cast(std::move(arrays[i]));
  return list;
}

// The native call writes an output into the caller's array only when the
// array has the output's exact shape; otherwise it puts a new array in its
// place, and one for every output the caller gave no array for. Neither
// may be lost quietly: a replacement of as many elements is copied into the
// caller's array (the same dense values, shaped with or without the batch
// of one), and anything else is refused. Runs without the interpreter lock.
template <typename T>
void placeOutputs(const std::vector<T*>& given, const std::vector<quenlark::NDArray<T>>& given_views,
                  const std::vector<quenlark::NDArray<T>>& outputs) {
  if (outputs.size() != given.size()) {
    throw std::domain_error("out holds " + std::to_string(given.size()) + " arrays for the model's " +
                            std::to_string(outputs.size()) + " outputs");
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].data() == given[i]) continue;
    if (outputs[i].size() != given_views[i].size()) {
      throw std::domain_error("out array " + std::to_string(i) + " holds " + std::to_string(given_views[i].size()) +
                              " elements; the output has " + std::to_string(outputs[i].size()));
    }
    std::memcpy(given[i], outputs[i].data(), static_cast<size_t>(outputs[i].size()) * sizeof(T));
  }
}

// A filling form: `call(inputs, outputs)` with views of `in` and `out`,
// which returns the native status.
template <typename In, typename Out, typename Call>
void inferInto(const std::vector<ArrayArgument<In>>& in, const std::vector<ArrayArgument<Out>>& out, Call&& call) {
  pybind11::gil_scoped_release unlocked;
  const std::vector<quenlark::NDArray<In>> inputs = viewsOf<In>(in);
  const std::vector<quenlark::NDArray<Out>> given_views = viewsOf<Out>(out);
  std::vector<Out*> given;
  given.reserve(given_views.size());
  for (const quenlark::NDArray<Out>& view : given_views) given.push_back(view.data());
  std::vector<quenlark::NDArray<Out>> outputs = given_views;
  throwIfFailed(call(inputs, outputs));
  placeOutputs(given, given_views, outputs);
}

// A returning form: `call(inputs, status)` with views of `arr`, whose
// arrays come back as a new list.
template <typename In, typename Out, typename Item, typename Call>
pybind11::list inferReturning(const std::vector<Item>& arr, Call&& call) {
  std::vector<quenlark::NDArray<Out>> outputs;
  {
    pybind11::gil_scoped_release unlocked;
    const std::vector<quenlark::NDArray<In>> inputs = viewsOf<In>(arr);
    quenlark::StatusCode status = quenlark::StatusCode::OK;
    outputs = call(inputs, status);
    throwIfFailed(status);
  }
  return arrayList(std::move(outputs));
}

}  // namespace zkpy
