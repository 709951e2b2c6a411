// What the task scheduler adds to a Task's way through the card: push to
// completion through the model's queue and the scheduler's threads, beside
// the same run made directly on the caller's thread (core lock and watchdog
// run, no queue), on an emulated card whose cores finish at once; and Tasks
// per second with one to eight workers, one per core, on that card and on
// one whose runs take 100 us. The latency figures are the 50th and 99th
// percentiles of the single Tasks' times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>  // before kpx/format.h, which uses size_t without including it
#include <future>
#include <memory>
#include <vector>

#include "background_load.h"
#include "device/acc_impl.h"
#include "emu/card_driver.h"
#include "emu/card_model.h"
#include "emu/programs.h"
#include "kpx/format.h"
#include "exec/npu_task_scheduler.h"
#include "graph/activation_layout.h"
#include "graph/npu_op_desc.h"
#include "scheduler_peer.h"

namespace {

using namespace quenlark;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBytes = 64;
constexpr uint64_t kCoreSpan = 0x10000;  // each core's input, output and section

const std::vector<CoreId> kCores = {
    {Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}, {Cluster::Cluster0, Core::Core2},
    {Cluster::Cluster0, Core::Core3}, {Cluster::Cluster1, Core::Core0}, {Cluster::Cluster1, Core::Core1},
    {Cluster::Cluster1, Core::Core2}, {Cluster::Cluster1, Core::Core3},
};

kpx::Target targetOn(CoreId core, uint64_t address) {
  kpx::Target target;
  target.address = address;
  target.absolute = true;
  target.coreConfig.cluster = static_cast<uint32_t>(core.cluster);
  target.coreConfig.core = static_cast<uint32_t>(core.core);
  target.coreConfig.coreMode = kpx::CoreMode::Single;
  return target;
}

template <typename IO>
IO port(std::vector<kpx::Target> targets) {
  IO io;
  io.targets = std::move(targets);
  io.originalShape = io.shape = io.reshapedShape = {1, 1, kBytes};
  io.scales = {1.0f};
  io.zeroPoints = {0};
  io.repositionType = kpx::RepositionType::Default;
  io.ioType = kpx::IOType::Normal;
  io.userDataTypes = {kpx::DataType::Float32, kpx::DataType::Int8};
  io.npuDataType = kpx::DataType::Int8;
  return io;
}

// One bundle placed on each of the first `cores` cores of a tarsa card,
// whose cores add one from their input to their output after the latency;
// one activation slot, so one worker per core.
class Launched : public AcceleratedModel {
 public:
  explicit Launched(size_t cores, std::chrono::microseconds latency = {})
      : card_(emu::addressMapFor("tarsa-rb")),
        acc_("tarsa-rb", std::make_unique<emu::CardDriver>(card_), DeviceFamily::Tarsa),
        cores_(kCores.begin(), kCores.begin() + static_cast<std::ptrdiff_t>(cores)) {
    Driver& driver = acc_.driver();
    static_cast<void>(driver.allocateModelMemory(kCoreSpan * cores, &base_, 0));
    kpx::Bundle bundle;
    bundle.setInferenceScenario(kpx::InferenceScenario::Normal);
    std::vector<kpx::CoreConfig> configs;
    std::vector<kpx::Target> inputs, outputs;
    for (size_t i = 0; i < cores_.size(); ++i) {
      const uint64_t in = base_ + kCoreSpan * i;
      configs.push_back(targetOn(cores_[i], 0).coreConfig);
      inputs.push_back(targetOn(cores_[i], in));
      outputs.push_back(targetOn(cores_[i], in + 0x1000));
      card_.attachProgram(cores_[i], emu::programs::addOne(in, in + 0x1000, kBytes));
      card_.setLatency(cores_[i], latency);
    }
    bundle.setCores(configs);
    bundle.setInputs({port<kpx::Input>(inputs)});
    bundle.setOutputs({port<kpx::Output>(outputs)});
    kpx::SectionBinary section;
    section.sectionIdentifier = kpx::SectionIdentifier::DDR;
    section.payloadSize = 0x1000;
    section.noPayload = true;
    section.targets = {targetOn(cores_[0], base_ + 0x2000)};
    bundle.setSectionBinaries({section});
    model_.setHeader(kpx::kVersion7_1, 1, kpx::HardwareVersion::BellmirRA);
    model_.setBundles({bundle});

    StatusCode status = StatusCode::OK;
    descs_.emplace_back(model_.getBundles()[0], *acc_.platform(), status);
    status = activations_.initialize(model_, false, 1, *acc_.platform(), ioRoomsOf(descs_));
    view_.opDescs = descs_;
    view_.bundles = model_.getBundles();
    view_.bundleCoreModes = {kCoreModeSingle};
    view_.targetCores = cores_;
    view_.activationLayout = &activations_;
    view_.programs.assign(1, BundleProgram{});
    view_.supplementaryPrograms.assign(1, SupplementaryPrograms{});
    queue_ = acc_.registerModel(this).valueOr(nullptr);
    for (size_t i = 0; i < 2 * kCores.size(); ++i) {
      void* in = nullptr;
      void* out = nullptr;
      static_cast<void>(driver.allocateHostMemory(&in, kBytes));
      static_cast<void>(driver.allocateHostMemory(&out, kBytes));
      buffers_.push_back({static_cast<int8_t*>(in), static_cast<int8_t*>(out)});
    }
  }
  ~Launched() override {
    static_cast<void>(acc_.dispose(this));
    acc_.forgetModel(this);
    for (const auto& [in, out] : buffers_) {
      static_cast<void>(acc_.driver().freeHostMemory(in));
      static_cast<void>(acc_.driver().freeHostMemory(out));
    }
    static_cast<void>(acc_.driver().freeModelMemory(base_));
  }

