// NPU-resident data on the emulated card: acquired for a model's input or
// output, moved between host and card, run through the model on the card
// (the core reads and writes the data's own device memory through a program
// relocated for it) and on the host (through the task queue), and let go
// when the model or the accelerator goes. The card's ledger is empty at the
// end of every test (EmulatedAccelerator checks it).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_capture.h"
#include "npu_data_fixture.h"

namespace npudatatest {
namespace {

using Placement = NPUDataStatus;

// Variant 0 and input or output 0 are fixed here. The status starts as InternalError, so an
// acquisition that never sets it fails the check. The check is an EXPECT because gtest's ASSERT
// macros need a void function; after a failure the caller still gets whatever acquireNPUData
// returned.
std::shared_ptr<NPUDataImpl> acquire(ModelImpl& model, bool isInput, bool onCard,
                                     std::vector<int64_t> shape = {1, 2, 4, 64}, DataType type = DataType::Float32) {
  StatusCode status = StatusCode::InternalError;
  std::shared_ptr<NPUDataImpl> data = model.acquireNPUData(0, shape, isInput, 0, onCard, type, status);
  EXPECT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  return data;
}

// The count covers the card's whole journal so far, including events of the model's launch and
// earlier requests. Callers therefore take it before and after a step and compare the difference.
size_t cardEvents(EmulatedAccelerator& acc, emu::EventKind kind) {
  emu::EventFilter filter;
  filter.kind = kind;
  return acc.card().journal().count(filter);
}

// ---- Memory format and orientation ----

TEST(NPUDataFormat, ShapesFitTheDescriptorsGeometry) {
  // Four geometries drive the table. The plain one takes exactly 224x224x3. The sequence takes
  // heights that are multiples of 64 up to 256: 128 is 2 * 64 and fits, 100 is no multiple, and
  // 320 is 5 * 64 but lies past the maximum. The square fits both layouts, and HWC wins the tie.
  BufferInfo plain;
  plain.original_height = 224;
  plain.original_width = 224;
  plain.original_channel = 3;
  BufferInfo sequence = plain;
  sequence.original_height = 64;
  sequence.max_height = 256;
  BufferInfo square;
  square.original_height = square.original_width = square.original_channel = 8;
  // Width and channel of the shape {0, 4, 4} match this geometry as HWC, so the height alone
  // decides. A height of 0 must not pass as a multiple of a base of 0, and an integer remainder by
  // 0 is undefined in C++, so the base has to be ruled out first.
  BufferInfo noBase;  // a base size of 0 describes nothing
  noBase.original_width = 4;
  noBase.original_channel = 4;
  const struct {
    const char* name;
    BufferInfo info;
    std::vector<int64_t> shape;
    MemoryFormat format;
    const char* message;
  } cases[] = {
      {"HWC with batch", plain, {1, 224, 224, 3}, MemoryFormat::HWC, nullptr},
      {"CHW with batch", plain, {1, 3, 224, 224}, MemoryFormat::CHW, nullptr},
      {"HWC without batch", plain, {224, 224, 3}, MemoryFormat::HWC, nullptr},
      {"batch of two", plain, {2, 224, 224, 3}, MemoryFormat::Undetermined, "Batch Size > 1 is not supported"},
      {"batch of none", plain, {0, 224, 224, 3}, MemoryFormat::Undetermined, "wrong shape. (batch = 0)"},
      {"empty", plain, {}, MemoryFormat::Undetermined, "shape is empty vector."},
      {"two dimensions", plain, {224, 3}, MemoryFormat::Undetermined, "wrong shape. (ndim = 2)"},
      {"neither layout", plain, {1, 224, 3, 3}, MemoryFormat::Undetermined, "Invalid data shape"},
      {"a multiple up to the maximum", sequence, {128, 224, 3}, MemoryFormat::HWC, nullptr},
      {"not a multiple", sequence, {100, 224, 3}, MemoryFormat::Undetermined, "Invalid data shape"},
      {"past the maximum", sequence, {320, 224, 3}, MemoryFormat::Undetermined, "Invalid data shape"},
      {"both layouts fit", square, {8, 8, 8}, MemoryFormat::HWC, nullptr},
      {"base size 0", noBase, {0, 4, 4}, MemoryFormat::Undetermined, "Invalid data shape"},
  };
  // Each case has its own log capture, so a message logged by an earlier case cannot satisfy a
  // later one. A null message marks a shape that is accepted, for which the format alone is
  // checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    EXPECT_EQ(NPUDataImpl::detectMemoryFormat(c.shape, c.info), c.format);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(err, c.message));
    }
  }
}

