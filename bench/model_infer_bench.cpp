// One synchronous inference of the demonstration model (2 x 4 x 16 float
// values in and out) through the exported Model, on an emulated tarsa card
// whose cores finish at once. The card's own time (every call through the
// device-file seam: the emulated kernel driver and card model behind it) is
// measured on the side and subtracted, which leaves the runtime's host
// overhead. Beside it, in the same run: the traced time of each hop of one
// inference, the baselines of its data path (memcpy of the bytes it moves
// in and out) and of its thread hops (a request handed to another thread
// and answered, with a bare mutex and condition variable).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_card.h"
#include "demo_model.h"
#include "device/device_files.h"
#include "emu/address_map.h"
#include "emu/card_model.h"
#include "emu/emulated_device_files.h"
#include "emu/tarsa_kernel_driver.h"
#include "kpx/format.h"
#include "quenlark/accelerator.h"
#include "quenlark/log_level.h"
#include "quenlark/model.h"
#include "quenlark/tracing.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlark::StatusCode;

int64_t nanosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// The device-file seam with a stopwatch: the time every call spends in the
// emulated files, kernel driver and card, summed over all threads.
class TimedDeviceFiles final : public quenlark::DeviceFiles {
 public:
  explicit TimedDeviceFiles(quenlark::DeviceFiles& inner) : inner_(inner) {}

  int open(const char* path, int flags) override {
    return timed([&] { return inner_.open(path, flags); });
  }
  int close(int fd) override {
    return timed([&] { return inner_.close(fd); });
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    return timed([&] { return inner_.ioctl(fd, request, arg); });
  }
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override {
    return timed([&] { return inner_.mmap(addr, length, prot, flags, fd, offset); });
  }
  int munmap(void* addr, size_t length) override {
    return timed([&] { return inner_.munmap(addr, length); });
  }
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override {
    return timed([&] { return inner_.pread(fd, buf, count, offset); });
  }
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override {
    return timed([&] { return inner_.pwrite(fd, buf, count, offset); });
  }

  void reset() {
    nanoseconds_.store(0);
    calls_.store(0);
  }
  int64_t nanoseconds() const { return nanoseconds_.load(); }
  int64_t calls() const { return calls_.load(); }

 private:
  template <typename Call>
  std::invoke_result_t<Call&> timed(Call&& call) {
    const Clock::time_point start = Clock::now();
    auto result = call();
    nanoseconds_.fetch_add(nanosecondsSince(start), std::memory_order_relaxed);
    calls_.fetch_add(1, std::memory_order_relaxed);
    return result;
  }

  quenlark::DeviceFiles& inner_;
  std::atomic<int64_t> nanoseconds_{0};
  std::atomic<int64_t> calls_{0};
};

