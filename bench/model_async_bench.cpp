// A stream of asynchronous requests through the exported Model on an
// emulated tarsa card whose cores take a fixed time per run (the card's
// latency), reached through the card's own Driver. One thread submits
// request after request (waiting only when the pipeline pushes back) and
// collects the Futures as they finish.
//
// BM_AsyncStream: a small model (2 x 4 x 64 values in and out) on 1 or 4
// cores at 200 us and 2 ms per run. Its ideal is one request per latency
// per core; `vs_ideal` is the throughput against it, `host_cpu_us` the CPU
// time of every thread of the process (card emulation included) per
// request, `switches` the process's context switches per request (each a
// thread that slept or was preempted: the hand-overs' cost on a virtual
// machine), and `cpus` the processors the run may use (taskset).
//
// The emulated card keeps no journal here (in both the streams and their
// baseline): its record of every access, kept for tests under one mutex
// and growing by about 200 000 events a second, cost the 4-core streams
// more than any step of the runtime between two runs.
//
// BM_AsyncImageStream: a 224 x 224 x 3 float image in, 1000 scores out, on
// 4 cores at 200 us per run, where the host's conversion of the image is
// the limit. Its bound, measured in the same run before the stream, is one
// request per (quantising repositioning of the image into the NPU layout +
// one copy of those NPU bytes + the conversion of the scores back);
// `vs_bound` is the throughput against it.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/acc_impl.h"
#include "device/device.h"
#include "emu/address_map.h"
#include "emu/card_driver.h"
#include "emu/card_model.h"
#include "exec/core_address_table.h"
#include "hwdep/hw_dep.h"
#include "kpx/format.h"
#include "kpx/model.h"
#include "model/model_impl.h"
#include "quenlark/accelerator.h"
#include "quenlark/future.h"
#include "quenlark/log_level.h"
#include "quenlark/model.h"
#include "reposition/buffer_tensor_conversion.h"
#include "reposition/npu_buffer_size.h"

namespace {

using Clock = std::chrono::steady_clock;
using quenlark::CoreId;
using quenlark::StatusCode;

constexpr uint64_t kProgramOffset = 0x40000;
constexpr uint64_t kInputOffset = 0x100000;
constexpr uint64_t kOutputOffset = 0x4000000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t processCpuNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Context switches of every thread of the process so far, voluntary (a wait)
// and involuntary (preempted).
int64_t processContextSwitches() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<int64_t>(usage.ru_nvcsw) + usage.ru_nivcsw;
}

// The processors this process may run on (taskset narrows them).
int allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

kpx::Target targetOn(const kpx::CoreConfig& core, uint64_t offset) {
  const quenlark::Platform platform("tarsa-rb");
  quenlark::Platform::ClusterInfo cluster =
      platform.getClusterInfo(static_cast<quenlark::Platform::Cluster>(core.cluster));
  kpx::Target target;
  target.coreConfig = core;
  target.address = cluster.getOrAddCoreInfo(static_cast<quenlark::Platform::Core>(core.core))
                       .getAddress(quenlark::Platform::MemorySection::DDR) +
                   offset;
  target.absolute = true;
  return target;
}

template <typename IO>
IO tensor(const char* name, const kpx::Shape3& shape, const std::vector<kpx::CoreConfig>& cores, uint64_t offset) {
  IO io;
  io.name = name;
  io.ioType = kpx::IOType::Normal;
  io.originalShape = shape;
  io.reshapedShape = shape;
  io.shape = shape;
  io.scales = {0.5f};
  io.zeroPoints = {0};
  io.repositionType = kpx::RepositionType::Default;
  io.npuDataType = kpx::DataType::Int8;
  io.userDataTypes = {kpx::DataType::Float32};
  for (const kpx::CoreConfig& core : cores) io.targets.push_back(targetOn(core, offset));
  return io;
}