// Each way is the exact reverse of the other, whatever the scale's size: a
// scale below 1 on an input is as much an input's as one above.
TEST(NPUDataFormat, ReversedDescriptorsInvertScalesAndExchangeRuns) {
  // Powers of two have exact reciprocals in binary floating point: 0.25 turns into 4 and 4 into
  // 0.25. That is why the scale lists below can be compared with plain vector equality.
  for (const float scale : {0.25f, 4.0f}) {
    BufferDescriptor desc;
    desc.scale.scale = scale;
    desc.scale.is_uniform = true;
    // The 0 in the list has no reciprocal. It must stay 0 when the descriptor is reversed, as
    // dividing by it would put an infinity in its place.
    desc.scale.scale_list = {scale, 2.0f, 0.0f};
    // The first run maps source 0 to destination 16 and the second maps 8 to 32, each 4 long.
    // Reversed, they map 16 to 0 and 32 to 8; the lengths belong to both sides and stay as they
    // are.
    desc.runSrcStarts = {0, 8};
    desc.runLengths = {4, 4};
    desc.runDstStarts = {16, 32};
    const BufferDescriptor turned = NPUDataImpl::reversed(desc);
    EXPECT_FLOAT_EQ(turned.scale.scale, 1.0f / scale);
    EXPECT_EQ(turned.scale.scale_list, (std::vector<float>{1.0f / scale, 0.5f, 0.0f}));
    EXPECT_EQ(turned.runSrcStarts, desc.runDstStarts);
    EXPECT_EQ(turned.runDstStarts, desc.runSrcStarts);
    EXPECT_EQ(turned.runLengths, desc.runLengths);
    // Reversing twice must lead back to the start, so neither direction may treat a scale
    // differently because it is below or above 1.
    const BufferDescriptor back = NPUDataImpl::reversed(turned);
    EXPECT_FLOAT_EQ(back.scale.scale, scale);
    EXPECT_EQ(back.runSrcStarts, desc.runSrcStarts);
  }
}

// ---- Acquisition ----

