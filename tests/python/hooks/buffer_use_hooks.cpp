#include "buffer_use_hooks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>
#include <spdlog/spdlog.h>

#include "buffer_registry.h"
#include "log_tap.h"
#include "quenlark/type.h"

namespace py = pybind11;

namespace hooks {

namespace {

// A listener at the log tap that holds the first thread logging a line
// with the armed text until the gate is opened. Its own lock guards its
// state, and the tap holds none while it calls, so lines of other threads
// pass while one is held.
class GateSink final : public zktest::LogListener {
 public:
  void arm(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (armed_) throw std::logic_error("a log gate is armed already");
    armed_ = true;
    reached_ = opened_ = false;
    text_ = text;
  }
  void disarm() {
    {
      std::lock_guard lock(mutex_);
      armed_ = false;
      opened_ = true;
    }
    changed_.notify_all();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
    }
    changed_.notify_all();
  }
  bool reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }
  void onLog(const spdlog::details::log_msg& msg) override {
    const std::string_view line(msg.payload.data(), msg.payload.size());
    std::unique_lock lock(mutex_);
    if (!armed_ || reached_ || line.find(text_) == std::string_view::npos) return;
    reached_ = true;
    changed_.wait(lock, [this] { return opened_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool reached_ = false;
  bool opened_ = false;
  std::string text_;
};

// Attached once, when the module is loaded, until the process ends.
GateSink& gateSink() {
  static GateSink sink;
  static const zktest::LogAttachment attachment(sink);
  return sink;
}

// The gate as Python holds it: armed while it lives, open once it goes.
class LogGate {
 public:
  explicit LogGate(const std::string& text) {
    // A gate that nothing reaches would leave its test waiting.
    if (!spdlog::default_logger()->should_log(spdlog::level::err))
      throw std::logic_error("errors are not logged: no line would reach the gate");
    gateSink().arm(text);
  }
  ~LogGate() { close(); }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  void close() {
    if (closed_) return;
    closed_ = true;
    gateSink().disarm();
  }

 private:
  bool closed_ = false;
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
  gateSink();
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
      .def("reached", [](const LogGate&) { return gateSink().reached(); })
      .def("open", [](const LogGate&) { gateSink().open(); })
      .def("close", &LogGate::close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](LogGate& gate, py::args) { gate.close(); });
}

}  // namespace hooks
