// A test-only build of the module: the shipped module, plus a submodule
// `_testing` that reaches the binding's own helpers with values a test
// chooses, puts emulated cards in place of the system's and writes the
// model the tests load.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "add_one_model.h"
#include "array_arguments.h"
#include "buffer_registry.h"
#include "buffer_use_hooks.h"
#include "emulated_cards.h"
#include "errors.h"
#include "fixture_model.h"
#include "interpreter_version.h"
#include "kpx/format.h"
#include "module_body.h"
#include "module_import.h"
#include "native_roads.h"
#include "pinned_model.h"
#include "quenlark/ndarray.h"
#include "quenlark/status_code.h"
#include "quenlark/type.h"

namespace py = pybind11;
using quenlark::NDArray;

namespace {

// Host memory handed to Python as a Buffer, the way a model's buffer pool
// hands out its buffers; forgotten again when the object goes.
class HostMemory {
 public:
  explicit HostMemory(uint64_t bytes) : bytes_(bytes) { zkpy::rememberBufferMemory(bytes_.data(), bytes_.size()); }
  ~HostMemory() { zkpy::forgetBufferMemory({buffer()}); }
  HostMemory(const HostMemory&) = delete;
  HostMemory& operator=(const HostMemory&) = delete;

  quenlark::Buffer buffer() { return {bytes_.data(), bytes_.size()}; }
  py::bytes contents() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<int8_t> bytes_;
};

// A native array of the shape holding `values`, as a native call returns
// one: owning its storage, moved into the Python object.
template <typename T>
NDArray<T> ndarray(const std::vector<int64_t>& shape, const std::vector<T>& values) {
  quenlark::StatusCode status = quenlark::StatusCode::OK;
  NDArray<T> array(shape, status);
  zkpy::throwIfFailed(status);
  if (values.size() != static_cast<size_t>(array.size())) throw py::value_error("one value per element, please");
  std::copy(values.begin(), values.end(), array.data());
  return array;
}

// What the native call of a method that hands arrays on receives: each
// view's address, shape and element count. It adds one to every element
// through the views, as a call writing its outputs would, with the
// interpreter lock released as the inference methods release it.
template <typename T>
py::list handOn(const std::vector<NDArray<T>>& views) {
  std::vector<std::tuple<uintptr_t, std::vector<int64_t>, int64_t>> seen;
  for (const NDArray<T>& view : views) {
    for (int64_t i = 0; i < view.size(); ++i) view[i] = static_cast<T>(view[i] + 1);
    seen.emplace_back(reinterpret_cast<uintptr_t>(view.data()), view.shape(), view.size());
  }
  return py::cast(seen);
}

template <typename T>
py::list handOnInPlace(const std::vector<zkpy::ArrayArgument<T>>& arrays) {
  std::vector<NDArray<T>> views;
  {
    py::gil_scoped_release unlocked;
    views = zkpy::viewsOf<T>(arrays);
  }
  return handOn(views);
}

template <typename T>
py::list handOnConverted(const std::vector<zkpy::ConvertibleArray<T>>& arrays) {
  std::vector<NDArray<T>> views;
  {
    py::gil_scoped_release unlocked;
    views = zkpy::viewsOf<T>(arrays);
  }
  return handOn(views);
}

void defineArrays(py::module_ t) {
  t.def("ndarray_float", &ndarray<float>);
  t.def("ndarray_int8", &ndarray<int8_t>);
  t.def("ndarray_uint8", &ndarray<uint8_t>);
  t.def("empty_ndarray_float", [] { return NDArray<float>(); });
  // The two kinds of array argument: without conversion (the arrays reach
  // the call in place) and with it.
  t.def("hand_on_float", &handOnInPlace<float>, py::arg("arrays").noconvert());
  t.def("hand_on_int8", &handOnInPlace<int8_t>, py::arg("arrays").noconvert());
  t.def("hand_on_uint8", &handOnInPlace<uint8_t>, py::arg("arrays").noconvert());
  t.def("hand_on_converted_float", &handOnConverted<float>);
  t.def("hand_on_converted_int8", &handOnConverted<int8_t>);
}

// The payloads go into a directory beside the file until the file carries
// them.
void writeRelocatableModel(const std::string& path, const std::string& hardware,
                           const std::vector<std::tuple<kpx::Shape3, float, float>>& variants) {
  std::vector<zktest::AddOneVariant> list;
  for (const auto& [shape, inputScale, outputScale] : variants) list.push_back({shape, inputScale, outputScale});
  const std::filesystem::path payloads = path + ".payloads";
  std::filesystem::create_directories(payloads);
  const kpx::Model model = zktest::addOneModel(hardware, fixture::hardwareVersion(hardware), list, payloads.string());
  const bool saved = !model.getBundles().empty() && model.save(path, kpx::kVersion7_1);
  std::filesystem::remove_all(payloads);
  if (!saved) throw std::runtime_error("the kpx writer refused the relocatable model for " + path);
}

void defineCards(py::module_ t) {
  py::class_<hooks::EmulatedCards>(t, "EmulatedCards")
      .def("close", &hooks::EmulatedCards::close)
      .def("is_open", &hooks::EmulatedCards::isOpen)
      .def("held", &hooks::EmulatedCards::held)
      .def("faults", &hooks::EmulatedCards::faults)
      .def("set_latency", &hooks::EmulatedCards::setLatency)
      .def("hold_runs", &hooks::EmulatedCards::holdRuns)
      .def("let_go", &hooks::EmulatedCards::letGo)
      .def("held_out", &hooks::EmulatedCards::heldOut)
      .def("run_loaded_programs", &hooks::EmulatedCards::runLoadedPrograms)
      .def("run_language_model_programs", &hooks::EmulatedCards::runLanguageModelPrograms)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](hooks::EmulatedCards& cards, py::args) { cards.close(); });
  // With `interpreter`, the cards run the relocatable add-one models.
  t.def(
      "card",
      [](const std::vector<std::string>& hardware, bool interpreter) {
        return std::make_unique<hooks::EmulatedCards>(hardware, interpreter);
      },
      py::arg("hardware"), py::arg("interpreter") = false);
  t.def(
      "card",
      [](const std::string& hardware, bool interpreter) {
        return std::make_unique<hooks::EmulatedCards>(std::vector<std::string>{hardware}, interpreter);
      },
      py::arg("hardware"), py::arg("interpreter") = false);
  t.def("write_model", [](const std::string& path, const std::string& hardware) {
    if (!fixture::fixtureModel(hardware).save(path, kpx::kVersion7_1)) {
      throw std::runtime_error("the kpx writer refused the model for " + path);
    }
  });
  t.def("write_pinned_model", &fixture::writePinnedModel, py::arg("path"), py::arg("hardware"), py::arg("uint8"));
  // The relocatable add-one model, one variant per (shape, input scale,
  // output scale), for a card made with `interpreter`.
  t.def(
      "write_relocatable_model",
      [](const std::string& path, const std::string& hardware,
         const std::vector<std::tuple<kpx::Shape3, float, float>>& variants) {
        writeRelocatableModel(path, hardware, variants);
      },
      py::arg("path"), py::arg("hardware"),
      py::arg("variants") = std::vector<std::tuple<kpx::Shape3, float, float>>{{kpx::Shape3{2, 4, 64}, 4.0f, 0.5f}});
  t.def("write_language_model", [](const std::string& path, const std::string& hardware) {
    // The rearrangement program's bytes, which the writer copies into the
    // model file.
    const std::string payload = path + ".rearrange";
    {
      std::ofstream file(payload, std::ios::binary);
      const std::vector<char> bytes(fixture::kRearrangeSize, '\x5a');
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!file) throw std::runtime_error("cannot write " + payload);
    }
    const bool saved = fixture::languageModel(hardware, payload).save(path, kpx::kVersion7_1);
    std::remove(payload.c_str());
    if (!saved) throw std::runtime_error("the kpx writer refused the language model for " + path);
  });
}

void defineTesting(py::module_ t) {
  t.def("interpreter_version_mismatch", [](const std::string& interpreter, const std::string& compiledFor) {
    return zkpy::interpreterVersionMismatch(interpreter, compiledFor);
  });
  t.def("error_message", [](uint32_t code, const std::string& version) {
    return zkpy::zkRuntimeErrorMessage(static_cast<quenlark::StatusCode>(code), version);
  });
  t.def("raise_status", [](uint32_t code) { zkpy::throwIfFailed(static_cast<quenlark::StatusCode>(code)); });
  t.def("raise_runtime_error", [](const std::string& text) { throw std::runtime_error(text); });
  py::class_<HostMemory>(t, "HostMemory")
      .def(py::init<uint64_t>())
      .def("buffer", &HostMemory::buffer)
      .def("contents", &HostMemory::contents);
  hooks::defineBufferUseHooks(t);
  defineArrays(t);
  defineCards(t);
  hooks::defineNativeRoads(t.def_submodule("native"));
}

void defineModuleWithHooks(py::module_& m) {
  zkpy::defineModule(m);
  defineTesting(m.def_submodule("_testing"));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zkruntime() { return zkpy::importModule(defineModuleWithHooks); }