TEST(NPUDataAcquire, RefusalsNameTheirReason) {
  // The model is created but not launched, which the case for data on the card before launch
  // depends on. The other cases ask for host data, so they can be refused for their own reason
  // without an accelerator.
  AddOneModels models;
  std::unique_ptr<ModelImpl> model = models.create(zktest::kBellmirRA);
  ASSERT_NE(model, nullptr);
  // Each row differs from a valid acquisition in the one thing its name tells. The batch of two
  // has the shape {2, 4, 4, 16}, which is 512 values, as many as the model's own 2 * 4 * 64. An
  // element count alone would let it through, so the batch dimension itself has to be checked.
  const struct {
    const char* name;
    int32_t variant;
    std::vector<int64_t> shape;
    int32_t index;
    bool onCard;
    DataType type;
    StatusCode status;
    const char* message;
  } cases[] = {
      {"variant past the last", 1, {1, 2, 4, 64}, 0, false, DataType::Float32, StatusCode::Model_InvalidVariantIdx,
       "The specified model variant index (1) is out of range. Please use a value between 0 and 0 (inclusive)."},
      {"negative variant", -1, {1, 2, 4, 64}, 0, false, DataType::Float32, StatusCode::Model_InvalidVariantIdx,
       nullptr},
      {"index past the last", 0, {1, 2, 4, 64}, 1, false, DataType::Float32, StatusCode::Model_ShapeMismatched,
       nullptr},
      {"type the input does not take", 0, {1, 2, 4, 64}, 0, false, DataType::Uint8, StatusCode::Model_DtypeMismatched,
       nullptr},
      {"16-bit float", 0, {1, 2, 4, 64}, 0, false, DataType::Float16, StatusCode::Model_NotSupported,
       "NPUData does not support 16-bit float data type (Float16)."},
      {"on the card before launch", 0, {1, 2, 4, 64}, 0, true, DataType::Float32, StatusCode::Model_NotLaunched,
       "Cannot acquire an NPU-resident NPUData before the model is launched."},
      {"batch of two", 0, {2, 4, 4, 16}, 0, false, DataType::Float32, StatusCode::InternalError,
       "Batch Size > 1 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    // The status starts as OK, the opposite of the acquire helper, so a refusal that returns null
    // without setting a status is caught.
    StatusCode status = StatusCode::OK;
    EXPECT_EQ(model->acquireNPUData(c.variant, c.shape, true, c.index, c.onCard, c.type, status), nullptr);
    EXPECT_EQ(status, c.status) << statusCodeToString(status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(err, c.message));
    }
  }
}

TEST(NPUDataAcquire, HostDataHasItsShapeTypeAndHostCopy) {
  AddOneModels models;
  std::unique_ptr<ModelImpl> model = models.create(zktest::kBellmirRA);
  ASSERT_NE(model, nullptr);
  // The same item is asked for once as HWC with a batch dimension and once as CHW without one. The
  // data must report the shape exactly as it was given, with or without the leading 1.
  for (const auto& [shape, format] : {std::pair<std::vector<int64_t>, MemoryFormat>{{1, 2, 4, 64}, MemoryFormat::HWC},
                                      {{64, 2, 4}, MemoryFormat::CHW}}) {
    const std::shared_ptr<NPUDataImpl> data = acquire(*model, false, false, shape);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->currentPlacement(), Placement::InCPU);
    EXPECT_EQ(data->memoryFormat(), format);
    EXPECT_EQ(data->shape(), shape);
    // The two sizes measure different copies of the item. The user's values are floats, four bytes
    // for each of the 2 * 4 * 64 = 512 elements, which makes 2048 bytes; the staging copy in the
    // NPU's layout takes one byte per element, 512 in all.
    EXPECT_EQ(data->dataSize(), kNpuBytes * sizeof(float));
    EXPECT_EQ(data->stagingLength(), kNpuBytes);
    // A device number of -1 stands for data that lie on no card.
    EXPECT_EQ(data->devNo(), -1);
    EXPECT_EQ(data->deviceName(), "");
    StatusCode status = StatusCode::InternalError;
    void* host = data->rawData(status);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_NE(host, nullptr);
    // The host buffer must start on a 32-byte boundary. Ordinary heap allocation promises no more
    // than the alignment of max_align_t, which is commonly 16, so changing how the buffer is
    // allocated can break this.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(host) % 32, 0u);
    // Nothing to move.
    EXPECT_EQ(data->cpu(), StatusCode::OK);
  }
}

// ---- Requests on the card ----

class NPUDataCards : public ::testing::TestWithParam<Hardware> {};

