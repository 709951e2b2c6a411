/*
 * Carries out the test doubles behind the pipeline tests. The model core turns a job into one Task
 * and posts it to its queue. The card's worker threads pop Tasks from that queue, wait at a gate,
 * pick a fault, then settle the output statuses and the completion that the pipeline waits on. The
 * fault switches are atomics, so a test can flip them while workers run. The card holds a
 * reference to the core and closes its queue on destruction, so the core must outlive the card.
 */
#include "async_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "device/task_completion.h"
#include "kpx_model_builder.h"

namespace zktest {

using namespace quenlark;

// Refused calls are counted too, so with failAt at 2 calls 0 and 1 succeed and call 2 onwards
// fails, leaving *buffer untouched. A size of 0 still asks for one byte, because malloc(0) may
// return null.
StatusCode TestAllocator::allocateHostMemory(void** buffer, uint64_t size) {
  const int n = allocations.fetch_add(1);
  const int failing = failAt.load();
  if (failing >= 0 && n >= failing) return StatusCode::Driver_FailedToAllocateHostMemory;
  *buffer = std::malloc(size == 0 ? 1 : size);
  return StatusCode::OK;
}

StatusCode TestAllocator::freeHostMemory(void* buffer) {
  std::free(buffer);
  return StatusCode::OK;
}

FakeModelCore::FakeModelCore() {
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single);
  const kpx::Input first = makeInput({2, 3, 64}, {2, 3, 64}, {2, 3, 64});
  const kpx::Output output = makeOutput({2, 3, 64}, {2, 3, 64}, {2, 3, 64});
  kpx::Bundle single = makeBundle({core});
  single.setInputs({first});
  single.setOutputs({output});
  kpx::Bundle pair = makeBundle({core});
  pair.setInputs({first, makeInput({1, 2, 64}, {1, 2, 64}, {1, 2, 64})});
  pair.setOutputs({output});
  // As a model file gives them: written and read back.
  const kpx::Model model = writeAndRead(makeModel({single, pair}, kpx::HardwareVersion::TarsaRB));
  // Each description is built from the copy in bundles_, since model ends with this constructor. A
  // deque keeps references to earlier elements valid as it grows.
  for (const kpx::Bundle& bundle : model.getBundles()) {
    bundles_.push_back(bundle);
    StatusCode status = StatusCode::InternalError;
    descs_.push_back(std::make_unique<NPUOpDesc>(bundles_.back(), platform_, status));
    EXPECT_EQ(status, StatusCode::OK);
    // As a launch would, before the pipeline converts anything.
    descs_.back()->buildIndexTables();
  }
}

FakeModelCore::~FakeModelCore() { queue.close(); }

const NPUOpDesc* FakeModelCore::npuOpDesc(int32_t opIndex) const {
  if (opIndex < 0 || static_cast<size_t>(opIndex) >= descs_.size()) return nullptr;
  return descs_[static_cast<size_t>(opIndex)].get();
}

// throwOnPost wins over postNothing. The Task borrows inferInfo as a raw pointer, so the job's
// owner must keep it alive until the Task is done. With throwAfterPost the Task is already queued
// and counted when the exception leaves.
StatusCode FakeModelCore::postNPUTasks(const Job& job, PostedTasks& done) {
  if (throwOnPost) throw std::runtime_error("injected failure");
  if (postNothing) return StatusCode::OK;
  Task task;
  task.requestId = job.requestId;
  task.inputBuffers = job.inputBuffers;
  task.outputBuffers = job.outputBuffers;
  task.bundleIndex = job.opIndex;
  task.lastBundleIndex = job.opIndex;
  task.inferInfo = job.inferInfo.get();
  if (!done.post(queue, std::move(task))) return StatusCode::Model_NotLaunched;
  ++tasksPosted;
  // Not a std::exception: nothing of the standard library's kind.
  if (throwAfterPost) throw 42;
  return StatusCode::OK;
}

StatusCode FakeModelCore::runLayerGraph(const Job& job, std::vector<kestrel::Tensor>& outputs) {
  const StatusCode status = layerGraphStatus.load();
  if (status != StatusCode::OK) return status;
  for (const kestrel::Tensor& input : job.tensors) {
    // The loop below writes in place, so it works on a clone rather than on the job's tensor.
    kestrel::Tensor doubled = input.to(kestrel::TensorOptions(kestrel::kF32)).clone();
    float* values = doubled.data_ptr<float>();
    for (int64_t i = 0; i < doubled.numel(); ++i) values[i] *= 2.0f;
    // Adds the batch dimension: 2 x 3 x 64 becomes 1 x 2 x 3 x 64.
    if (doubled.dim() == 3) doubled = doubled.unsqueeze(0);
    outputs.push_back(std::move(doubled));
  }
  return StatusCode::OK;
}

// Seeds are fixed at 1, 2 and so on, so each worker draws the same random sequence in every run.
FakeCard::FakeCard(FakeModelCore& core, int workers) : core_(core) {
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this, i] { work(static_cast<unsigned>(i) + 1); });
}

