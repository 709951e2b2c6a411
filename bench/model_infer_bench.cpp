// One synchronous inference of the demonstration model (2 x 4 x 64 float
// values in and out) through the exported Model, and of the same model
// followed by a host layer (a softmax over the channels), which runs it
// layer by layer, on an emulated tarsa card
// whose cores finish at once, reached through the card's own Driver (no
// kernel-driver emulation between). The card's own time (every Driver call:
// the card model behind it) is measured on the side and subtracted, which
// leaves the runtime's host overhead. Beside it, in the same run: the
// traced time of each hop of one inference, the baselines of its data path
// (memcpy of the bytes it moves in and out) and of its thread hops (a
// request handed to another thread and answered, with a bare mutex and
// condition variable), and a model's way from its file to its first
// result.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "background_load.h"
#include "demo_card.h"
#include "demo_model.h"
#include "device/acc_impl.h"
#include "device/device.h"
#include "device/driver.h"
#include "emu/address_map.h"
#include "emu/card_driver.h"
#include "emu/card_model.h"
#include "kpx/format.h"
#include "quenlark/accelerator.h"
#include "quenlark/log_level.h"
#include "quenlark/model.h"
#include "quenlark/tracing.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlark::CoreId;
using quenlark::StatusCode;

int64_t nanosecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// CPU time of every thread of the process so far.
int64_t processCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The card's Driver with a stopwatch: the time every call spends in the
// card model, summed over all threads.
class TimedDriver final : public quenlark::Driver {
 public:
  explicit TimedDriver(std::unique_ptr<quenlark::Driver> inner) : inner_(std::move(inner)) {}

  uint64_t getMemoryAlignment() override {
    return timed([&] { return inner_->getMemoryAlignment(); });
  }
  uint64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, const void* src) override {
    return timed([&] { return inner_->writeMemoryBuffer(base, offset, count, src); });
  }
  uint64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t count, void* dst) override {
    return timed([&] { return inner_->readMemoryBuffer(base, offset, count, dst); });
  }
  uint32_t writeRegister32(uint64_t address, uint32_t value) override {
    return timed([&] { return inner_->writeRegister32(address, value); });
  }
  uint32_t readRegister32(uint64_t address) override {
    return timed([&] { return inner_->readRegister32(address); });
  }
  StatusCode allocateHostMemory(void** ptr, uint64_t size) override {
    return timed([&] { return inner_->allocateHostMemory(ptr, size); });
  }
  StatusCode freeHostMemory(void* ptr) override {
    return timed([&] { return inner_->freeHostMemory(ptr); });
  }
  StatusCode allocateModelMemory(uint64_t size, uint64_t* address, uint64_t requested) override {
    return timed([&] { return inner_->allocateModelMemory(size, address, requested); });
  }
  StatusCode freeModelMemory(uint64_t address) override {
    return timed([&] { return inner_->freeModelMemory(address); });
  }
  StatusCode postInfer(const std::vector<CoreId>& cores) override {
    return timed([&] { return inner_->postInfer(cores); });
  }
  StatusCode postInferCQ(const std::vector<CoreId>& cores, uint32_t cqAddress) override {
    return timed([&] { return inner_->postInferCQ(cores, cqAddress); });
  }
  StatusCode lockCore(const std::vector<CoreId>& cores, CoreId* locked, uint8_t mode, uint64_t* prevLockId,
                      uint64_t* lockId) override {
    return timed([&] { return inner_->lockCore(cores, locked, mode, prevLockId, lockId); });
  }
  StatusCode unlockCore(CoreId core, uint8_t mode) override {
    return timed([&] { return inner_->unlockCore(core, mode); });
  }
  void* getMappedMemory(uint64_t address, uint64_t size, StatusCode& status) override {
    return timed([&] { return inner_->getMappedMemory(address, size, status); });
  }
  StatusCode syncMappedMemory(uint64_t base, uint64_t offset, uint64_t size, bool toDevice) override {
    return timed([&] { return inner_->syncMappedMemory(base, offset, size, toDevice); });
  }
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegisterAddress) override {
    return timed([&] { return inner_->waitCore(core, timeoutNs, statusRegisterAddress); });
  }
  bool isInterruptMode() override {
    return timed([&] { return inner_->isInterruptMode(); });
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

  std::unique_ptr<quenlark::Driver> inner_;
  std::atomic<int64_t> nanoseconds_{0};
  std::atomic<int64_t> calls_{0};
};