// An item through data on the card gives the values the card program
// must give: the core reads and writes the data's own device memory, through
// programs relocated for it, and the output is read from the card once,
// when it moves to the host.
TEST_P(NPUDataCards, CardDataGiveTheProgramsValues) {
  LaunchedAddOne launched(GetParam());
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  const std::vector<float> values = itemValues(3);
  const std::vector<float> expected = expectedOf(values);

  // On the card: uploaded once, run in place, read back once.
  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  // The values have to be written while the data are still on the host, because rawData gives no
  // pointer once they have moved to the card.
  setHostValues(*in, values);
  ASSERT_EQ(in->launch(launched.acc().acc()), StatusCode::OK);
  EXPECT_EQ(in->currentPlacement(), Placement::InNPU);
  EXPECT_EQ(in->deviceName(), GetParam().name);
  // Starting from OK shows that rawData itself sets the error. Data on the card offer no host
  // pointer, so a caller cannot read or change a copy the card does not follow.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(in->rawData(status), nullptr);
  EXPECT_EQ(status, StatusCode::InternalError);
  // The output is acquired on the card directly, since a request takes its data all on the host or
  // all on the card and refuses a mixture.
  const std::shared_ptr<NPUDataImpl> out = acquire(model, false, true);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
  // Despite the name, true means that the card holds newer values than the host copy. A request on
  // the card sets it, an upload leaves it false, and cpu() needs to read the card when it is true.
  EXPECT_TRUE(out->deviceStale());
  // The baseline is taken after the request and just before the move, so the one extra read
  // counted below is the output's move to the host.
  const size_t reads = cardEvents(launched.acc(), emu::EventKind::Read);
  ASSERT_EQ(out->cpu(), StatusCode::OK);
  EXPECT_EQ(cardEvents(launched.acc(), emu::EventKind::Read), reads + 1);
  EXPECT_EQ(out->currentPlacement(), Placement::InCPU);
  EXPECT_EQ(hostValues(*out), expected);

  // The input is still on the card and bound to the model; the output let
  // go of it when it left the card.
  EXPECT_EQ(in->boundModels(), std::set<ModelImpl*>{&model});
  EXPECT_TRUE(out->boundModels().empty());
  // The one datum still counted is the input. The output left the accelerator's count when cpu()
  // took it off the card.
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 1u);
}

// The returning form acquires the outputs on the card the inputs lie on.
TEST_P(NPUDataCards, AcquiredOutputsFollowTheInputs) {
  LaunchedAddOne launched(GetParam());
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  const std::vector<float> values = itemValues(11);
  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  setHostValues(*in, values);
  ASSERT_EQ(in->launch(launched.acc().acc()), StatusCode::OK);
  StatusCode status = StatusCode::InternalError;
  // The status and the number of outputs are asserted before the first output is used, as indexing
  // an empty vector is undefined. The vector must also stay alive as long as the reference taken
  // from it below.
  std::vector<NPUData> outputs = model.inferNPUData({NPUData(in)}, 0, false, status);
  ASSERT_EQ(status, StatusCode::OK) << statusCodeToString(status);
  ASSERT_EQ(outputs.size(), 1u);
  NPUDataImpl& out = *outputs[0].getImpl();
  EXPECT_EQ(out.currentPlacement(), Placement::InNPU);
  // The input was acquired with the shape {1, 2, 4, 64}, but outputs the request acquires by
  // itself come without the batch dimension.
  EXPECT_EQ(out.shape(), (std::vector<int64_t>{2, 4, 64}));
  ASSERT_EQ(out.cpu(), StatusCode::OK);
  EXPECT_EQ(hostValues(out), expectedOf(values));
}