// One bundle for every local core of cluster 0, single-core mode.
kpx::Model streamModel(const kpx::Shape3& in, const kpx::Shape3& out) {
  std::vector<kpx::CoreConfig> cores;
  for (uint32_t core : {kpx::kCore0, kpx::kCore1, kpx::kCore2, kpx::kCore3}) {
    kpx::CoreConfig config;
    config.cluster = kpx::kCluster0;
    config.core = core;
    config.coreMode = kpx::CoreMode::Single;
    cores.push_back(config);
  }
  kpx::SectionBinary program;
  program.sectionIdentifier = kpx::SectionIdentifier::DDR_IMEM;
  program.payloadSize = 0x1000;
  program.noPayload = true;
  for (const kpx::CoreConfig& core : cores) program.targets.push_back(targetOn(core, kProgramOffset));
  kpx::Bundle bundle;
  bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
  bundle.setCores(cores);
  bundle.setInputs({tensor<kpx::Input>("image", in, cores, kInputOffset)});
  bundle.setOutputs({tensor<kpx::Output>("scores", out, cores, kOutputOffset)});
  bundle.setSectionBinaries({program});
  kpx::Model model;
  model.setHeader(kpx::kVersion7_1, 0x80500, kpx::HardwareVersion::TarsaRB);
  model.setBundles({bundle});
  return model;
}

