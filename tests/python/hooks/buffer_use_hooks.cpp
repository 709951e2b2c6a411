#include "buffer_use_hooks.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include "buffer_registry.h"
#include "log_gate.h"
#include "log_tap.h"
#include "quenlark/type.h"

namespace py = pybind11;

namespace hooks {

namespace {

// The gate as Python holds it: armed while it lives, open once it goes.
class LogGate {
 public:
  explicit LogGate(const std::string& text) {
    // A gate that nothing reaches would leave its test waiting.
    if (!spdlog::default_logger()->should_log(spdlog::level::err))
      throw std::logic_error("errors are not logged: no line would reach the gate");
    gate_ = std::make_unique<zktest::LogGate>(text);
  }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  bool reached() { return gate_ != nullptr && gate_->reached(); }
  void open() {
    if (gate_ != nullptr) gate_->open();
  }
  // Waits for the thread it let go to leave it: without the interpreter's
  // lock, which that thread's caller may want back.
  void close() {
    const py::gil_scoped_release unlocked;
    gate_.reset();
  }

 private:
  std::unique_ptr<zktest::LogGate> gate_;
};

// A use of records held from Python until it is ended.
class HeldBuffers {
 public:
  explicit HeldBuffers(const std::vector<quenlark::Buffer>& records)
      : use_(std::make_unique<zkpy::BufferUse>(records)) {}
  void end() { use_.reset(); }

 private:
  std::unique_ptr<zkpy::BufferUse> use_;
};

}  // namespace

void defineBufferUseHooks(py::module_ t) {
  // The module is the runtime: none of its threads runs before this.
  zktest::installLogTap();
  // (uses, going) of the memory behind the record; None once forgotten.
  t.def("buffer_state", [](const quenlark::Buffer& buffer) -> std::optional<std::tuple<uint32_t, bool>> {
    const std::optional<zkpy::BufferMemoryState> state = zkpy::bufferMemoryState(buffer.data);
    if (!state) return std::nullopt;
    return std::make_tuple(state->uses, state->going);
  });
  py::class_<HeldBuffers>(t, "HeldBuffers")
      .def(py::init<const std::vector<quenlark::Buffer>&>())
      .def("end", &HeldBuffers::end);
  // Arms the gate for a line containing the text; `reached` tells whether
  // a thread is held at it, `open` lets it go on, and so does the gate's
  // end (`close`, or leaving its `with` block).
  py::class_<LogGate>(t, "LogGate")
      .def(py::init<const std::string&>())
      .def("reached", &LogGate::reached)
      .def("open", &LogGate::open)
      .def("close", &LogGate::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](LogGate& gate, py::args) { gate.close(); });
}

}  // namespace hooks