INSTANTIATE_TEST_SUITE_P(Families, NPUDataCards,
                         ::testing::Values(zktest::kBellmirRA, zktest::kBellmirRB, zktest::kTarsaRB),
                         [](const ::testing::TestParamInfo<Hardware>& param) {
                           // gtest allows only letters, digits and underscores in the names of
                           // parameterized tests. Device names contain hyphens, so bellmir-ra
                           // becomes bellmir_ra.
                           std::string name = param.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// ---- Moves ----

// Data move between host and card only when the other side changed: a move
// to the host right after an upload reads nothing, copies from the card
// read it once until a request changes it again; each way round gives back
// exactly the values it was given, input and output data alike.
TEST(NPUDataMoves, TheCardIsReadOnlyWhenItChanged) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  EmulatedAccelerator& acc = launched.acc();
  for (const bool isInput : {true, false}) {
    SCOPED_TRACE(isInput ? "input data" : "output data");
    // Output data get the values the card program would have produced, so both kinds of data carry
    // values that suit their own side of the model.
    const std::vector<float> values = isInput ? itemValues(5) : expectedOf(itemValues(5));
    const std::shared_ptr<NPUDataImpl> data = acquire(model, isInput, false);
    setHostValues(*data, values);
    ASSERT_EQ(data->launch(acc.acc()), StatusCode::OK);
    // Right after an upload both sides hold the same values, so the move back must use the host
    // copy and leave the read count unchanged.
    EXPECT_FALSE(data->deviceStale());
    const size_t reads = cardEvents(acc, emu::EventKind::Read);
    ASSERT_EQ(data->cpu(), StatusCode::OK);
    EXPECT_EQ(cardEvents(acc, emu::EventKind::Read), reads);
    EXPECT_EQ(hostValues(*data), values);
  }

  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  setHostValues(*in, itemValues(9));
  ASSERT_EQ(in->launch(acc.acc()), StatusCode::OK);
  const std::shared_ptr<NPUDataImpl> out = acquire(model, false, true);
  ASSERT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
  const std::shared_ptr<NPUDataImpl> hostCopy = acquire(model, false, false);
  const std::shared_ptr<NPUDataImpl> cardCopy = acquire(model, false, true);
  // Two copies are taken from the same output after one request, yet a single read is expected.
  // The first copy brings the output's values to the host side, and the second finds them still
  // current.
  const size_t reads = cardEvents(acc, emu::EventKind::Read);
  ASSERT_EQ(hostCopy->copyFrom(*out), StatusCode::OK);
  ASSERT_EQ(cardCopy->copyFrom(*out), StatusCode::OK);
  EXPECT_EQ(cardEvents(acc, emu::EventKind::Read), reads + 1);
  EXPECT_EQ(hostValues(*hostCopy), expectedOf(itemValues(9)));
  ASSERT_EQ(cardCopy->cpu(), StatusCode::OK);
  EXPECT_EQ(hostValues(*cardCopy), expectedOf(itemValues(9)));
  // Host to card and host to host.
  const std::shared_ptr<NPUDataImpl> back = acquire(model, false, true);
  // The destination decides where the values end up: back was acquired on the card, so copying
  // from host data has to upload them, and cpu() then brings them back.
  ASSERT_EQ(back->copyFrom(*hostCopy), StatusCode::OK);
  ASSERT_EQ(back->cpu(), StatusCode::OK);
  EXPECT_EQ(hostValues(*back), expectedOf(itemValues(9)));
  // By now the datum is on the host. Copying it onto itself must succeed and leave its values as
  // they were.
  ASSERT_EQ(back->copyFrom(*back), StatusCode::OK);
  EXPECT_EQ(hostValues(*back), expectedOf(itemValues(9)));
}

TEST(NPUDataMoves, RefusedMovesKeepTheData) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  // The four data differ in one respect each from what a move needs: one is already on the card,
  // one is the valid destination, one has another data type, and one has three dimensions where
  // the destination has four.
  const std::shared_ptr<NPUDataImpl> onCard = acquire(model, true, true);
  const std::shared_ptr<NPUDataImpl> floats = acquire(model, true, false);
  const std::shared_ptr<NPUDataImpl> int8s = acquire(model, true, false, {1, 2, 4, 64}, DataType::Int8);
  const std::shared_ptr<NPUDataImpl> chw = acquire(model, true, false, {64, 2, 4});
  {
    zktest::LogCapture log;
    EXPECT_EQ(onCard->launch(launched.acc().acc()), StatusCode::InternalError);
    EXPECT_TRUE(log.contains(err, "This NPUData is already on the NPU."));
  }
  // The rows hold references to the sources, so the shared pointers above must outlive the table.
  const struct {
    const char* name;
    NPUDataImpl& source;
    StatusCode status;
    const char* message;
  } copies[] = {
      {"other data type", *int8s, StatusCode::Model_DtypeMismatched, "DataType is not matched - src: Int8, dst: Float32"},
      {"other shape", *chw, StatusCode::InternalError, "# of dimension is not matched - src: 3, dst: 4"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    EXPECT_EQ(floats->copyFrom(c.source), c.status);
    EXPECT_TRUE(log.contains(err, c.message));
  }
  // A refusal must come before any change of state, so both data are still where they were.
  EXPECT_EQ(onCard->currentPlacement(), Placement::InNPU);
  EXPECT_EQ(floats->currentPlacement(), Placement::InCPU);
}

// A failing upload leaves the data on the host, and nothing on the card.
TEST(NPUDataMoves, AFailedLaunchKeepsTheHostCopy) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  const std::shared_ptr<NPUDataImpl> data = acquire(launched.model(), true, false);
  setHostValues(*data, itemValues(1));
  // The number of blocks is taken after the model's launch and before the upload, so it includes
  // the model's own memory and none of the data's.
  const size_t blocks = launched.acc().card().ledger().describe().size();
  // The fault is armed only now. Armed before the launch, it could hit the model's own writes
  // instead of the upload under test.
  launched.acc().cardDriver().shortenTransfer(emu::DriverCall::WriteMemory, 1, 8);
  zktest::LogCapture log;
  EXPECT_EQ(data->launch(launched.acc().acc()), StatusCode::Driver_FailedToWriteMemoryBuffer);
  EXPECT_EQ(data->currentPlacement(), Placement::InCPU);
  EXPECT_EQ(hostValues(*data), itemValues(1));
  // An unchanged count shows that memory allocated for the failed upload was given back, and the
  // count of data below shows that the accelerator does not keep the datum registered.
  EXPECT_EQ(launched.acc().card().ledger().describe().size(), blocks);
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 0u);
}

