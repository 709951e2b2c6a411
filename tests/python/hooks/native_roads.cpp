/*
 * Registers Python functions that send numpy data through the native inference calls and return
 * the outputs as new numpy arrays. Most of the plain inference forms go through run, which copies
 * the inputs, calls the model without the interpreter lock and converts the outputs once the lock
 * is back. The buffer, pinned-memory and NPU-data forms spell out their own steps, because there
 * the order of acquiring, filling, inferring and reading back matters. A failed status becomes an
 * exception through check, so a result reaches Python only after the calls before it have
 * succeeded.
 */
#include "native_roads.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "quenlark/accelerator.h"
#include "quenlark/future.h"
#include "quenlark/model.h"
#include "quenlark/model_variant_handle.h"
#include "quenlark/npu_data.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace py = pybind11;
using quenlark::Model;
using quenlark::NDArray;
using quenlark::StatusCode;

namespace hooks {

namespace {

// With these flags pybind11 hands over a C-ordered array of T, converting into a new one when the
// argument has another type or layout. That is what lets the code below read size() elements
// straight on from data().
template <typename T>
using Dense = py::array_t<T, py::array::c_style | py::array::forcecast>;

// pybind11 turns the std::runtime_error into a Python RuntimeError, whose text starts with `what`,
// the name of the step that failed.
void check(StatusCode status, const char* what) {
  if (status != StatusCode::OK) throw std::runtime_error(std::string(what) + ": " + quenlark::statusCodeToString(status));
}

// An owned copy of the array: the native call sees none of the caller's
// memory.
template <typename T>
NDArray<T> copyOf(const Dense<T>& array) {
  StatusCode status = StatusCode::OK;
  NDArray<T> owned(std::vector<int64_t>(array.shape(), array.shape() + array.ndim()), status);
  // The constructor reports failure through the status alone, so it is checked before anything is
  // written to data().
  check(status, "allocation");
  std::copy(array.data(), array.data() + array.size(), owned.data());
  return owned;
}

template <typename T>
std::vector<NDArray<T>> copiesOf(const std::vector<Dense<T>>& arrays) {
  std::vector<NDArray<T>> copies;
  for (const Dense<T>& array : arrays) copies.push_back(copyOf(array));
  return copies;
}

// Creates Python objects, so the caller must hold the interpreter lock. The values are copied, and
// the native arrays may go afterwards.
template <typename T>
py::list numpyOf(const std::vector<NDArray<T>>& arrays) {
  py::list list;
  for (const NDArray<T>& array : arrays) {
    py::array_t<T> copy(array.shape());
    std::copy(array.data(), array.data() + array.size(), copy.mutable_data());
    list.append(copy);
  }
  return list;
}

// The form for outputs that come as flat lists: list i takes shape i. Too few shapes make at()
// throw.
py::list numpyOf(const std::vector<std::vector<float>>& lists, const std::vector<std::vector<int64_t>>& shapes) {
  py::list list;
  for (size_t i = 0; i < lists.size(); ++i) {
    py::array_t<float> copy(shapes.at(i));
    // Keeps the copy within the new array: a shape of 2 x 4 x 64 needs a list of exactly 512
    // values.
    if (static_cast<size_t>(copy.size()) != lists[i].size()) throw std::runtime_error("output of another size");
    std::copy(lists[i].begin(), lists[i].end(), copy.mutable_data());
    list.append(copy);
  }
  return list;
}

// `call` takes the inputs and a status and returns the outputs. It runs without the interpreter
// lock, so it must not touch Python objects; the numpy arrays are read before and made after. In
// and Out have to be named by the caller, as Out cannot be deduced.
template <typename In, typename Out, typename Call>
py::list run(const std::vector<Dense<In>>& arrays, Call&& call) {
  const std::vector<NDArray<In>> inputs = copiesOf(arrays);
  StatusCode status = StatusCode::OK;
  // Declared outside the block so that the outputs outlive the unlocked part; the status is
  // checked when the lock is held again.
  std::vector<NDArray<Out>> outputs;
  {
    py::gil_scoped_release unlocked;
    outputs = call(inputs, status);
  }
  check(status, "inference");
  return numpyOf(outputs);
}

// The inputs copied into pinned memory the native call allocates, the
// outputs allocated by the returning form and copied out; every buffer goes
// again before the call returns.
template <typename T>
py::list inferPinned(quenlark::Accelerator& acc, Model& model, const std::vector<Dense<T>>& arrays) {
  std::vector<quenlark::PinnedMemory<T>> inputs;
  for (const Dense<T>& array : arrays) {
    StatusCode status = StatusCode::OK;
    // Allocated in the shape of the array, so the copy below fills the buffer exactly.
    inputs.push_back(acc.allocatePinnedMemory<T>(std::vector<int64_t>(array.shape(), array.shape() + array.ndim()),
                                                 status));
    check(status, "allocatePinnedMemory");
    std::copy(array.data(), array.data() + array.size(), inputs.back().data());
  }
  StatusCode status = StatusCode::OK;
  const std::vector<quenlark::PinnedMemory<float>> outputs = model.inferPinnedMemory(inputs, 0, status);
  check(status, "inferPinnedMemory");
  py::list list;
  for (const quenlark::PinnedMemory<float>& output : outputs) {
    py::array_t<float> copy(output.shape());
    // The element count comes from the numpy array made in the output's shape, not from the pinned
    // buffer.
    std::copy(output.data(), output.data() + copy.size(), copy.mutable_data());
    list.append(copy);
  }
  return list;
}

// Defines "infer" and "infer_async" with the suffix added, so "_int8" gives "infer_int8" and
// "infer_async_int8". Each type pair needs a suffix of its own; a repeated one would add an
// overload under the same name.
template <typename In, typename Out>
void defineRoads(py::module_ native, const char* suffix) {
  const std::string tail = suffix;
  native.def(("infer" + tail).c_str(), [](Model& model, const std::vector<Dense<In>>& arrays, bool chw,
                                          uint32_t cache_size) {
    // `chw` only chooses the native method. The arrays are passed on in the shape they came in, so
    // the caller must already have them in that layout.
    return run<In, Out>(arrays, [&](const std::vector<NDArray<In>>& inputs, StatusCode& status) {
      return chw ? model.inferCHW(inputs, cache_size, status) : model.infer(inputs, cache_size, status);
    });
  });
  native.def(("infer_async" + tail).c_str(), [](Model& model, const std::vector<Dense<In>>& arrays, bool chw) {
    return run<In, Out>(arrays, [&](const std::vector<NDArray<In>>& inputs, StatusCode& status) {
      quenlark::Future<Out> future = chw ? model.inferAsyncCHW(inputs, status) : model.inferAsync(inputs, status);
      // A request that was not accepted has no result to wait for. The empty list never reaches
      // Python, because run checks the status first and throws.
      if (status != StatusCode::OK) return std::vector<NDArray<Out>>{};
      // Waits within the call, so the inputs owned by run are still alive while the request is
      // under way.
      return future.get(status);
    });
  });
}

// Float data of `shape` acquired for input or output `index`, on the card
// or on the host.
quenlark::NPUData acquireData(Model& model, bool isInput, const std::vector<int64_t>& shape, int32_t index,
                              bool onCard) {
  StatusCode status = StatusCode::OK;
  quenlark::NPUData data =
      isInput ? model.acquireInputNPUData(shape, index, onCard, quenlark::DataType::Float32, status)
              : model.acquireOutputNPUData(shape, index, onCard, quenlark::DataType::Float32, status);
  check(status, "acquire NPU data");
  return data;
}

// The values of float data, brought to the host first.
py::array_t<float> valuesOf(quenlark::NPUData& data) {
  // The order matters: rawData is read as a host pointer, so the data has to be on the host by
  // then. The cast takes the values to be Float32, the type acquireData asks for.
  check(data.cpu(), "cpu");
  StatusCode status = StatusCode::OK;
  const auto* values = static_cast<const float*>(data.rawData(status));
  check(status, "rawData");
  py::array_t<float> copy(data.shape());
  std::copy(values, values + copy.size(), copy.mutable_data());
  return copy;
}

// The model's output `index` in the inputs' layout and rank.
std::vector<int64_t> outputShape(Model& model, size_t index, bool chw, bool batched) {
  const std::vector<int64_t> hwc = model.getModelOutputShape().at(index);
  // Turns height, width, channels into channels, height, width: {2, 4, 64} becomes {64, 2, 4}, and
  // with a batch axis {1, 64, 2, 4}.
  std::vector<int64_t> shape = chw ? std::vector<int64_t>{hwc[2], hwc[0], hwc[1]} : hwc;
  if (batched) shape.insert(shape.begin(), 1);
  return shape;
}

}  // namespace

void defineNativeRoads(py::module_ native) {
  // The second type is that of the outputs: int8 inputs give int8 outputs here, while uint8 inputs
  // give float ones.
  defineRoads<float, float>(native, "_float");
  defineRoads<int8_t, int8_t>(native, "_int8");
  defineRoads<uint8_t, float>(native, "_uint8");
  native.def("infer_pinned_float", &inferPinned<float>);
  native.def("infer_pinned_uint8", &inferPinned<uint8_t>);
  // Defined apart from defineRoads, since int8 inputs with float outputs go through native methods
  // of other names.
  native.def("infer_to_float", [](Model& model, const std::vector<Dense<int8_t>>& arrays, bool chw) {
    return run<int8_t, float>(arrays, [&](const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
      return chw ? model.inferCHWToFloat(inputs, status) : model.inferToFloat(inputs, status);
    });
  });
  native.def("infer_async_to_float", [](Model& model, const std::vector<Dense<int8_t>>& arrays, bool chw) {
    return run<int8_t, float>(arrays, [&](const std::vector<NDArray<int8_t>>& inputs, StatusCode& status) {
      quenlark::Future<float> future =
          chw ? model.inferAsyncCHWToFloat(inputs, status) : model.inferAsyncToFloat(inputs, status);
      if (status != StatusCode::OK) return std::vector<NDArray<float>>{};
      return future.get(status);
    });
  });
  // `iterations` native requests writing into `out`, as the module's
  // filling form makes them from numpy arrays, timed in seconds: what the
  // Python benchmark sets its own calls beside.
  native.def("time_infer", [](Model& model, Dense<float>& in, Dense<float>& out, int64_t iterations) {
    // These arrays are built on the numpy memory itself, without a copy. `out` must already be a
    // C-ordered float32 array: otherwise pybind11 converts it first, and the results land in the
    // converted array and not in the caller's.
    const std::vector<NDArray<float>> inputs{
        NDArray<float>(in.mutable_data(), std::vector<int64_t>(in.shape(), in.shape() + in.ndim()))};
    std::vector<NDArray<float>> outputs{
        NDArray<float>(out.mutable_data(), std::vector<int64_t>(out.shape(), out.shape() + out.ndim()))};
    // All numpy access is done by now. If check throws in the loop, unwinding takes the lock back
    // before pybind11 makes the Python error.
    py::gil_scoped_release unlocked;
    // Started after the arrays are set up, so only the requests and their status checks are timed.
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < iterations; ++i) check(model.infer(inputs, outputs, 0), "inference");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  // Float data through the model's own NPU-layout buffers: reposition,
  // infer on the buffers, reposition back.
  native.def("infer_buffer", [](Model& model, const std::vector<Dense<float>>& arrays) {
    const std::vector<NDArray<float>> inputs = copiesOf(arrays);
    std::vector<float*> pointers;
    // The pointers lead into `inputs`, which therefore has to live until repositionInputs has read
    // them.
    for (const NDArray<float>& input : inputs) pointers.push_back(input.data());
    std::vector<quenlark::Buffer> in = model.acquireInputBuffer();
    std::vector<quenlark::Buffer> out = model.acquireOutputBuffer();
    if (in.empty() || out.empty()) throw std::runtime_error("no buffers");
    check(model.repositionInputs(pointers, in), "repositionInputs");
    check(model.inferBuffer(in, out), "inferBuffer");
    std::vector<std::vector<float>> outputs;
    // Has to come before the release of `out`, as it reads the results from those buffers.
    check(model.repositionOutputs(out, outputs), "repositionOutputs");
    check(model.releaseBuffer(in), "releaseBuffer");
    check(model.releaseBuffer(out), "releaseBuffer");
    // The repositioned outputs are flat lists, so their shapes are taken from the model, in the
    // same order.
    std::vector<std::vector<int64_t>> shapes;
    for (const std::vector<int64_t>& shape : model.getModelOutputShape()) shapes.push_back(shape);
    return numpyOf(outputs, shapes);
  });
  // Float data through NPU-resident data: the inputs written on the host
  // and, with `on_card`, moved to the card; the outputs given (acquired on
  // the same side as the inputs) or made by the call; the outputs' values
  // read back on the host.
  native.def("infer_npu_data", [](Model& model, const quenlark::Accelerator& acc,
                                  const std::vector<Dense<float>>& arrays, bool chw, bool on_card, bool given) {
    std::vector<quenlark::NPUData> inputs;
    for (size_t i = 0; i < arrays.size(); ++i) {
      const Dense<float>& array = arrays[i];
      const std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
      // Acquired on the host even with `on_card`, because the values are written through a plain
      // pointer; launch moves them only after they are filled in.
      quenlark::NPUData data = acquireData(model, true, shape, static_cast<int32_t>(i), false);
      StatusCode status = StatusCode::OK;
      auto* host = static_cast<float*>(data.rawData(status));
      check(status, "rawData");
      std::copy(array.data(), array.data() + array.size(), host);
      if (on_card) check(data.launch(acc), "launch");
      inputs.push_back(std::move(data));
    }
    std::vector<quenlark::NPUData> outputs;
    // The rank of the first array decides for all the outputs: four axes mean a batch axis, which
    // outputShape then puts in front.
    const bool batched = !arrays.empty() && arrays[0].ndim() == 4;
    if (given)
      for (size_t i = 0; i < model.getModelOutputShape().size(); ++i)
        outputs.push_back(
            acquireData(model, false, outputShape(model, i, chw, batched), static_cast<int32_t>(i), on_card));
    {
      py::gil_scoped_release unlocked;
      // The filling form writes into the outputs acquired above; the other form replaces the empty
      // list with outputs of its own.
      if (given) {
        check(chw ? model.inferCHW(inputs, outputs) : model.infer(inputs, outputs), "inference");
      } else {
        StatusCode status = StatusCode::OK;
        outputs = chw ? model.inferCHW(inputs, status) : model.infer(inputs, status);
        check(status, "inference");
      }
    }
    py::list list;
    // Done with the lock held again, since valuesOf makes numpy arrays.
    for (quenlark::NPUData& output : outputs) list.append(valuesOf(output));
    return list;
  });
  // Float data of one variant through the model's NPU-layout buffers: the
  // variant's handle acquires and repositions, the request names the
  // variant's input shapes.
  native.def("infer_buffer_of_variant", [](Model& model, int32_t variant, const std::vector<Dense<float>>& arrays) {
    StatusCode status = StatusCode::OK;
    // Used for acquiring, repositioning and releasing, so it has to live until both sets of
    // buffers are given back.
    const std::unique_ptr<quenlark::ModelVariantHandle> handle = model.getModelVariantHandle(variant, status);
    check(status, "getModelVariantHandle");
    const std::vector<NDArray<float>> inputs = copiesOf(arrays);
    std::vector<float*> pointers;
    std::vector<std::vector<int64_t>> shapes;
    for (const NDArray<float>& input : inputs) {
      pointers.push_back(input.data());
      // The request learns the variant from these shapes and not from `variant`, so the arrays
      // must have the input shapes of the variant the handle was taken for.
      shapes.push_back(input.shape());
    }
    std::vector<quenlark::Buffer> in = handle->acquireInputBuffer();
    std::vector<quenlark::Buffer> out = handle->acquireOutputBuffer();
    if (in.empty() || out.empty()) throw std::runtime_error("no buffers");
    check(handle->repositionInputs(pointers, in), "repositionInputs");
    check(model.inferBuffer(in, out, shapes), "inferBuffer");
    std::vector<std::vector<float>> outputs;
    check(handle->repositionOutputs(out, outputs), "repositionOutputs");
    check(handle->releaseBuffer(in), "releaseBuffer");
    check(handle->releaseBuffer(out), "releaseBuffer");
    // The shapes come from the handle, not the model, so that they match the sizes of this
    // variant's outputs.
    return numpyOf(outputs, handle->getModelOutputShape());
  });
  // The caches of a batch slot, dumped by the filling form into a list of
  // the caller's own making, and a load from plain byte lists.
  native.def("dump_cache_memory", [](Model& model, int32_t cache_id) {
    // Starts empty; the call fills it, and pybind11 returns it as a list of lists of integers.
    std::vector<std::vector<int8_t>> caches;
    check(model.dumpCacheMemory(caches, cache_id), "dumpCacheMemory");
    return caches;
  });
  native.def("load_cache_memory", [](Model& model, const std::vector<std::vector<int8_t>>& caches, int32_t cache_id) {
    check(model.loadCacheMemory(caches, cache_id), "loadCacheMemory");
  });
  // The two rearrangements: the new cache size, or the status's error.
  native.def("move_cache_tail", [](Model& model, int32_t num_head, int32_t num_tail, int32_t cache_size) {
    // Starts as an error, so a call that returned without setting the status would show as a
    // failure and not as a size.
    quenlark::StatusCode status = quenlark::StatusCode::InternalError;
    const int32_t size = model.moveCacheTail(num_head, num_tail, cache_size, status);
    check(status, "moveCacheTail");
    return size;
  });
  native.def("filter_cache_tail",
             [](Model& model, int32_t cache_size, int32_t tail_size, const std::vector<bool>& mask) {
               // Starts as an error for the same reason as in move_cache_tail.
               quenlark::StatusCode status = quenlark::StatusCode::InternalError;
               const int32_t size = model.filterCacheTail(cache_size, tail_size, mask, status);
               check(status, "filterCacheTail");
               return size;
             });
}

}  // namespace hooks