FakeCard::~FakeCard() {
  // Must come before stop: a worker waiting at the gate does not notice the closed queue, and the
  // join would never return.
  release();
  stop();
}

void FakeCard::hold() {
  std::lock_guard<std::mutex> lock(gateMutex_);
  held_ = true;
}

void FakeCard::release() {
  {
    std::lock_guard<std::mutex> lock(gateMutex_);
    held_ = false;
  }
  gate_.notify_all();
}

void FakeCard::setRandomFaults(double failRate, double dropRate, std::chrono::microseconds maxLatency) {
  failRate_ = failRate;
  dropRate_ = dropRate;
  maxLatencyUs_ = maxLatency.count();
}

// The joinable check lets the destructor call this again after a test has.
void FakeCard::stop() {
  core_.queue.close();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void FakeCard::work(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  for (;;) {
    // Declared inside the loop so that a dropped Task is destroyed, promise included, before the
    // next pop.
    Task task;
    if (core_.queue.pop(task) != StatusCode::OK) return;
    {
      std::unique_lock<std::mutex> lock(gateMutex_);
      // The gate comes after the pop, so a held worker may already have one Task out of the queue.
      gate_.wait(lock, [this] { return !held_; });
    }
    Fault fault = fault_.load();
    // One roll decides both faults, from opposite ends. With a fail rate of 0.2 and a drop rate of
    // 0.1, 0.15 fails, 0.95 drops and 0.5 runs normally. A fault set by setFault takes precedence.
    const double roll = chance(random);
    if (fault == Fault::kNone && roll < failRate_.load()) fault = Fault::kFail;
    if (fault == Fault::kNone && roll > 1.0 - dropRate_.load()) fault = Fault::kDrop;
    if (const int64_t maxUs = maxLatencyUs_.load(); maxUs > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(chance(random) * maxUs)));
    run(task, fault);
    ++tasksRun_;
  }
}

void FakeCard::run(Task& task, Fault fault) {
  switch (fault) {
    case Fault::kFail:
      failTask(task);
      return;
    case Fault::kDrop:
      return;  // the Task goes with its promise unanswered
    case Fault::kLoseOutputs:
      completeBufferStatuses(task.outputBuffers, false);
      task.completion.set_value(true);
      return;
    case Fault::kNone:
      break;
  }
  // Inputs may still be being filled when the Task is popped, so every one is awaited, including a
  // second input whose values go unused.
  for (const std::vector<TrackedBuffer>& list : task.inputBuffers)
    for (const TrackedBuffer& buffer : list) buffer.status->wait();
  const Buffer& in = task.inputBuffers[0][0].buffer;
  const Buffer& out = task.outputBuffers[0][0].buffer;
  const auto* from = static_cast<const int8_t*>(in.data);
  auto* to = static_cast<int8_t*>(out.data);
  // The samples stop at 100, so adding one stays within int8.
  for (uint64_t i = 0; i < std::min(in.size, out.size); ++i) to[i] = static_cast<int8_t>(from[i] + 1);
  // Statuses are settled before the promise, so whoever wakes on the completion finds the outputs
  // already decided.
  completeBufferStatuses(task.outputBuffers, true);
  task.completion.set_value(true);
}

// The tensor points into values, which must outlive it and not be resized. float takes the default
// type.
template <typename T>
kestrel::Tensor viewOf(std::vector<T>& values, const std::vector<int64_t>& shape) {
  kestrel::ScalarType type = kestrel::kF32;
  if constexpr (std::is_same_v<T, int8_t>) type = kestrel::kI8;
  if constexpr (std::is_same_v<T, uint8_t>) type = kestrel::kU8;
  if constexpr (std::is_same_v<T, double>) type = kestrel::kF64;
  return kestrel::Tensor(values.data(), shape, kestrel::TensorOptions(type));
}

template <typename T>
std::vector<T> sampleValues(size_t count, int seed) {
  std::vector<T> values(count);
  for (size_t i = 0; i < count; ++i) {
    // 37 shares no factor with 201, so 201 consecutive elements all differ. For seed 1, element 6
    // gives 233 % 201 = 32, stored as 32 for uint8 and -68 otherwise.
    const int v = static_cast<int>((i * 37 + static_cast<size_t>(seed) * 11) % 201);
    values[i] = static_cast<T>(std::is_same_v<T, uint8_t> ? v : v - 100);
  }
  return values;
}

// The header only declares these templates, so a test using another element type needs its own
// line here to link.
template kestrel::Tensor viewOf<float>(std::vector<float>&, const std::vector<int64_t>&);
template kestrel::Tensor viewOf<int8_t>(std::vector<int8_t>&, const std::vector<int64_t>&);
template kestrel::Tensor viewOf<uint8_t>(std::vector<uint8_t>&, const std::vector<int64_t>&);
template kestrel::Tensor viewOf<double>(std::vector<double>&, const std::vector<int64_t>&);
template std::vector<float> sampleValues<float>(size_t, int);
template std::vector<int8_t> sampleValues<int8_t>(size_t, int);
template std::vector<uint8_t> sampleValues<uint8_t>(size_t, int);
template std::vector<double> sampleValues<double>(size_t, int);

}  // namespace zktest