// ---- Checks of a request ----

TEST(NPUDataRequests, RefusalsBeforeAnythingRuns) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  // Cards are told apart by device name and number.
  EmulatedAccelerator other("bellmir-rb");
  StatusCode status = StatusCode::InternalError;
  // The datum is created directly, since acquiring it through the model would place it on the
  // model's own card. It uses the model's output descriptor, so shape and type fit and the card is
  // the one thing wrong with it.
  const std::shared_ptr<NPUDataImpl> foreign = NPUDataImpl::create(
      {1, 2, 4, 64}, Peer::indexTables(model).operation(0).outputs[0], DescriptorDirection::Output, DataType::Float32,
      &other.acc(), status);
  ASSERT_EQ(status, StatusCode::OK);
  const NPUData hostIn(acquire(model, true, false));
  const NPUData hostOut(acquire(model, false, false));
  const NPUData cardIn(acquire(model, true, true));
  const NPUData cardOut(acquire(model, false, true));
  const NPUData chwIn(acquire(model, true, false, {64, 2, 4}));
  const NPUData narrowOut(acquire(model, false, false, {1, 2, 4, 64}, DataType::Int8));
  const std::string elsewhere =
      "All input/output NPUData must reside on the same accelerator as the model (\"bellmir-ra\" device #-1).";
  // The rows cover placement, card, memory format, number of data and empty handles. Each is built
  // from data that are valid on their own, so the refusal comes from the combination or from the
  // empty handle.
  const struct {
    const char* name;
    std::vector<NPUData> inputs;
    std::vector<NPUData> outputs;
    bool chw;
    StatusCode status;
    std::string message;
  } cases[] = {
      {"no outputs", {hostIn}, {}, false, StatusCode::Model_ShapeMismatched, ""},
      {"mixed placements", {cardIn}, {hostOut}, false, StatusCode::InternalError,
       "All input/output NPUData must share the same status (all InCPU or all InNPU)."},
      {"another card", {cardIn}, {NPUData(foreign)}, false, StatusCode::InternalError, elsewhere},
      {"HWC data for CHW", {hostIn}, {hostOut}, true, StatusCode::Model_ShapeMismatched,
       "All input/output NPUData must be same memory format"},
      {"CHW data for HWC", {chwIn}, {hostOut}, false, StatusCode::Model_ShapeMismatched,
       "All input/output NPUData must be same memory format"},
      {"two inputs", {hostIn, hostIn}, {hostOut}, false, StatusCode::Model_ShapeMismatched, ""},
      {"empty handle", {NPUData()}, {hostOut}, false, StatusCode::InternalError,
       "This NPUData is empty. Check the status code of the acquiring call."},
  };
  // The request count is compared before and after all cases, which shows that none of the refused
  // calls got as far as being counted as a request.
  const size_t requests = Peer::requests(model).requestCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zktest::LogCapture log;
    EXPECT_EQ(model.inferNPUData(c.inputs, c.outputs, 0, c.chw), c.status);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.contains(err, c.message));
    }
  }
  EXPECT_EQ(Peer::requests(model).requestCount(), requests);
  // The two data counted are cardIn and cardOut. The foreign one belongs to the other accelerator,
  // and the rest lie on the host.
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 2u);
  // Acquiring data on the card does not bind them to the model; a request does. As each request
  // here is refused, nothing may be bound.
  EXPECT_EQ(Peer::npuData(model).boundCount(), 0u);
}