// The emulated card behind /dev/tarsa0 with the demonstration program on its
// cores, and the demonstration model written, created and launched on it.
class Rig {
 public:
  Rig() : files_(card_.ledger()), timed_(files_) {
    quenlark::setLogLevel(quenlark::LogLevel::Warn);
    demo::attachDemoProgram(card_);
    files_.addNode("/dev/tarsa0", std::make_shared<emu::TarsaKernelDriver>(card_));
    scope_.emplace(timed_);
    char pattern[] = "/tmp/zk_model_infer_bench_XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    if (!demo::demoModel().save(path_, kpx::kVersion7_1)) return;

    StatusCode status = StatusCode::OK;
    acc_ = quenlark::Accelerator::create("tarsa", 0, status);
    if (acc_ == nullptr) return;
    quenlark::ModelConfig config;
    config.setSingleCoreMode({{quenlark::Cluster::Cluster0, quenlark::Core::Core0}});
    model_ = quenlark::Model::create(path_, config, status);
    if (model_ == nullptr || model_->launch(*acc_) != StatusCode::OK) return;

    image_.resize(demo::kElements);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.5f;
    inputs_ = {quenlark::NDArray<float>(image_.data(), {1, demo::kHeight, demo::kWidth, demo::kChannels})};
    ready_ = infer() == StatusCode::OK;
  }
  ~Rig() {
    model_.reset();
    acc_.reset();
    scope_.reset();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ready() const { return ready_; }
  // One inference; the output arrays are the caller's from the second on,
  // as an application that keeps them would do.
  StatusCode infer() { return model_->infer(inputs_, outputs_); }
  TimedDeviceFiles& seam() { return timed_; }

 private:
  emu::CardModel card_{emu::addressMapFor("tarsa-rb")};
  emu::EmulatedDeviceFiles files_;
  TimedDeviceFiles timed_;
  std::optional<emu::ScopedDeviceFiles> scope_;
  std::string path_;
  std::unique_ptr<quenlark::Accelerator> acc_;
  std::unique_ptr<quenlark::Model> model_;
  std::vector<float> image_;
  std::vector<quenlark::NDArray<float>> inputs_;
  std::vector<quenlark::NDArray<float>> outputs_;
  bool ready_ = false;
};

// The whole inference, and the card's share of it.
void BM_SyncInfer(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("the model could not be launched and run on the emulated card");
    return;
  }
  rig.seam().reset();
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (rig.infer() != StatusCode::OK) {
      state.SkipWithError("an inference failed");
      break;
    }
  }
  const auto wall = static_cast<double>(nanosecondsSince(start));
  const auto card = static_cast<double>(rig.seam().nanoseconds());
  state.counters["card_us"] = benchmark::Counter(card / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["host_us"] = benchmark::Counter((wall - card) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["seam_calls"] =
      benchmark::Counter(static_cast<double>(rig.seam().calls()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SyncInfer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Per traced step of the runtime, its mean time per inference: each begin
// and end pair of one thread, nested pairs counted in their own names too.
std::map<std::string, double> meanScopeMicroseconds(const std::string& path, int64_t inferences) {
  std::ifstream file(path);
  const nlohmann::json events = nlohmann::json::parse(file, nullptr, false);
  std::map<std::string, double> totals;
  if (!events.is_array()) return totals;
  std::map<int64_t, std::vector<std::pair<std::string, int64_t>>> open;  // per thread
  for (const nlohmann::json& event : events) {
    const std::string phase = event.value("ph", "");
    const int64_t thread = event.value("tid", int64_t{0});
    const int64_t at = event.value("ts", int64_t{0});
    if (phase == "B") {
      open[thread].emplace_back(event.value("name", ""), at);
    } else if (phase == "E" && !open[thread].empty()) {
      const auto [name, begun] = open[thread].back();
      open[thread].pop_back();
      totals[name] += static_cast<double>(at - begun);
    }
  }
  for (auto& [name, total] : totals) total /= static_cast<double>(inferences);
  return totals;
}

// The hops of one inference, from the runtime's own trace scopes: the
// caller's whole call ("infer"), its sizing and output arrays, the
// conversions on either side, and the worker's uploads, core claims and
// downloads. What "infer" holds beyond its caller-side steps is the hand-
// over to the scheduler's threads and back. Tracing adds its own cost to
// every step, so these are shares, not the overhead itself.
void BM_SyncInferHops(benchmark::State& state) {
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError("the model could not be launched and run on the emulated card");
    return;
  }
  const std::string path = "/tmp/zk_model_infer_bench_trace_" + std::to_string(::getpid()) + ".json";
  if (!quenlark::startTracingEvents(path.c_str())) {
    state.SkipWithError("tracing could not start");
    return;
  }
  int64_t inferences = 0;
  for (auto _ : state) {
    if (rig.infer() != StatusCode::OK) {
      state.SkipWithError("an inference failed");
      break;
    }
    ++inferences;
  }
  quenlark::stopTracingEvents();
  for (const auto& [name, micros] : meanScopeMicroseconds(path, std::max<int64_t>(inferences, 1)))
    state.counters[name] = micros;
  std::remove(path.c_str());
}
BENCHMARK(BM_SyncInferHops)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The data path's floor: the bytes one inference takes in and gives out
// (float32 image and scores), copied once each.
void BM_MemcpyBaseline(benchmark::State& state) {
  const size_t bytes = demo::kElements * sizeof(float);
  std::vector<float> in(demo::kElements, 1.0f), npu(demo::kElements), out(demo::kElements);
  for (auto _ : state) {
    std::memcpy(npu.data(), in.data(), bytes);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), npu.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(2 * bytes));
}
BENCHMARK(BM_MemcpyBaseline)->UseRealTime();

// The thread hops' floor: a request handed to another thread, which runs a
// direct call on it and hands the answer back, with one mutex and one
// condition variable.
void BM_ThreadRoundTripBaseline(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t asked = 0, answered = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || asked != answered; });
      if (stop) return;
      answered = asked;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ++asked;
    changed.notify_all();
    changed.wait(lock, [&] { return answered == asked; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  worker.join();
}
BENCHMARK(BM_ThreadRoundTripBaseline)->UseRealTime();

}  // namespace
