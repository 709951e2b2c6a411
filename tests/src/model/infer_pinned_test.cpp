// Inference on pinned memory on the emulated card: the card reads the
// inputs and writes the outputs in place, through a copy of the program
// relocated for the buffers; the results equal those of infer on the same
// data; every refusal comes before anything is posted; buffers and their
// program copies go back when their last handle or the accelerator goes.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pinned_fixture.h"
#include "quenlark/accelerator.h"
#include "quenlark/model.h"

namespace pinnedtest {
namespace {

using spdlog::level::err;

std::vector<int64_t> shapeOf(const PinnedModelSpec& spec) {
  return {spec.shape[0], spec.shape[1], spec.shape[2]};
}

// The images the model keeps for bundle 0 on Core0.
size_t imageCount(ModelImpl& model) {
  LockGuard lock(Peer::pinnedPrepMutex(model));
  const auto& bundles = Peer::pinnedPreparations(model).bundles;
  if (bundles.empty() || bundles[0].count(c00) == 0) return 0;
  return bundles[0].at(c00).images.size();
}

// One request on a fresh input of the spec's type, with outputs the model
// allocates; the bytes of the first output, and infer's on the same data.
template <typename T>
void expectPinnedEqualsInfer(LaunchedPinned& launched, const PinnedModelSpec& spec) {
  const std::vector<int64_t> shape = shapeOf(spec);
  const PinnedMemory<T> input = launched.allocate<T>(shape);
  const std::vector<uint8_t> bytes = inputBytes(input.size(), 3);
  fill(input, bytes);
  std::vector<PinnedMemory<float>> outputs;
  ASSERT_EQ(launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<T>>{input}, outputs, 0), StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].shape(), shape);
  const std::vector<uint8_t> pinned = bytesIn(outputs[0]);
  EXPECT_EQ(pinned, expectedBytes(bytes, bytesOf(spec, kpx::DataType::Float32)));

  std::vector<T> values(input.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), bytes.size());
  std::vector<int64_t> batched = shape;
  batched.insert(batched.begin(), 1);
  std::vector<NDArray<float>> inferred;
  ASSERT_EQ(launched.model().infer(std::vector<NDArray<T>>{NDArray<T>(values.data(), batched)}, inferred,
                                   MemoryFormat::HWC, 0, {}),
            StatusCode::OK);
  ASSERT_EQ(inferred.size(), 1u);
  ASSERT_EQ(inferred[0].size() * sizeof(float), pinned.size());
  EXPECT_EQ(std::memcmp(inferred[0].data(), pinned.data(), pinned.size()), 0);
}

TEST(PinnedInference, ResultsEqualInfer) {
  struct Case {
    const char* what;
    PinnedModelSpec spec;
  };
  const Case cases[] = {
      {"float, laid out by the NPU", {kpx::DataType::Float32, kpx::RepositionType::NPUReposition, {2, 4, 16}}},
      {"uint8 in, float out", {kpx::DataType::Uint8, kpx::RepositionType::NPUReposition, {2, 4, 16}}},
      {"float, one run", {kpx::DataType::Float32, kpx::RepositionType::Efficient, {2, 4, 16}}},
  };
  for (const Hardware& hardware : {kBellmirRA, zktest::kBellmirRB}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(hardware.name) + ", " + c.what);
      LaunchedPinned launched(hardware, c.spec);
      ASSERT_TRUE(launched.ready());
      const BufferDescriptor& in = Peer::indexTables(launched.model()).operation(0).inputs.at(0);
      ASSERT_TRUE(isPinnedCompatible(in));
      if (c.spec.inputType == kpx::DataType::Uint8)
        expectPinnedEqualsInfer<uint8_t>(launched, c.spec);
      else
        expectPinnedEqualsInfer<float>(launched, c.spec);
    }
  }
}