// An output whose shape is not the one the request gives is refused: the
// card would write the request's size into it.
TEST(NPUDataRequests, OutputsMustHaveTheRequestsShape) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  StatusCode status = StatusCode::InternalError;
  // An output descriptor with room for fewer rows than the request fills.
  BufferDescriptor small = Peer::indexTables(model).operation(0).outputs[0];
  // Both heights must shrink together: the original height lets the user's shape {1, 4, 64} fit
  // this descriptor, and the other keeps the layout on the NPU in step with it.
  small.info.original_height = small.info.height = 1;
  // With three dimensions the leading 1 is the height, not a batch. The null accelerator keeps the
  // output on the host beside the input, so the placements agree and the shape is what gets the
  // request refused.
  const std::shared_ptr<NPUDataImpl> out =
      NPUDataImpl::create({1, 4, 64}, small, DescriptorDirection::Output, DataType::Float32, nullptr, status);
  ASSERT_EQ(status, StatusCode::OK);
  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  zktest::LogCapture log;
  EXPECT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::Model_ShapeMismatched);
  EXPECT_TRUE(log.contains(err, "Output NPUData 0 has shape [1, 4, 64]; the request gives [2, 4, 64]."));
}

TEST(NPUDataRequests, HostDataNeedActivationSlotsAndCardDataDoNot) {
  ModelConfig config = singleConfig({c00});
  // The slots must be set before the model is created from this configuration.
  config.setActivationSlots(0);
  LaunchedAddOne launched(zktest::kBellmirRA, config);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  {
    zktest::LogCapture log;
    // Acquiring host data still works on such a model; it is the request that is refused, because
    // the host road goes through the task queue and needs a slot.
    EXPECT_EQ(model.inferNPUData({NPUData(acquire(model, true, false))}, {NPUData(acquire(model, false, false))}, 0,
                                 false),
              StatusCode::Model_NotSupported);
    EXPECT_TRUE(log.contains(err, "A model created with ModelConfig::setActivationSlots(0) (empty I/O) requires "
                                  "NPU-resident NPUData; acquire them with upload = true."));
  }
  const std::shared_ptr<NPUDataImpl> in = acquire(model, true, false);
  setHostValues(*in, itemValues(2));
  ASSERT_EQ(in->launch(launched.acc().acc()), StatusCode::OK);
  const std::shared_ptr<NPUDataImpl> out = acquire(model, false, true);
  ASSERT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
  ASSERT_EQ(out->cpu(), StatusCode::OK);
  EXPECT_EQ(hostValues(*out), expectedOf(itemValues(2)));
}

