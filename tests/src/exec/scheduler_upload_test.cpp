/*
 * Submits single Tasks of a one-bundle model to an emulated card and checks how their inputs reach
 * device memory before a core is locked. The first two tests follow the ordinary upload, which
 * picks the part to write from the input's IO type and the bundle's scenario; the other two follow
 * the direct path, where values are converted into mapped memory and then synchronised. Faults are
 * armed on the emulated driver after the launch and before the submit, so that they strike the
 * Task's own calls. The results are read from device memory, the card's journal and the captured
 * log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "log_capture.h"
#include "reposition/buffer_tensor_conversion.h"
#include "scheduler_bench.h"

namespace {

using namespace schedtest;
using emu::EventKind;
using spdlog::level::err;
using IO = kpx::IOType;
using Scenario = kpx::InferenceScenario;

// A slot-managed model of one relocatable bundle on core 0 of cluster 0 of
// the device; its input (and Task) shaped by the arrangement.
struct UploadBench {
  explicit UploadBench(const std::string& device, const std::function<void(kpx::Bundle&)>& shape = {})
      : bench(device) {
    // The shape callback has to run before the model is added, because the braces below copy the
    // bundle and later changes to this local would not reach the model.
    kpx::Bundle bundle = relocatableBundle(c00, in, out);
    if (shape) shape(bundle);
    model = &bench.addModel({{bundle}, {kSingle}, {c00}, true});
    bench.card().attachProgram(c00, emu::programs::addOne(in, out, kPortSize));
    model->launch();
  }
  // The parts split the one 64-byte input: with 4 of them each is 16 bytes, and the last begins at
  // byte 48.
  Task task(int32_t parts = 1) {
    Task task = bench.task(0, {{input}}, {{kPortSize}}, {c00});
    task.partCount = parts;
    return task;
  }
  size_t count(EventKind kind, std::optional<uint64_t> address = std::nullopt) {
    emu::EventFilter filter;
    filter.kind = kind;
    filter.address = address;
    return bench.card().journal().count(filter);
  }
  // Runs the Task up to the core lock, which fails: what the pre-upload
  // left stays on the card.
  bool submitUntilTheLock(Task task) {
    // Armed before the submit, since the scheduler may reach the lock as soon as the Task is
    // queued.
    bench.cardDriver().failCall(emu::DriverCall::LockCore, 1);
    Submitted submitted = model->submit(std::move(task));
    EXPECT_TRUE(submitted.queued);
    return completion(submitted.done);
  }

  // Declared before the bench, so it is destroyed after it and still stands guard while the bench
  // is torn down.
  HangGuard guard;
  SchedulerBench bench;
  // Initialised from the bench, so it must stay declared after it; the output lies 0x10000 into
  // the same block.
  const uint64_t in = bench.wd.allocate(0x100000);
  const uint64_t out = in + 0x10000;
  const std::vector<uint8_t> input = zktest::pattern(kPortSize, 40);
  BenchModel* model = nullptr;
};

TEST(SchedulerUpload, TheFirstPartOfEachInputIsWrittenByItsIOTypeAndScenario) {
  struct Case {
    const char* name;
    const char* device;
    Scenario scenario;
    IO type;
    int32_t parts;
    // The range of the host input expected on the card. Whichever part is sent, it lands at the
    // start of the input's place: bytes 48 to 63 of a backward input are looked for at offset 0.
    size_t from;
    size_t length;  // 0: nothing written
    bool staged;
    bool dispatched = false;
  };
  const Case cases[] = {
      {"a Normal input's first part, in place", "tarsa-rb", Scenario::Normal, IO::Normal, 4, 0, 16, false},
      {"a backward scenario's last part, staged on tarsa", "tarsa-rb", Scenario::BackwardLSTM, IO::Normal, 4, 48, 16,
       true},
      {"a backward scenario's last part, in place on bellmir", "bellmir-ra", Scenario::BackwardRNN, IO::Normal, 4, 48,
       16, false},
      {"a Cell input, whole", "tarsa-rb", Scenario::Normal, IO::Cell, 4, 0, 64, false},
      {"a Hidden input, whole", "tarsa-rb", Scenario::Normal, IO::Hidden, 2, 0, 64, false},
      {"a SequentialNormal input, whole", "tarsa-rb", Scenario::Normal, IO::SequentialNormal, 4, 0, 64, false},
      {"an InNPU input, not at all", "tarsa-rb", Scenario::Normal, IO::InNPU, 1, 0, 0, false},
      {"inputs the Task's group has written already", "tarsa-rb", Scenario::Normal, IO::Normal, 1, 0, 0, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    UploadBench upload(c.device, [&](kpx::Bundle& bundle) {
      bundle.setInferenceScenario(c.scenario);
      bundle.getInputs()[0].ioType = c.type;
    });
    Task task = upload.task(c.parts);
    // Set under the mutex the flag is shared with, and before the submit, so the scheduler finds
    // the inputs already written and must leave the card's memory alone.
    if (c.dispatched) {
      LockGuard lock(task.dmaSync->mutex);
      task.dmaSync->inputsDispatched = true;
    }
    // Counted after the launch, so that host buffers taken while launching do not weigh in the
    // difference checked below.
    const size_t hostBuffers = upload.count(EventKind::HostBuffer);
    EXPECT_FALSE(upload.submitUntilTheLock(std::move(task)));
    EXPECT_EQ(upload.count(EventKind::Write, upload.in), c.length == 0 ? 0u : 1u);
    if (c.length != 0) {
      EXPECT_EQ(upload.bench.wd.deviceBytes(upload.in, c.length),
                std::vector<uint8_t>(upload.input.begin() + c.from, upload.input.begin() + c.from + c.length));
    }
    // A staging buffer is taken and given back.
    EXPECT_EQ(upload.count(EventKind::HostBuffer), hostBuffers + (c.staged ? 2 : 0));
  }
}

// Besides the error itself, each case checks what a failed upload leaves behind: a failed output
// status, a queue that refuses the next Task, and both slots free.
TEST(SchedulerUpload, AFailedUploadFailsTheTaskBeforeACoreIsLocked) {
  struct Case {
    const char* name;
    const char* device;
    std::function<void(kpx::Bundle&)> shape;
    std::function<void(UploadBench&, Task&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"an input of IO type TotalHidden", "tarsa-rb", [](kpx::Bundle& b) { b.getInputs()[0].ioType = IO::TotalHidden; },
       {}, "Invalid IOType 3"},
      {"a short write", "tarsa-rb", {},
       [](UploadBench& u, Task&) { u.bench.cardDriver().shortenTransfer(emu::DriverCall::WriteMemory, 1, 8); },
       "Failed to write input 0 of bundle 0 (64 bytes) to 0x{:x}."},
      {"more buffers than targets in the cluster", "tarsa-rb", {},
       [](UploadBench& u, Task& t) { t.inputBuffers[0].push_back(u.bench.wd.tracked(u.input)); },
       "A task of bundle 0 carries 2 buffers for input 0; it has 1 target(s) in cluster 0x10000."},
      {"a staging buffer the driver refuses", "tarsa-rb",
       [](kpx::Bundle& b) { b.setInferenceScenario(Scenario::BackwardRNN); },
       [](UploadBench& u, Task& t) {
         // Two parts make the staged last part 64 / 2 = 32 bytes, the size named in the message.
         t.partCount = 2;
         u.bench.cardDriver().failCall(emu::DriverCall::AllocateHostMemory, 1);
       },
       "Failed to allocate a host buffer of 32 bytes for a transfer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadBench upload(c.device, c.shape);
    Task task = upload.task();
    if (c.arrange) c.arrange(upload, task);
    // Kept before the Task is moved into the submit, as its buffers cannot be read from it
    // afterwards.
    const std::shared_ptr<BufferStatus> result = task.outputBuffers[0][0].status;
    zktest::LogCapture log;
    Submitted submitted = upload.model->submit(std::move(task));
    ASSERT_TRUE(submitted.queued);
    EXPECT_FALSE(completion(submitted.done));
    EXPECT_EQ(result->wait(), BufferStatus::kFailed);
    EXPECT_EQ(upload.bench.cardDriver().callCount(emu::DriverCall::LockCore), 0u);
    // The address fills the placeholder of the one message that has it; the others ignore the
    // extra argument.
    EXPECT_TRUE(log.contains(err, fmt::format(fmt::runtime(c.message), upload.in)))
        << fmt::format("{}", fmt::join(log.messages(err), "\n"));
    EXPECT_TRUE(log.contains(err, "Failed to preupload inputs for relocatable model"));
    EXPECT_FALSE(upload.model->submit(upload.task()).queued);
    EXPECT_TRUE(freeSlotsAre(upload.model->slots(), 2));
  }
}

// The direct path of bellmir cards: the caller's int8 values are converted
// straight into the card's mapping, and the outputs come back the same way
// as float32.
struct MappedRequest {
  // The Task points at this object's info, so the request must stay in place and outlive the run,
  // even once its Task has been moved out. The output takes four bytes per value, 256 for 64 int8
  // inputs.
  explicit MappedRequest(UploadBench& upload) {
    info.format = MemoryFormat::HWC;
    info.inputSeqlensHwc = {{1, 1, 1}};
    info.outputSeqlensHwc = {{1, 1, 1}};
    info.inputDataType = DataType::Int8;
    info.outputDataType = DataType::Float32;
    info.mappedMemory = true;
    task = upload.bench.task(0, {{upload.input}}, {{kPortSize * sizeof(float)}}, {c00});
    task.inferInfo = &info;
  }
  InferInfo info;
  Task task;
};

TEST(SchedulerUpload, OnTheDirectPathInputsAreConvertedIntoTheMappingAndSynchronised) {
  UploadBench upload("bellmir-ra");
  MappedRequest request(upload);
  const TrackedBuffer result = request.task.outputBuffers[0][0];
  const NPUOpDesc& desc = upload.model->descs[0];
  // The same conversion is done here on the host, from the model's own input description, to give
  // the bytes the mapping should hold.
  std::vector<uint8_t> expected(kPortSize);
  ASSERT_EQ(tensorToBuffer(expected.data(), upload.input.data(), desc.inputs[0], MemoryFormat::HWC,
                           request.info.inputSeqlensHwc[0], DataType::Int8),
            StatusCode::OK);

  Submitted submitted = upload.model->submit(std::move(request.task));
  ASSERT_TRUE(submitted.queued);
  ASSERT_TRUE(completion(submitted.done));
  EXPECT_EQ(upload.bench.wd.deviceBytes(upload.in, kPortSize), expected);
  // Filtering by the input's address keeps a sync of the output from being taken for it.
  emu::EventFilter syncs;
  syncs.kind = EventKind::Sync;
  syncs.address = upload.in;
  const auto sync = upload.bench.card().journal().first(syncs);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->value, 1u);
  EXPECT_EQ(sync->size, kPortSize);
  std::vector<float> values(kPortSize);
  std::memcpy(values.data(), result.buffer.data, kPortSize * sizeof(float));
  // The program adds one to each byte, and the sum is narrowed to int8 before it becomes a float:
  // 127 wraps to -128 and is expected as -128.0.
  for (size_t i = 0; i < kPortSize; ++i)
    EXPECT_EQ(values[i], static_cast<float>(static_cast<int8_t>(expected[i] + 1))) << i;
}

// The cases fail in the order of the path: getting the mapping, converting into it, synchronising
// it. Each must log its own message and then the general one that the ordinary upload ends with
// too.
TEST(SchedulerUpload, EachStepOfTheDirectPathThatFailsSaysWhich) {
  struct Case {
    std::function<void(UploadBench&, MappedRequest&)> arrange;
    std::string message;
  };
  const Case cases[] = {
      {[](UploadBench& u, MappedRequest&) { u.bench.cardDriver().failCall(emu::DriverCall::GetMappedMemory, 1); },
       "failed to get mapped memory"},
      {[](UploadBench&, MappedRequest& r) { r.info.inputDataType = DataType::Float16; },
       "failed to reposition input to mapped memory"},
      {[](UploadBench& u, MappedRequest&) { u.bench.cardDriver().failCall(emu::DriverCall::SyncMappedMemory, 1); },
       "failed to sync mapped memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    UploadBench upload("bellmir-ra");
    MappedRequest request(upload);
    c.arrange(upload, request);
    zktest::LogCapture log;
    Submitted submitted = upload.model->submit(std::move(request.task));
    ASSERT_TRUE(submitted.queued);
    EXPECT_FALSE(completion(submitted.done));
    EXPECT_TRUE(log.contains(err, c.message)) << fmt::format("{}", fmt::join(log.messages(err), "\n"));
    EXPECT_TRUE(log.contains(err, "Failed to preupload inputs for relocatable model"));
  }
}

}  // namespace