// The program copy made for a list of buffers serves every request on
// them; another list gets one of its own; releasing a buffer drops the
// copies that name it, with their device memory, before the memory goes.
TEST(PinnedInference, ProgramCopiesFollowTheBuffers) {
  const PinnedModelSpec spec;
  LaunchedPinned launched(kBellmirRA, spec);
  ASSERT_TRUE(launched.ready());
  emu::Ledger& ledger = launched.acc().card().ledger();
  const size_t modelBlocks = ledger.count(emu::LedgerKind::Block);
  auto input = std::make_unique<PinnedMemory<float>>(launched.allocate<float>(shapeOf(spec)));
  const PinnedMemory<float> output = launched.allocate<float>(shapeOf(spec));
  std::vector<PinnedMemory<float>> outputs{output};
  for (uint8_t seed = 0; seed < 3; ++seed) {
    const std::vector<uint8_t> bytes = inputBytes(input->size(), seed);
    fill(*input, bytes);
    ASSERT_EQ(launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{*input}, outputs, 0),
              StatusCode::OK);
    EXPECT_EQ(bytesIn(output), expectedBytes(bytes, output.size()));
  }
  EXPECT_EQ(imageCount(launched.model()), 1u);
  // Two buffers, one program copy in device memory.
  EXPECT_EQ(ledger.count(emu::LedgerKind::Block), modelBlocks + 3);

  const PinnedMemory<float> other = launched.allocate<float>(shapeOf(spec));
  fill(other, inputBytes(other.size(), 9));
  ASSERT_EQ(launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{other}, outputs, 0), StatusCode::OK);
  EXPECT_EQ(bytesIn(output), expectedBytes(inputBytes(other.size(), 9), output.size()));
  EXPECT_EQ(imageCount(launched.model()), 2u);

  input.reset();
  EXPECT_EQ(imageCount(launched.model()), 1u);
  EXPECT_EQ(ledger.count(emu::LedgerKind::Block), modelBlocks + 3);
  EXPECT_EQ(launched.acc().acc().pinnedMemoryCount(), 2u);
}

// Destroying the accelerator disposes the model and ends the buffers still
// alive, whose handles then report themselves unavailable; the card holds
// nothing afterwards.
TEST(PinnedInference, AcceleratorEndsLiveBuffers) {
  const PinnedModelSpec spec;
  LaunchedPinned launched(zktest::kBellmirRB, spec);
  ASSERT_TRUE(launched.ready());
  const PinnedMemory<float> input = launched.allocate<float>(shapeOf(spec));
  fill(input, inputBytes(input.size(), 1));
  StatusCode status = StatusCode::InternalError;
  const std::vector<PinnedMemory<float>> outputs =
      launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  zktest::LogCapture log;
  launched.destroyAccelerator();
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Accelerator destroyed with 2 pinned memory buffer(s) still alive; they are no longer "
                           "usable."));
  EXPECT_FALSE(input.isAvailable());
  EXPECT_FALSE(outputs[0].isAvailable());
}

// What a refusal needs: the request's inputs and outputs, made on the
// launched model's card.
struct Request {
  std::vector<PinnedMemory<float>> inputs;
  std::vector<PinnedMemory<uint8_t>> byteInputs;
  std::vector<PinnedMemory<float>> outputs;
};