// ---- Bindings and ends ----

// Data bound by a request are let go by the model's dispose, and a datum
// that goes lets go of the model; data that outlive their accelerator are
// ended with it and say so.
TEST(NPUDataEnds, DisposeDetachesAndTheAcceleratorEndsWhatIsLeft) {
  LaunchedAddOne launched(zktest::kBellmirRA);
  ASSERT_TRUE(launched.ready());
  ModelImpl& model = launched.model();
  // This pointer is not const because the test drops it later, while the output is kept to the end
  // to outlive both the binding and the accelerator.
  std::shared_ptr<NPUDataImpl> in = acquire(model, true, true);
  const std::shared_ptr<NPUDataImpl> out = acquire(model, false, true);
  ASSERT_EQ(model.inferNPUData({NPUData(in)}, {NPUData(out)}, 0, false), StatusCode::OK);
  EXPECT_EQ(Peer::npuData(model).boundCount(), 2u);
  EXPECT_EQ(out->boundModels(), std::set<ModelImpl*>{&model});

  // This was the last reference, as the handle passed to the request is gone. The datum's end must
  // take it off both lists, the model's bindings and the accelerator's data, so each count falls
  // from 2 to 1.
  in.reset();
  EXPECT_EQ(Peer::npuData(model).boundCount(), 1u);
  EXPECT_EQ(launched.acc().acc().npuDataCount(), 1u);
  // Dispose undoes the binding from the model's side but does not move or free the data: the
  // output stays on the card until its accelerator goes.
  ASSERT_EQ(model.dispose(), StatusCode::OK);
  EXPECT_EQ(Peer::npuData(model).boundCount(), 0u);
  EXPECT_TRUE(out->boundModels().empty());
  EXPECT_EQ(out->currentPlacement(), Placement::InNPU);

  zktest::LogCapture log;
  launched.destroyAccelerator();
  EXPECT_TRUE(log.contains(spdlog::level::warn,
                           "Accelerator destroyed with 1 NPU-resident NPUData still alive; they are no longer usable."));
  EXPECT_EQ(out->currentPlacement(), Placement::Invalid);
  EXPECT_EQ(out->devNo(), -1);
  // This stands before the call to cpu(), so the message must already have been logged by then;
  // the move below cannot be what satisfies it.
  EXPECT_TRUE(log.contains(err, "NPUData is no longer valid."));
  EXPECT_EQ(out->cpu(), StatusCode::InternalError);
}

// ---- The exported handle ----

TEST(NPUDataHandle, AnEmptyHandleRefusesEverything) {
  // A default-constructed handle holds no data, so each call has to check for that before reaching
  // through it. Calls that return a status give InternalError, and the others a neutral value such
  // as an empty shape or device number -1.
  NPUData empty;
  zktest::LogCapture log;
  EXPECT_EQ(empty.cpu(), StatusCode::InternalError);
  EXPECT_EQ(empty.copyFrom(empty), StatusCode::InternalError);
  EXPECT_TRUE(empty.shape().empty());
  EXPECT_EQ(empty.dataType(), DataType::Error);
  EXPECT_EQ(empty.devNo(), -1);
  EXPECT_EQ(empty.deviceName(), "");
  // The status starts as OK, so the error seen below must have been set by rawData along with the
  // null pointer.
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(empty.rawData(status), nullptr);
  EXPECT_EQ(status, StatusCode::InternalError);
  EXPECT_TRUE(log.contains(err, "This NPUData is empty. Check the status code of the acquiring call."));
}

}  // namespace
}  // namespace npudatatest
