#include <cstdint>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "errors.h"
#include "model_members.h"
#include "pinned_objects.h"
#include "quenlark/model.h"
#include "quenlark/pinned_memory.h"

namespace py = pybind11;
using quenlark::Model;
using quenlark::PinnedMemory;

// Inference in place on pinned memory. The binding copies handles only,
// never data, and keeps the interpreter lock for the whole call.

namespace zkpy {

namespace {

template <typename T>
std::vector<PinnedMemory<T>> handlesOf(const std::vector<PinnedObject<T>>& objects) {
  std::vector<PinnedMemory<T>> handles;
  handles.reserve(objects.size());
  for (const PinnedObject<T>& object : objects) handles.push_back(object.memory);
  return handles;
}

// With an empty `outputs` the native call allocates the outputs and they
// come back as a new list; otherwise it fills the given memory.
template <typename T>
py::object inferPinned(Model& self, const std::vector<PinnedObject<T>>& inputs,
                       const std::vector<PinnedObject<float>>& outputs, uint32_t cache_size) {
  std::vector<PinnedMemory<float>> handles = handlesOf(outputs);
  const bool returned = handles.empty();
  throwIfFailed(self.inferPinnedMemory(handlesOf(inputs), handles, cache_size));
  if (!returned) return py::none();
  // The native call refuses inputs of another accelerator than the model's,
  // so the outputs it allocated share the inputs' accelerator.
  const py::weakref accelerator = inputs.empty() ? py::weakref() : inputs.front().accelerator;
  py::list made;
  for (PinnedMemory<float>& handle : handles) made.append(py::cast(PinnedObject<float>{std::move(handle), accelerator}));
  return made;
}

}  // namespace

void defineModelPinnedInference(ModelClass& model) {
  model
      .def("infer_pinned_memory", &inferPinned<float>, py::arg("inputs"), py::arg("outputs"),
           py::arg("cache_size") = 0)
      .def("infer_pinned_memory", &inferPinned<uint8_t>, py::arg("inputs"), py::arg("outputs"),
           py::arg("cache_size") = 0);
}

}  // namespace zkpy