  StatusCode disposeFrom(AcceleratorImpl&) override { return StatusCode::OK; }
  std::string filePath() const override { return "bench.kpx"; }
  std::unique_ptr<ModelScheduler> createScheduler(AcceleratorImpl& acc) override {
    auto scheduler = std::make_unique<NPUTaskScheduler>(view_, acc, *this);
    scheduler_ = scheduler.get();
    return scheduler;
  }

  // A request on buffer pair i, as the model core fills it.
  Task task(size_t i) {
    Task task;
    auto inState = std::make_shared<BufferStatus>();
    inState->state = BufferStatus::kDone;
    task.inputBuffers = {{{{buffers_[i].first, kBytes}, inState}}};
    task.outputBuffers = {{{{buffers_[i].second, kBytes}, std::make_shared<BufferStatus>()}}};
    task.coreMode = kCoreModeSingle;
    task.candidateCores = cores_;
    task.dmaSync = std::make_shared<DmaSyncManager>();
    // A request of its own, as the model core numbers them: Tasks of one
    // request would share its slot and run where its first ran.
    task.requestId = ++requests_;
    return task;
  }
  // Through the model's queue and the scheduler's threads.
  std::future<bool> push(Task task) {
    std::future<bool> done = task.completion.get_future();
    if (queue_->push(std::move(task)) != TaskQueue<Task>::kPushed) return {};
    return done;
  }
  // On the caller's thread: what a worker does, without the queues. A slot
  // on the memory of the first candidate core is taken first, then that
  // core: nothing waits for a slot with a core held.
  bool runDirectly(Task task) {
    std::future<bool> done = task.completion.get_future();
    task.candidateCores = {task.candidateCores.front()};
    const SlotHandout::Lanes lanes =
        NPUTaskSchedulerTestPeer::lanesAt(*scheduler_, task.candidateCores.front(), task.coreMode);
    const HeldSlot slot(*scheduler_->slotHandout(), {{lanes}});
    if (!slot.slot()) return false;
    CoreId locked{Cluster::Error, Core::Error};
    uint64_t previous = 0, token = 0;
    if (acc_.driver().lockCore(task.candidateCores, &locked, task.coreMode, &previous, &token) != StatusCode::OK)
      return false;
    NPUWatchdog* watchdog = scheduler_->findWatchdog(locked, task.coreMode);
    if (watchdog == nullptr) {
      static_cast<void>(acc_.driver().unlockCore(locked, task.coreMode));
      return false;
    }
    const bool ran = watchdog->runTask(task, slot.slot()->slot, previous, token) == StatusCode::OK;
    return ran && done.get();
  }
  size_t workers() const { return NPUTaskSchedulerTestPeer::workerCount(*scheduler_); }

 private:
  emu::CardModel card_;
  AcceleratorImpl acc_;
  std::vector<CoreId> cores_;
  uint64_t base_ = 0;
  kpx::Model model_;
  std::vector<NPUOpDesc> descs_;
  ActivationLayout activations_;
  WatchdogModelView view_;
  TaskQueue<Task>* queue_ = nullptr;
  NPUTaskScheduler* scheduler_ = nullptr;
  std::vector<std::pair<int8_t*, int8_t*>> buffers_;
  uint64_t requests_ = 0;
};

// The median and 99th percentile of the samples, in microseconds.
void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["cpus"] = bench::usableCpus();
}

void BM_DirectRunTask(benchmark::State& state) {
  Launched model(1);
  const bench::BackgroundLoad background(static_cast<bench::Load>(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!model.runDirectly(model.task(0))) {
      state.SkipWithError("the run failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_DirectRunTask)->ArgName("load")->DenseRange(0, 2)->UseRealTime();

void BM_PushToCompletion(benchmark::State& state) {
  Launched model(1);
  const bench::BackgroundLoad background(static_cast<bench::Load>(state.range(0)));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::future<bool> done = model.push(model.task(0));
    if (!done.valid() || !done.get()) {
      state.SkipWithError("the Task failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_PushToCompletion)->ArgName("load")->DenseRange(0, 2)->UseRealTime();

// Batches of Tasks kept in flight over one to eight cores, one worker each,
// whose runs take the latency in microseconds.
void BM_SchedulerThroughput(benchmark::State& state) {
  const size_t cores = static_cast<size_t>(state.range(0));
  Launched model(cores, std::chrono::microseconds(state.range(1)));
  if (model.workers() != cores) state.SkipWithError("one worker per core was expected");
  const size_t batch = 2 * kCores.size();
  std::vector<std::future<bool>> done(batch);
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) done[i] = model.push(model.task(i));
    for (std::future<bool>& task : done) {
      if (!task.valid() || !task.get()) state.SkipWithError("a Task failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_SchedulerThroughput)
    ->ArgsProduct({benchmark::CreateDenseRange(1, 8, 1), {0, 100}})
    ->ArgNames({"workers", "latency_us"})
    ->UseRealTime();

}  // namespace