// The emulated card with the demonstration program on its cores, an
// accelerator over its timed Driver, and the demonstration model (with a
// host layer after it when asked) written, created and launched on it.
class Rig {
 public:
  explicit Rig(bool hostLayer = false) {
    quenlark::setLogLevel(quenlark::LogLevel::Warn);
    demo::attachDemoProgram(card_);
    auto driver = std::make_unique<TimedDriver>(std::make_unique<emu::CardDriver>(card_));
    driver_ = driver.get();
    acc_ = std::make_unique<quenlark::Accelerator>(
        std::make_unique<quenlark::AcceleratorImpl>("tarsa-rb", std::move(driver), quenlark::DeviceFamily::Tarsa));
    char pattern[] = "/tmp/zk_model_infer_bench_XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    if (!(hostLayer ? demo::demoHostModel() : demo::demoModel()).save(path_, kpx::kVersion7_1)) return;

    StatusCode status = StatusCode::OK;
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
    if (!path_.empty()) std::remove(path_.c_str());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ready() const { return ready_; }
  // One inference; the output arrays are the caller's from the second on,
  // as an application that keeps them would do.
  StatusCode infer() { return model_->infer(inputs_, outputs_); }
  TimedDriver& driver() { return *driver_; }

 private:
  emu::CardModel card_{emu::addressMapFor("tarsa-rb")};
  TimedDriver* driver_ = nullptr;
  std::unique_ptr<quenlark::Accelerator> acc_;
  std::string path_;
  std::unique_ptr<quenlark::Model> model_;
  std::vector<float> image_;
  std::vector<quenlark::NDArray<float>> inputs_;
  std::vector<quenlark::NDArray<float>> outputs_;
  bool ready_ = false;
};

// The median and 99th percentile of the samples, in microseconds.
void reportPercentiles(benchmark::State& state, const char* name, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[std::string(name) + "_p50_us"] = micros[micros.size() / 2];
  state.counters[std::string(name) + "_p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// The whole inference, and the card's share of it, with the machine idle
// or kept busy in the background (`bench::Load`, the benchmark's argument).
void measureInference(benchmark::State& state, bool hostLayer, bench::Load load) {
  Rig rig(hostLayer);
  if (!rig.ready()) {
    state.SkipWithError("the model could not be launched and run on the emulated card");
    return;
  }
  const bench::BackgroundLoad background(load);
  std::vector<double> hostMicros;
  rig.driver().reset();
  const Clock::time_point start = Clock::now();
  const int64_t cpuStart = processCpuNanoseconds();
  for (auto _ : state) {
    const int64_t cardBefore = rig.driver().nanoseconds();
    const Clock::time_point begun = Clock::now();
    if (rig.infer() != StatusCode::OK) {
      state.SkipWithError("an inference failed");
      break;
    }
    const int64_t card = rig.driver().nanoseconds() - cardBefore;
    hostMicros.push_back(static_cast<double>(nanosecondsSince(begun) - card) / 1e3);
  }
  const auto wall = static_cast<double>(nanosecondsSince(start));
  const auto cpu = static_cast<double>(processCpuNanoseconds() - cpuStart);
  const auto card = static_cast<double>(rig.driver().nanoseconds());
  constexpr auto perInference = benchmark::Counter::kAvgIterations;
  state.counters["card_us"] = benchmark::Counter(card / 1e3, perInference);
  // Wall-clock time without the card's: what a caller waits for the host.
  state.counters["host_us"] = benchmark::Counter((wall - card) / 1e3, perInference);
  // CPU time of all threads without the card's: the host's work, whatever
  // the waits for a free CPU on a busy machine. The background load runs
  // in processes of its own and is not in it.
  state.counters["host_cpu_us"] = benchmark::Counter((cpu - card) / 1e3, perInference);
  // The same without taking the card's time off: under load a Driver call's
  // wall-clock time holds waits for a CPU, which are no CPU time.
  state.counters["cpu_us"] = benchmark::Counter(cpu / 1e3, perInference);
  state.counters["driver_calls"] =
      benchmark::Counter(static_cast<double>(rig.driver().calls()), benchmark::Counter::kAvgIterations);
  reportPercentiles(state, "host", hostMicros);
  state.counters["cpus"] = bench::usableCpus();
  state.counters["load_procs"] = background.processes();
}
void BM_SyncInfer(benchmark::State& state) {
  measureInference(state, false, static_cast<bench::Load>(state.range(0)));
}
BENCHMARK(BM_SyncInfer)->ArgName("load")->DenseRange(0, 2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same model walked layer by layer: the NPU layer, then the softmax on
// the host. Its host_us beside BM_SyncInfer's is what the layer-graph road
// and the host layer add.
void BM_SyncInferHostLayer(benchmark::State& state) { measureInference(state, true, bench::Load::kIdle); }
BENCHMARK(BM_SyncInferHostLayer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A model's way to its first result: Model::create of the demonstration
// model's file, launch on the card, the first inference, and dispose, each
// iteration from the file again. Each step's mean wall-clock time is a
// counter; the card's share of them all is card_us. What a model builds
// once (its descriptions, its index tables, its host binaries) is paid
// here, never in BM_SyncInfer.
void BM_CreateLaunchFirstInfer(benchmark::State& state) {
  quenlark::setLogLevel(quenlark::LogLevel::Warn);
  emu::CardModel card{emu::addressMapFor("tarsa-rb")};
  demo::attachDemoProgram(card);
  auto driver = std::make_unique<TimedDriver>(std::make_unique<emu::CardDriver>(card));
  TimedDriver& timed = *driver;
  quenlark::Accelerator acc(
      std::make_unique<quenlark::AcceleratorImpl>("tarsa-rb", std::move(driver), quenlark::DeviceFamily::Tarsa));
  const std::string path = "/tmp/zk_model_infer_bench_first_" + std::to_string(::getpid()) + ".kpx";
  if (!demo::demoModel().save(path, kpx::kVersion7_1)) {
    state.SkipWithError("the demonstration model could not be written");
    return;
  }
  std::vector<float> image(demo::kElements);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.5f;
  const std::vector<quenlark::NDArray<float>> inputs = {
      quenlark::NDArray<float>(image.data(), {1, demo::kHeight, demo::kWidth, demo::kChannels})};
  quenlark::ModelConfig config;
  config.setSingleCoreMode({{quenlark::Cluster::Cluster0, quenlark::Core::Core0}});

  double create = 0, launch = 0, first = 0, dispose = 0;
  timed.reset();
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    StatusCode status = StatusCode::OK;
    std::unique_ptr<quenlark::Model> model = quenlark::Model::create(path, config, status);
    create += static_cast<double>(nanosecondsSince(start));
    start = Clock::now();
    if (model == nullptr || model->launch(acc) != StatusCode::OK) {
      state.SkipWithError("the model could not be created and launched");
      break;
    }
    launch += static_cast<double>(nanosecondsSince(start));
    start = Clock::now();
    std::vector<quenlark::NDArray<float>> outputs;
    if (model->infer(inputs, outputs) != StatusCode::OK) {
      state.SkipWithError("the first inference failed");
      break;
    }
    first += static_cast<double>(nanosecondsSince(start));
    start = Clock::now();
    model.reset();
    dispose += static_cast<double>(nanosecondsSince(start));
  }
  std::remove(path.c_str());
  constexpr auto perIteration = benchmark::Counter::kAvgIterations;
  state.counters["create_us"] = benchmark::Counter(create / 1e3, perIteration);
  state.counters["launch_us"] = benchmark::Counter(launch / 1e3, perIteration);
  state.counters["first_infer_us"] = benchmark::Counter(first / 1e3, perIteration);
  state.counters["dispose_us"] = benchmark::Counter(dispose / 1e3, perIteration);
  state.counters["card_us"] = benchmark::Counter(static_cast<double>(timed.nanoseconds()) / 1e3, perIteration);
}
BENCHMARK(BM_CreateLaunchFirstInfer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Per traced step of the runtime, its mean time per inference: each begin
// and end pair of one thread, nested pairs counted in their own names too.
// Besides, the two thread hand-overs of an inference: from the caller's
// last input conversion to the first step of another thread ("hop to
// worker"), and from the last step of another thread to the caller's first
// output conversion ("hop to caller").
std::map<std::string, double> meanHopMicroseconds(const std::string& path, int64_t inferences) {
  std::ifstream file(path);
  const nlohmann::json events = nlohmann::json::parse(file, nullptr, false);
  std::map<std::string, double> totals;
  if (!events.is_array()) return totals;
  std::map<int64_t, std::vector<std::pair<std::string, int64_t>>> open;  // per thread
  int64_t caller = -1;
  int64_t inputsDone = -1, lastOther = -1, firstOther = -1;
  for (const nlohmann::json& event : events) {
    const std::string phase = event.value("ph", "");
    const std::string name = event.value("name", "");
    const int64_t thread = event.value("tid", int64_t{0});
    const int64_t at = event.value("ts", int64_t{0});
    if (name == "infer" && phase == "B") {
      caller = thread;
      inputsDone = lastOther = firstOther = -1;
    }
    if (caller >= 0 && thread != caller) {
      if (phase == "B" && firstOther < 0 && inputsDone >= 0) {
        firstOther = at;
        totals["hop to worker"] += static_cast<double>(std::max<int64_t>(at - inputsDone, 0));
      }
      lastOther = at;
    }
    if (thread == caller && name == "reposition input" && phase == "E") inputsDone = at;
    if (thread == caller && name == "reposition output" && phase == "B" && lastOther >= 0) {
      totals["hop to caller"] += static_cast<double>(std::max<int64_t>(at - lastOther, 0));
      lastOther = -1;
    }
    if (phase == "B") {
      open[thread].emplace_back(name, at);
    } else if (phase == "E" && !open[thread].empty()) {
      const auto [begunName, begun] = open[thread].back();
      open[thread].pop_back();
      totals[begunName] += static_cast<double>(at - begun);
    }
  }
  for (auto& [key, total] : totals) total /= static_cast<double>(inferences);
  return totals;
}

// The hops of one inference, from the runtime's own trace scopes: the
// caller's whole call ("infer"), its sizing and output arrays, the
// conversions on either side, the worker's uploads, run and downloads, and
// the two hand-overs between the caller and the scheduler's threads.
// Tracing adds its own cost to every step, so these are shares, not the
// overhead itself.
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
  for (const auto& [name, micros] : meanHopMicroseconds(path, std::max<int64_t>(inferences, 1)))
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
  const bench::BackgroundLoad background(static_cast<bench::Load>(state.range(0)));
  std::vector<double> micros;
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
    const Clock::time_point begun = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    ++asked;
    changed.notify_all();
    changed.wait(lock, [&] { return answered == asked; });
    lock.unlock();
    micros.push_back(static_cast<double>(nanosecondsSince(begun)) / 1e3);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  worker.join();
  reportPercentiles(state, "wall", micros);
}
BENCHMARK(BM_ThreadRoundTripBaseline)->ArgName("load")->DenseRange(0, 2)->UseRealTime();

}  // namespace