// The model launched with its asynchronous pipeline on `cores` cores of an
// emulated card whose runs take `latency` and change nothing.
class Rig {
 public:
  Rig(const kpx::Shape3& in, const kpx::Shape3& out, int cores, std::chrono::microseconds latency) {
    quenlark::setLogLevel(quenlark::LogLevel::Warn);
    card_.journal().setRecording(false);
    std::vector<CoreId> used;
    for (const quenlark::Core core :
         {quenlark::Core::Core0, quenlark::Core::Core1, quenlark::Core::Core2, quenlark::Core::Core3}) {
      const CoreId id{quenlark::Cluster::Cluster0, core};
      card_.attachProgram(id, [](emu::ProgramContext&) { return true; });
      card_.setLatency(id, latency);
      if (static_cast<int>(used.size()) < cores) used.push_back(id);
    }
    acc_ = std::make_unique<quenlark::Accelerator>(std::make_unique<quenlark::AcceleratorImpl>(
        "tarsa-rb", std::make_unique<emu::CardDriver>(card_), quenlark::DeviceFamily::Tarsa));
    char pattern[] = "/tmp/zk_model_async_bench_XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return;
    ::close(fd);
    path_ = pattern;
    if (!streamModel(in, out).save(path_, kpx::kVersion7_1)) return;
    StatusCode status = StatusCode::OK;
    quenlark::ModelConfig config;
    config.setSingleCoreMode(used);
    config.setAsyncPipelineEnabled(true);
    model_ = quenlark::Model::create(path_, config, status);
    if (model_ == nullptr || model_->launch(*acc_) != StatusCode::OK) return;
    const auto [height, width, channels] = in;
    image_.resize(static_cast<size_t>(height) * width * channels);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<float>(static_cast<int>(i % 17) - 8) * 0.5f;
    inputs_ = {quenlark::NDArray<float>(image_.data(), {height, width, channels})};
    StatusCode sc = StatusCode::OK;
    quenlark::Future<float> first = submit(sc);
    ready_ = sc == StatusCode::OK && (static_cast<void>(first.get(sc)), sc == StatusCode::OK);
  }
  ~Rig() {
    model_.reset();
    acc_.reset();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ready() const { return ready_; }
  quenlark::Future<float> submit(StatusCode& sc) { return model_->inferAsync(inputs_, sc); }
  const quenlark::NPUOpDesc& desc() const { return model_->getImpl()->indexTables().operation(0); }
  const std::vector<float>& image() const { return image_; }

 private:
  emu::CardModel card_{emu::addressMapFor("tarsa-rb")};
  std::unique_ptr<quenlark::Accelerator> acc_;
  std::string path_;
  std::unique_ptr<quenlark::Model> model_;
  std::vector<float> image_;
  std::vector<quenlark::NDArray<float>> inputs_;
  bool ready_ = false;
};

// Submits state's iterations of requests, collecting the Futures as they
// finish (and the oldest once many are out); the requests per second over
// the whole stream, the last one collected included. False on a failure.
bool runStream(benchmark::State& state, Rig& rig, double& perSecond, double& cpuPerRequestUs,
               double& switchesPerRequest) {
  constexpr size_t kMaxOut = 64;
  std::deque<quenlark::Future<float>> out;
  int64_t requests = 0;
  bool ok = true;
  auto collect = [&](quenlark::Future<float>& future) {
    StatusCode sc = StatusCode::OK;
    static_cast<void>(future.get(sc));
    if (sc != StatusCode::OK) ok = false;
  };
  const Clock::time_point start = Clock::now();
  const int64_t cpuStart = processCpuNanoseconds();
  const int64_t switchesStart = processContextSwitches();
  for (auto _ : state) {
    StatusCode sc = StatusCode::OK;
    out.push_back(rig.submit(sc));
    if (sc != StatusCode::OK) {
      state.SkipWithError("a request was refused");
      return false;
    }
    ++requests;
    while (!out.empty() && (out.size() > kMaxOut || out.front().waitFor(0))) {
      collect(out.front());
      out.pop_front();
    }
  }
  for (quenlark::Future<float>& future : out) collect(future);
  const double seconds = secondsSince(start);
  cpuPerRequestUs = static_cast<double>(processCpuNanoseconds() - cpuStart) / 1e3 / static_cast<double>(requests);
  switchesPerRequest =
      static_cast<double>(processContextSwitches() - switchesStart) / static_cast<double>(requests);
  perSecond = static_cast<double>(requests) / seconds;
  if (!ok) state.SkipWithError("a request failed");
  return ok;
}

void BM_AsyncStream(benchmark::State& state) {
  const std::chrono::microseconds latency(state.range(0));
  const int cores = static_cast<int>(state.range(1));
  Rig rig({2, 4, 64}, {2, 4, 64}, cores, latency);
  if (!rig.ready()) {
    state.SkipWithError("the model could not be launched and run on the emulated card");
    return;
  }
  double perSecond = 0, cpuUs = 0, switches = 0;
  if (!runStream(state, rig, perSecond, cpuUs, switches)) return;
  const double ideal = cores * 1e6 / static_cast<double>(latency.count());
  state.counters["req_per_s"] = perSecond;
  state.counters["ideal_per_s"] = ideal;
  state.counters["vs_ideal"] = perSecond / ideal;
  state.counters["host_cpu_us"] = cpuUs;
  state.counters["switches"] = switches;
  state.counters["cpus"] = allowedCpus();
}

// Each latency on one core and on four.
void streamArgs(benchmark::internal::Benchmark* bench) {
  for (const int64_t latency : {200, 2000})
    for (const int64_t cores : {1, 4}) bench->Args({latency, cores});
}
BENCHMARK(BM_AsyncStream)->Apply(streamArgs)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// The baseline of BM_AsyncStream: the emulated card alone, driven as the
// runtime's workers drive it but with no host work at all. One thread per
// core claims its core, starts a run, waits for it and lets the core go,
// over and over. What it loses against one run per latency is the card's
// own turnaround on this machine (waking the waiter when a run ends, the
// claim and the start), which no runtime above it can beat; `vs_ideal`
// beside BM_AsyncStream's shows how much of the stream's shortfall is
// that.
void BM_CardTurnaround(benchmark::State& state) {
  quenlark::setLogLevel(quenlark::LogLevel::Warn);
  const std::chrono::microseconds latency(state.range(0));
  const int cores = static_cast<int>(state.range(1));
  emu::CardModel card(emu::addressMapFor("tarsa-rb"));
  card.journal().setRecording(false);
  emu::CardDriver driver(card);
  std::vector<CoreId> used;
  for (const quenlark::Core core :
       {quenlark::Core::Core0, quenlark::Core::Core1, quenlark::Core::Core2, quenlark::Core::Core3}) {
    const CoreId id{quenlark::Cluster::Cluster0, core};
    card.attachProgram(id, [](emu::ProgramContext&) { return true; });
    card.setLatency(id, latency);
    if (static_cast<int>(used.size()) < cores) used.push_back(id);
  }
  constexpr uint64_t kTimeoutNs = 10'000'000'000;
  std::atomic<bool> failed{false};
  // Each thread runs its share of the iterations; the benchmark's loop only
  // counts them.
  int64_t runs = 0;
  for (auto _ : state) ++runs;
  const int64_t perCore = std::max<int64_t>(1, runs / cores);
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (const CoreId& core : used) {
    threads.emplace_back([&, core] {
      const uint64_t status = card.registersOf(core)->status;
      for (int64_t r = 0; r < perCore && !failed.load(std::memory_order_relaxed); ++r) {
        CoreId locked{};
        uint64_t previous = 0, id = 0;
        if (driver.lockCore({core}, &locked, quenlark::kCoreModeSingle, &previous, &id) != StatusCode::OK ||
            driver.postInfer({core}) != StatusCode::OK || !driver.waitCore(core, kTimeoutNs, status) ||
            driver.unlockCore(core, quenlark::kCoreModeSingle) != StatusCode::OK)
          failed = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = secondsSince(start);
  if (failed) {
    state.SkipWithError("the emulated card refused a run");
    return;
  }
  const double perSecond = static_cast<double>(perCore * cores) / seconds;
  const double ideal = cores * 1e6 / static_cast<double>(latency.count());
  state.counters["req_per_s"] = perSecond;
  state.counters["ideal_per_s"] = ideal;
  state.counters["vs_ideal"] = perSecond / ideal;
  state.counters["turnaround_us"] = 1e6 * cores / perSecond - static_cast<double>(latency.count());
  state.counters["cpus"] = allowedCpus();
}
BENCHMARK(BM_CardTurnaround)->Apply(streamArgs)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_AsyncImageStream(benchmark::State& state) {
  const std::chrono::microseconds latency(200);
  constexpr int kCores = 4;
  Rig rig({224, 224, 3}, {1, 1, 1000}, kCores, latency);
  if (!rig.ready()) {
    state.SkipWithError("the model could not be launched and run on the emulated card");
    return;
  }
  // The bound: what one request's data must go through on the host at the
  // least, timed here on the same machine in the same run.
  const quenlark::NPUOpDesc& desc = rig.desc();
  int64_t inElements = 0, outElements = 0;
  if (!quenlark::npuElementCount(desc.inputs[0], 1, 1, 1, inElements) ||
      !quenlark::npuElementCount(desc.outputs[0], 1, 1, 1, outElements)) {
    state.SkipWithError("the NPU layout could not be sized");
    return;
  }
  std::vector<int8_t> npuIn(static_cast<size_t>(inElements)), card(npuIn.size()), npuOut(static_cast<size_t>(outElements));
  std::vector<float> scores(1000);
  const std::array<int32_t, 3> ones{1, 1, 1};
  constexpr int kBoundReps = 200;
  const Clock::time_point boundStart = Clock::now();
  for (int r = 0; r < kBoundReps; ++r) {
    if (quenlark::tensorToBuffer(npuIn.data(), rig.image().data(), desc.inputs[0], quenlark::MemoryFormat::HWC, ones,
                                 quenlark::DataType::Float32) != StatusCode::OK ||
        quenlark::bufferToTensor(scores.data(), npuOut.data(), desc.outputs[0], quenlark::MemoryFormat::HWC, ones,
                                 quenlark::DataType::Float32) != StatusCode::OK) {
      state.SkipWithError("the bound's conversion failed");
      return;
    }
    std::memcpy(card.data(), npuIn.data(), npuIn.size());
    benchmark::DoNotOptimize(card.data());
    benchmark::DoNotOptimize(scores.data());
  }
  const double bound = kBoundReps / secondsSince(boundStart);

  double perSecond = 0, cpuUs = 0, switches = 0;
  if (!runStream(state, rig, perSecond, cpuUs, switches)) return;
  const double ideal = kCores * 1e6 / static_cast<double>(latency.count());
  state.counters["req_per_s"] = perSecond;
  state.counters["bound_per_s"] = bound;
  state.counters["vs_bound"] = perSecond / bound;
  state.counters["vs_ideal"] = perSecond / ideal;
  state.counters["host_cpu_us"] = cpuUs;
  state.counters["switches"] = switches;
  state.counters["cpus"] = allowedCpus();
}
BENCHMARK(BM_AsyncImageStream)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