// Refused before anything reaches the card: no request runs, and the log
// names the reason where there is one.
TEST(PinnedInference, Refusals) {
  // Memory of the caller's, for the cards that have none to give.
  static std::vector<float> host(4096);
  const auto external = [](std::vector<int64_t> shape) { return PinnedMemory<float>(shape, 0x100000, host.data()); };
  struct Case {
    const char* what;
    const char* device;
    PinnedModelSpec spec;
    std::function<void(LaunchedPinned&, Request&)> make;
    StatusCode expected;
    const char* message;  // empty: checked for being an error line at all
  };
  const PinnedModelSpec plain;
  const PinnedModelSpec bytesIn{kpx::DataType::Uint8, kpx::RepositionType::NPUReposition, {2, 4, 16}};
  const Case cases[] = {
      {"tarsa card", "tarsa-rb", plain, [&](LaunchedPinned&, Request& r) { r.inputs = {external({2, 4, 16})}; },
       StatusCode::Model_IsNotSupportedHardware, "Failed to infer pinned buffer - Not supported device"},
      {"usb card", "bellmir-ra-usb", plain,
       [&](LaunchedPinned&, Request& r) { r.inputs = {external({2, 4, 16})}; },
       StatusCode::Model_IsNotSupportedHardware, "Failed to infer pinned buffer - Not supported device"},
      {"batch of two", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) { r.inputs = {l.allocate<float>({2, 2, 4, 16})}; },
       StatusCode::Model_NotSupported, "inferPinnedMemory does not support batch_size > 1 (got 2)."},
      {"uint8 for a float input", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) { r.byteInputs = {l.allocate<uint8_t>({2, 4, 16})}; },
       StatusCode::Model_NotSupported, ""},
      {"float for a uint8 input", "bellmir-rb", bytesIn,
       [](LaunchedPinned& l, Request& r) { r.inputs = {l.allocate<float>({2, 4, 16})}; },
       StatusCode::Model_NotSupported, ""},
      {"layout the card cannot read in place", "bellmir-ra",
       {kpx::DataType::Float32, kpx::RepositionType::Default, {2, 4, 16}},
       [](LaunchedPinned& l, Request& r) { r.inputs = {l.allocate<float>({2, 4, 16})}; },
       StatusCode::Model_NotSupported, ""},
      {"one output too many", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) {
         r.inputs = {l.allocate<float>({2, 4, 16})};
         r.outputs = {l.allocate<float>({2, 4, 16}), l.allocate<float>({2, 4, 16})};
       },
       StatusCode::Model_ShapeMismatched, ""},
      {"output of another shape", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) {
         r.inputs = {l.allocate<float>({1, 2, 4, 16})};
         r.outputs = {l.allocate<float>({1, 10, 10, 4})};
       },
       StatusCode::Model_ShapeMismatched, "Wrong shape of pinned output[0]"},
      {"output of two dimensions", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) {
         r.inputs = {l.allocate<float>({2, 4, 16})};
         r.outputs = {l.allocate<float>({8, 16})};
       },
       StatusCode::Model_ShapeMismatched, "Wrong shape of pinned output[0]"},
      {"output smaller than the card writes", "bellmir-rb",
       {kpx::DataType::Float32, kpx::RepositionType::NPUReposition, {2, 4, 16}, true},
       [](LaunchedPinned& l, Request& r) { r.inputs = {l.allocate<float>({2, 4, 16})}; },
       StatusCode::Model_ShapeMismatched, "Pinned output[0] holds 512 bytes; the request needs 1024."},
      {"invalidated input", "bellmir-ra", plain,
       [](LaunchedPinned& l, Request& r) {
         r.inputs = {l.allocate<float>({2, 4, 16})};
         r.inputs[0].getImpl()->invalidate();
       },
       StatusCode::PinnedMemory_NotAvailable, "Pinned input[0] is no longer available."},
      {"input without a buffer", "bellmir-ra", plain,
       [](LaunchedPinned&, Request& r) { r.inputs = {PinnedMemory<float>()}; },
       StatusCode::PinnedMemory_NotAvailable, "A pinned input holds no buffer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = c.device;
    const Hardware hardware = device == "tarsa-rb" ? kTarsaRB : device == "bellmir-rb" ? zktest::kBellmirRB : kBellmirRA;
    LaunchedPinned launched(hardware, c.spec, device);
    ASSERT_TRUE(launched.ready());
    Request request;
    c.make(launched, request);
    const uint64_t runs = launched.acc().card().runCount(c00);
    zktest::LogCapture log;
    const StatusCode status =
        request.byteInputs.empty()
            ? launched.pinned().inferPinnedMemory(request.inputs, request.outputs, 0)
            : launched.pinned().inferPinnedMemory(request.byteInputs, request.outputs, 0);
    EXPECT_EQ(status, c.expected) << statusCodeToString(status);
    if (*c.message != '\0') {
      EXPECT_TRUE(log.contains(err, c.message)) << c.message;
    }
    EXPECT_GE(log.count(err), 1u);
    EXPECT_EQ(launched.acc().card().runCount(c00), runs);
    EXPECT_EQ(imageCount(launched.model()), 0u);
  }

  // Before launch and after dispose nothing runs.
  LaunchedPinned launched(kBellmirRA);
  ASSERT_TRUE(launched.ready());
  const PinnedMemory<float> input = launched.allocate<float>({2, 4, 16});
  ASSERT_EQ(launched.model().dispose(), StatusCode::OK);
  std::vector<PinnedMemory<float>> outputs;
  EXPECT_EQ(launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{input}, outputs, 0),
            StatusCode::Model_NotLaunched);
  EXPECT_TRUE(outputs.empty());
  ASSERT_EQ(launched.model().launch(launched.acc().acc()), StatusCode::OK);
}

// Only a model that can be placed anywhere can be moved onto the caller's
// buffers.
TEST(PinnedInference, FixedAddressModelsAreRefused) {
  zktest::ModelFiles files;
  const kpx::Bundle bundle = placedBundle(designate(kpx::CoreMode::Single, {c00}), {{{2, 4, 16}}, {{2, 4, 16}}});
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<ModelImpl> model =
      ModelImpl::create(files.write(modelFor(kBellmirRA, {bundle})), singleConfig({c00}), status);
  ASSERT_NE(model, nullptr) << statusCodeToString(status);
  ASSERT_FALSE(model->description().relocatable());
  EmulatedAccelerator acc("bellmir-ra");
  ASSERT_EQ(model->launch(acc.acc()), StatusCode::OK);
  const PinnedMemory<float> input = acc.acc().allocatePinnedMemory<float>({2, 4, 16}, status);
  ASSERT_EQ(status, StatusCode::OK);
  zktest::LogCapture log;
  std::vector<PinnedMemory<float>> outputs;
  EXPECT_EQ(model->pinnedRequests().inferPinnedMemory(std::vector<PinnedMemory<float>>{input}, outputs, 0),
            StatusCode::Model_NotSupported);
  EXPECT_TRUE(log.contains(err, "inferPinnedMemory is not supported for model whose version is lower than KPXv7."));
  EXPECT_TRUE(outputs.empty());
  EXPECT_EQ(model->dispose(), StatusCode::OK);
}

// Buffers of another card would send this card into memory it gave to
// something else.
TEST(PinnedInference, BuffersOfAnotherCardAreRefused) {
  LaunchedPinned launched(kBellmirRA);
  ASSERT_TRUE(launched.ready());
  EmulatedAccelerator other("bellmir-ra");
  StatusCode status = StatusCode::InternalError;
  const PinnedMemory<float> foreign = other.acc().allocatePinnedMemory<float>({2, 4, 16}, status);
  ASSERT_EQ(status, StatusCode::OK);
  zktest::LogCapture log;
  std::vector<PinnedMemory<float>> outputs;
  EXPECT_EQ(launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{foreign}, outputs, 0),
            StatusCode::PinnedMemory_NotAvailable);
  EXPECT_TRUE(log.contains(err, "Pinned input[0] belongs to another accelerator than the model's."));
  EXPECT_EQ(foreign.getImpl()->userCount(), 0u);
}

// Requests of several threads at once on one model, each on buffers of its
// own beside one input they all read: every output holds its own request's
// bytes.
TEST(PinnedInference, ConcurrentRequests) {
  const PinnedModelSpec spec;
  LaunchedPinned launched(kBellmirRA, spec);
  ASSERT_TRUE(launched.ready());
  const PinnedMemory<float> shared = launched.allocate<float>(shapeOf(spec));
  fill(shared, inputBytes(shared.size(), 5));
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<PinnedMemory<float>> own;
  std::vector<PinnedMemory<float>> outs;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(launched.allocate<float>(shapeOf(spec)));
    fill(own.back(), inputBytes(own.back().size(), static_cast<uint8_t>(20 + t)));
    outs.push_back(launched.allocate<float>(shapeOf(spec)));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const PinnedMemory<float>& input = round % 2 == 0 ? shared : own[static_cast<size_t>(t)];
        std::vector<PinnedMemory<float>> outputs{outs[static_cast<size_t>(t)]};
        const StatusCode status =
            launched.pinned().inferPinnedMemory(std::vector<PinnedMemory<float>>{input}, outputs, 0);
        const std::vector<uint8_t> bytes = inputBytes(input.size(), round % 2 == 0 ? 5 : static_cast<uint8_t>(20 + t));
        if (status != StatusCode::OK || bytesIn(outputs[0]) != expectedBytes(bytes, outputs[0].size())) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // One program copy per list of buffers.
  EXPECT_EQ(imageCount(launched.model()), 2u * kThreads);
}

// The exported calls reach the card: memory from the exported accelerator,
// the request through the exported model.
TEST(PinnedInference, ExportedCalls) {
  zktest::EmulatedMachine machine;
  emu::CardModel& card = machine.addCard("bellmir-rb");
  machine.addBellmirFile(card, 0);
  card.attachProgram(c00, emu::programs::interpreter());
  PinnedModels models;
  const PinnedModelSpec spec{kpx::DataType::Uint8, kpx::RepositionType::NPUReposition, {2, 4, 16}};
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Accelerator> acc = Accelerator::create("bellmir-rb", 0, status);
  ASSERT_NE(acc, nullptr);
  std::unique_ptr<Model> model = Model::create(models.write(zktest::kBellmirRB, spec), singleConfig({c00}), status);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->launch(*acc), StatusCode::OK);

  const PinnedMemory<uint8_t> input = acc->allocatePinnedMemory<uint8_t>(shapeOf(spec), status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::vector<uint8_t> bytes = inputBytes(input.size(), 7);
  fill(input, bytes);
  const std::vector<PinnedMemory<float>> outputs = model->inferPinnedMemory(std::vector{input}, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(bytesIn(outputs[0]), expectedBytes(bytes, outputs[0].size()));
  std::vector<PinnedMemory<float>> given{outputs[0]};
  EXPECT_EQ(model->inferPinnedMemory(std::vector{input}, given), StatusCode::OK);

  Model empty;
  EXPECT_EQ(empty.inferPinnedMemory(std::vector{input}, given), StatusCode::Model_NotLaunched);
  EXPECT_TRUE(empty.inferPinnedMemory(std::vector{input}, 0, status).empty());
  EXPECT_EQ(status, StatusCode::Model_NotLaunched);
}

}  // namespace
}  // namespace pinnedtest
