// The door between tensors and NPU buffers: dispatch by data type, the batch
// item inside a tensor, the buffer states that hand each item over, and the
// checks of what the two sides can hold.

#include "reposition/buffer_tensor_conversion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "device/task.h"
#include "device/task_completion.h"
#include "kestrel/tensor.h"
#include "log_capture.h"
#include "reposition/npu_buffer_size.h"
#include "reposition/reposition.h"
#include "reposition_oracle.h"

namespace {

using namespace rptest;
using kestrel::Tensor;
using kpx::DataType;
using spdlog::level::err;
using ST = kestrel::ScalarType;

// An upper limit for a wait that should end at once. It is long so that a slow machine does not
// fail the test.
constexpr auto kLong = std::chrono::seconds(10);

// 2 x 3 x 8 int8 in two planes of 4-channel slots: both directions use one
// map, so int8 data makes the round trip unchanged.
const Geometry kBlocks{"channel blocks", {2, 3, 8}, {2, 3, 8}, {2, 3, 8}, 4};
// 48, the number of elements in one item. For int8 and uint8 tensors it is also the item's size in
// bytes, and the offsets below rely on that.
constexpr int64_t kItem = 2 * 3 * 8;

Scale unitScale() {
  Scale s;
  s.is_uniform = true;
  s.scale = 1.0f;
  return s;
}

// Gives each test an input and an output descriptor for the same geometry, buffers with their
// memory, and a log capture. Tests prepare data with counting, convert it, and compare raw bytes
// or buffer states.
class Conversion : public ::testing::Test {
 protected:
  const BufferDescriptor in = describe(kBlocks, true, DataType::Int8, unitScale());
  const BufferDescriptor out = describe(kBlocks, false, DataType::Int8, unitScale());

  // NPU buffers of one item each, marker-filled, with pending statuses.
  std::vector<TrackedBuffer> buffers(size_t count, uint64_t size = kItem) {
    // The returned buffers only point into storage. Later calls may make the outer vector grow,
    // but that moves the inner vectors without moving their bytes, so buffers handed out earlier
    // stay valid.
    std::vector<TrackedBuffer> list;
    for (size_t i = 0; i < count; ++i) {
      storage.emplace_back(size, kMarker);
      list.push_back({{reinterpret_cast<int8_t*>(storage.back().data()), size}, std::make_shared<BufferStatus>()});
    }
    return list;
  }
  // A tensor of the shape whose bytes count up from `first`.
  static Tensor counting(std::vector<int64_t> shape, ST type, int first = 0) {
    Tensor t(shape, type);
    auto* bytes = t.data_ptr<uint8_t>();
    const int64_t n = t.numel() * t.itemsize();
    // The count wraps after 255. Items of 48 bytes in a batch of up to eight still start at
    // different values (0, 48, ... 240, 32, 80), so an item taken from the wrong place shows.
    for (int64_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
    return t;
  }
  static std::vector<uint8_t> bytesOf(const Tensor& t) {
    // Reads the memory front to back, whatever the strides. For a permuted view this gives storage
    // order, not the order of its elements.
    const auto* p = t.data_ptr<uint8_t>();
    return std::vector<uint8_t>(p, p + t.numel() * t.itemsize());
  }
  static std::vector<uint8_t> bytesOf(const TrackedBuffer& b) {
    return std::vector<uint8_t>(b.buffer.data, b.buffer.data + b.buffer.size);
  }
  // What the int8 input routine makes of item `item` of the tensor.
  std::vector<uint8_t> expectedNpu(const Tensor& t, int64_t item) {
    // Starting from the marker, as buffers does, makes bytes that the routine leaves alone compare
    // equal too.
    std::vector<uint8_t> npu(kItem, kMarker);
    // The offset item * kItem holds only for tensors with one-byte elements.
    EXPECT_EQ(repositionInt8Input(npu.data(), t.data_ptr<uint8_t>() + item * kItem, in, MemoryFormat::HWC,
                                  kUnitSeqlens),
              StatusCode::OK);
    return npu;
  }

  // Owns the memory behind the buffers. The newest one is at the back.
  std::vector<std::vector<uint8_t>> storage;
  zktest::LogCapture log;
};

TEST_F(Conversion, PointerFormsDispatchByDataType) {
  std::vector<float> floats(kItem);
  // Runs from -25 to 22, so both signs are converted.
  for (int64_t i = 0; i < kItem; ++i) floats[size_t(i)] = static_cast<float>(i % 50) - 25.0f;
  std::vector<uint8_t> bytes(kItem);
  // Items 19 to 36 get values of 128 and more, which int8 and uint8 read differently.
  for (int64_t i = 0; i < kItem; ++i) bytes[size_t(i)] = static_cast<uint8_t>(7 * i);

  // Pairs a data type with the routine the dispatch should reach. Calling that routine directly
  // gives the expected bytes.
  struct Row {
    quenlark::DataType type;
    const void* user;
    StatusCode (*routine)(void*, const void*, const BufferDescriptor&, MemoryFormat, SeqlensHwc);
  };
  using QT = quenlark::DataType;
  for (const Row& row : {Row{QT::Float32, floats.data(), repositionFloatInput},
                         Row{QT::Int8, bytes.data(), repositionInt8Input},
                         Row{QT::Uint8, bytes.data(), repositionUintInput}}) {
    std::vector<uint8_t> actual(kItem, kMarker), expected(kItem, kMarker);
    // CHW here, while most tests use HWC, so the memory format has to be passed on as well.
    ASSERT_EQ(tensorToBuffer(actual.data(), row.user, in, MemoryFormat::CHW, kUnitSeqlens, row.type), StatusCode::OK);
    ASSERT_EQ(row.routine(expected.data(), row.user, in, MemoryFormat::CHW, kUnitSeqlens), StatusCode::OK);
    EXPECT_EQ(actual, expected) << int(row.type);
  }
  std::vector<float> back(kItem), direct(kItem);
  ASSERT_EQ(bufferToTensor(back.data(), bytes.data(), out, MemoryFormat::HWC, kUnitSeqlens, QT::Float32),
            StatusCode::OK);
  ASSERT_EQ(repositionFloatOutput(direct.data(), bytes.data(), out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  EXPECT_EQ(back, direct);

  // The destination of both refused calls. Markers still in place at the end prove that neither
  // wrote to it.
  std::vector<uint8_t> untouched(kItem, kMarker);
  for (const QT type : {QT::Float16, QT::BInt16}) {
    log.clear();
    EXPECT_EQ(tensorToBuffer(untouched.data(), bytes.data(), in, MemoryFormat::HWC, kUnitSeqlens, type),
              StatusCode::Model_DtypeMismatched);
    EXPECT_EQ(bufferToTensor(untouched.data(), bytes.data(), out, MemoryFormat::HWC, kUnitSeqlens, type),
              StatusCode::Model_DtypeMismatched);
    // Exactly two lines, one per direction. The input form starts its message in lower case, the
    // output form with a capital.
    EXPECT_EQ(log.messages(err), (std::vector<std::string>{"unexpected dtype, " + std::to_string(int(type)),
                                                           "Unexpected dtype, " + std::to_string(int(type))}));
  }
  EXPECT_EQ(untouched, std::vector<uint8_t>(kItem, kMarker));
}

TEST_F(Conversion, EachBatchItemGoesToItsBufferWhichThenTurnsDone) {
  // 4 items of 48 bytes use the values 0 to 191, so no byte value occurs twice in the batch.
  const Tensor batch = counting({4, 2, 3, 8}, ST::kI8);
  std::vector<TrackedBuffer> list = buffers(4);
  ASSERT_EQ(tensorToBuffers(list, batch, "in", in, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  for (int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bytesOf(list[size_t(i)]), expectedNpu(batch, i)) << "item " << i;
    EXPECT_EQ(list[size_t(i)].status->state, BufferStatus::kDone);
  }

  // One item into one buffer; a failure at item 2 of a batch leaves the
  // buffers before it done and itself and those after it pending.
  std::vector<TrackedBuffer> single = buffers(1);
  // The item index picks the part of the tensor, not the buffer: item 2 starts at byte 96 and
  // lands in the only buffer there is.
  ASSERT_EQ(tensorToBuffer(single[0], batch, "in", in, MemoryFormat::HWC, 2, kUnitSeqlens), StatusCode::OK);
  EXPECT_EQ(bytesOf(single[0]), expectedNpu(batch, 2));
  EXPECT_EQ(single[0].status->state, BufferStatus::kDone);

  std::vector<TrackedBuffer> partly = buffers(4);
  // One byte less than the 48 that item 2 needs.
  partly[2].buffer.size = kItem - 1;
  EXPECT_EQ(tensorToBuffers(partly, batch, "in", in, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Model_ShapeMismatched);
  // Items are converted in order up to the first failure. Buffer 3 would fit, but is never tried
  // and stays pending.
  const uint8_t states[4] = {BufferStatus::kDone, BufferStatus::kDone, BufferStatus::kPending, BufferStatus::kPending};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(partly[i].status->state, states[i]) << i;
  EXPECT_EQ(log.messages(err).back(), "Failed to reposition input \"in\".");

  log.clear();
  // The same 192 bytes seen with a leading dimension of 2. The batch size is the first dimension,
  // so it does not fit four buffers, and the only log line shows that no item was tried.
  EXPECT_EQ(tensorToBuffers(partly, batch.view({2, 2, 2, 3, 8}), "in", in, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{"Batch size does not match, 4 vs. 2"}));
}

TEST_F(Conversion, ViewsAreConvertedFromAContiguousCopy) {
  // A CHW-ordered tensor permuted to HWC: a view whose strides jump.
  const Tensor planar = counting({1, 8, 2, 3}, ST::kF32);
  // The shape becomes 1 x 2 x 3 x 8 without moving any data, so neighbouring channels lie six
  // floats apart in memory.
  const Tensor view = planar.permute({0, 2, 3, 1});
  ASSERT_FALSE(view.is_contiguous());
  // The same input once as the view and once as a copy already in order. Reading the view's memory
  // straight through would make the two results differ.
  std::vector<TrackedBuffer> fromView = buffers(1), fromCopy = buffers(1);
  ASSERT_EQ(tensorToBuffer(fromView[0], view, "in", in, MemoryFormat::HWC, 0, kUnitSeqlens), StatusCode::OK);
  ASSERT_EQ(tensorToBuffer(fromCopy[0], view.contiguous(), "in", in, MemoryFormat::HWC, 0, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_EQ(bytesOf(fromView[0]), bytesOf(fromCopy[0]));
  EXPECT_EQ(planar.is_contiguous(), true) << "the caller's tensor is left as it was";

  // A destination is written in place, so it must be contiguous.
  Tensor target = counting({1, 8, 2, 3}, ST::kI8).permute({0, 2, 3, 1});
  // The view still covers all 48 bytes of its memory, so a write anywhere in it would show.
  const std::vector<uint8_t> before = bytesOf(target);
  fromView[0].status->settle(BufferStatus::kDone);
  // The buffer is done and large enough, which leaves the target's strides as the reason for the
  // refusal.
  EXPECT_EQ(bufferToTensor(target, fromView[0], "out", out, MemoryFormat::HWC, 0, kUnitSeqlens),
            StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(bytesOf(target), before);
}

TEST_F(Conversion, ElementTypesWithoutARoutineAreRefused) {
  std::vector<TrackedBuffer> list = buffers(1);
  const Tensor shorts = counting({1, 2, 3, 8}, ST::kI16);
  EXPECT_EQ(tensorToBuffer(list[0], shorts, "in", in, MemoryFormat::HWC, 0, kUnitSeqlens),
            StatusCode::Model_DtypeMismatched);
  // The input form logs the reason and then a general line with the tensor's name. The output
  // form, checked below, logs only the reason.
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{"\"in\": unexpected dtype, 2", "Failed to reposition input \"in\"."}));
  // A refused conversion does not settle its buffer. Whoever waits for it is released only when
  // the caller fails it.
  EXPECT_EQ(list[0].status->state, BufferStatus::kPending);

  // The single-item output form takes uint8; the batch form does not.
  list[0].status->settle(BufferStatus::kDone);
  // The buffer still holds marker bytes. Only the accepted types matter here, not the data.
  Tensor bytes = counting({1, 2, 3, 8}, ST::kU8);
  EXPECT_EQ(bufferToTensor(bytes, list[0], "out", out, MemoryFormat::HWC, 0, kUnitSeqlens), StatusCode::OK);
  log.clear();
  EXPECT_EQ(buffersToTensor(bytes, list, "out", out, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Model_DtypeMismatched);
  Tensor shortsOut = counting({1, 2, 3, 8}, ST::kI16);
  EXPECT_EQ(bufferToTensor(shortsOut, list[0], "out", out, MemoryFormat::HWC, 0, kUnitSeqlens),
            StatusCode::Model_DtypeMismatched);
  // The number is the scalar type's own: 0 for kU8 from the batch form, 2 for kI16 from the single
  // form.
  EXPECT_EQ(log.messages(err),
            (std::vector<std::string>{"\"out\": Unexpected dtype, 0", "\"out\": Unexpected dtype, 2"}));
}

TEST_F(Conversion, OutputsWaitForTheirBufferAndStopAtAFailedOne) {
  std::vector<TrackedBuffer> list = buffers(2);
  // Puts valid converted data into both buffers, so that only their state can keep it out of the
  // target.
  for (auto& b : list) std::memcpy(b.buffer.data, expectedNpu(counting({1, 2, 3, 8}, ST::kI8), 0).data(), kItem);
  // Counts from 100 while the buffers hold an item counting from 0, so an item that gets written
  // changes the bytes.
  Tensor target = counting({2, 2, 3, 8}, ST::kI8, 100);
  const std::vector<uint8_t> before = bytesOf(target);

  // Failed before the call: nothing written, no log line of its own.
  list[0].status->settle(BufferStatus::kFailed);
  EXPECT_EQ(bufferToTensor(target, list[0], "out", out, MemoryFormat::HWC, 0, kUnitSeqlens),
            StatusCode::Driver_FailedToReadMemoryBuffer);
  EXPECT_EQ(bytesOf(target), before);
  EXPECT_EQ(log.count(err), 0u);

  // Failed while the call waits.
  auto waiting = std::async(std::launch::async, [&] {
    // std::launch::async makes the call run on a thread of its own. A deferred call would not
    // start before get(), and wait_for would report that instead of a timeout.
    return bufferToTensor(target, list[1], "out", out, MemoryFormat::HWC, 1, kUnitSeqlens);
  });
  // Shows that the call is still blocked on the pending buffer. A slow start of the thread also
  // ends in a timeout, so load cannot break this check.
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  list[1].status->settle(BufferStatus::kFailed);
  // Settling the status must wake the waiting call, also when it settles as failed.
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiting.get(), StatusCode::Driver_FailedToReadMemoryBuffer);
  EXPECT_EQ(bytesOf(target), before);

  // Done: item 1 is written and item 0 left alone.
  std::vector<TrackedBuffer> done = buffers(1);
  // list[1] has already failed, so its contents go into a new buffer whose status is still
  // pending.
  std::memcpy(done[0].buffer.data, list[1].buffer.data, kItem);
  done[0].status->settle(BufferStatus::kDone);
  ASSERT_EQ(bufferToTensor(target, done[0], "out", out, MemoryFormat::HWC, 1, kUnitSeqlens), StatusCode::OK);
  const std::vector<uint8_t> after = bytesOf(target);
  // Input and output use the same map, so the item comes back as the bytes it was made from,
  // counting from 0.
  const std::vector<uint8_t> expectedItem = bytesOf(counting({1, 2, 3, 8}, ST::kI8));
  // The first 48 bytes are item 0 and keep their old values; the rest is item 1.
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + kItem),
            std::vector<uint8_t>(before.begin(), before.begin() + kItem));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + kItem, after.end()), expectedItem);
}

TEST_F(Conversion, BatchOutputsMatchTheTensorShape) {
  // Two buffers, one and none, to be held against tensors with and without a batch dimension.
  // Settling them all first means that no call below has to wait.
  std::vector<TrackedBuffer> two = buffers(2), one = buffers(1), none;
  for (auto* list : {&two, &one})
    for (auto& b : *list) b.status->settle(BufferStatus::kDone);
  const std::string noBatch = "Buf batch size is not 1, even though tensor shape has no batch dim";

  // Three dimensions, so the tensor is one item and takes exactly one buffer.
  Tensor flat = counting({2, 3, 8}, ST::kI8, 9);
  const std::vector<uint8_t> before = bytesOf(flat);
  EXPECT_EQ(buffersToTensor(flat, two, "out", out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(bytesOf(flat), before) << "refused before anything is written";
  EXPECT_EQ(buffersToTensor(flat, none, "out", out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::InternalError);
  // Both refusals log the same text, but the status differs: a shape mismatch for two buffers, an
  // internal error for an empty list.
  EXPECT_EQ(log.messages(err), (std::vector<std::string>{noBatch, noBatch}));
  ASSERT_EQ(buffersToTensor(flat, one, "out", out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  std::vector<uint8_t> item(kItem);
  // The buffer holds only marker bytes, so the expected item comes from calling the int8 output
  // routine directly.
  ASSERT_EQ(repositionInt8Output(item.data(), one[0].buffer.data, out, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::OK);
  EXPECT_EQ(bytesOf(flat), item);

  log.clear();
  Tensor batched = counting({3, 2, 3, 8}, ST::kF32);
  EXPECT_EQ(buffersToTensor(batched, two, "out", out, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Model_ShapeMismatched);
  // The counts agree here, 0 buffers for 0 items, yet an empty list is still an error and not a
  // success with nothing to do.
  Tensor empty = counting({0, 2, 3, 8}, ST::kF32);
  EXPECT_EQ(buffersToTensor(empty, none, "out", out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::InternalError);
  EXPECT_EQ(log.messages(err)[0], "Batch size does not match, 2 vs. 3");
}

// Sizes the two sides cannot hold are refused before anything is written,
// instead of being read or written past.
TEST_F(Conversion, SidesTooSmallForTheItemAreRefused) {
  const Tensor batch = counting({2, 2, 3, 8}, ST::kI8);
  // Each row breaks one condition: the item index above or below the range 0 to 1, the declared
  // buffer size, or the data pointer.
  struct Row {
    const char* what;
    int32_t item;
    uint64_t bufferSize;
    bool nullData;
  };
  for (const Row& row : {Row{"no item 2", 2, kItem, false}, Row{"no item -1", -1, kItem, false},
                         Row{"a buffer one byte short", 1, kItem - 1, false}, Row{"a placeholder", 0, kItem, true}}) {
    log.clear();
    std::vector<TrackedBuffer> list = buffers(1, kItem);
    // Only the declared size shrinks. The memory behind it keeps all 48 bytes, so a write past the
    // declared size would hit a marker and be seen.
    list[0].buffer.size = row.bufferSize;
    if (row.nullData) list[0].buffer.data = nullptr;
    EXPECT_EQ(tensorToBuffer(list[0], batch, "in", in, MemoryFormat::HWC, row.item, kUnitSeqlens),
              StatusCode::Model_ShapeMismatched)
        << row.what;
    // The reason and the general line naming the input.
    EXPECT_EQ(log.count(err), 2u) << row.what;
    EXPECT_EQ(list[0].status->state, BufferStatus::kPending);
    // storage.back() is the memory of the buffer made in this round. It is checked directly
    // because the placeholder row has no pointer to it.
    EXPECT_EQ(storage.back(), std::vector<uint8_t>(kItem, kMarker)) << row.what;

    Tensor target = counting({2, 2, 3, 8}, ST::kI8);
    const std::vector<uint8_t> before = bytesOf(target);
    // The output form waits for its buffer first. Without this the call would block and never
    // reach the size checks.
    list[0].status->settle(BufferStatus::kDone);
    if (!row.nullData) list[0].buffer.data = reinterpret_cast<int8_t*>(storage.back().data());
    // The output side needs the same as the input side: an existing item, all 48 bytes declared,
    // and memory to read from.
    const bool outputFits = row.item >= 0 && row.item < 2 && row.bufferSize == kItem && !row.nullData;
    EXPECT_EQ(bufferToTensor(target, list[0], "out", out, MemoryFormat::HWC, row.item, kUnitSeqlens),
              outputFits ? StatusCode::OK : StatusCode::Model_ShapeMismatched)
        << row.what;
    if (!outputFits) {
      EXPECT_EQ(bytesOf(target), before) << row.what;
    }
  }
}

// The hand-offs of one request across threads: a producer converts the
// inputs item by item, a stand-in for the card copies each input buffer to
// its output buffer once it is done, and the consumer converts every output
// as soon as it is done. The data comes back unchanged.
TEST_F(Conversion, ItemsTravelAcrossThreadsThroughTheirBufferStates) {
  constexpr int kItems = 8;
  // The input counts from 3 and the result below starts from 200, so bytes that never arrive
  // cannot look right.
  const Tensor batch = counting({kItems, 2, 3, 8}, ST::kI8, 3);
  std::vector<TrackedBuffer> inputs = buffers(kItems), outputs = buffers(kItems);
  std::thread card([&] {
    for (int i = 0; i < kItems; ++i) {
      // Blocks until the producer has settled this input, which lets the card start before any
      // item is ready.
      if (inputs[size_t(i)].status->wait() != BufferStatus::kDone) return;
      // The copy has to come before settle: the consumer reads an output as soon as its state is
      // done.
      std::memcpy(outputs[size_t(i)].buffer.data, inputs[size_t(i)].buffer.data, kItem);
      outputs[size_t(i)].status->settle(BufferStatus::kDone);
    }
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i)
      ASSERT_EQ(tensorToBuffer(inputs[size_t(i)], batch, "in", in, MemoryFormat::HWC, i, kUnitSeqlens),
                StatusCode::OK);
  });
  Tensor result = counting({kItems, 2, 3, 8}, ST::kI8, 200);
  // Runs on the test's own thread and waits for the outputs one by one, while the other two
  // threads are still working.
  EXPECT_EQ(buffersToTensor(result, outputs, "out", out, MemoryFormat::HWC, kUnitSeqlens), StatusCode::OK);
  // Both threads use the test's local variables and must end before those go away.
  producer.join();
  card.join();
  EXPECT_EQ(bytesOf(result), bytesOf(batch));
}

// A conversion that fails part-way: the submitter fails the request's
// still-pending input buffers, the card side fails the Task and with it the
// outputs, and the consumer stops at the first failed output, after the
// items before it are written.
TEST_F(Conversion, AFailedConversionFailsTheRequestsPendingBuffers) {
  constexpr int kItems = 4;
  const Tensor batch = counting({kItems, 2, 3, 8}, ST::kI8, 3);
  quenlark::Task task;
  // The outer list has one entry per input or output of the model, here one, and the inner list
  // one buffer per batch item.
  task.inputBuffers = {buffers(kItems)};
  task.outputBuffers = {buffers(kItems)};
  // Taken before the threads start, so the outcome can be read whichever of them ends the task.
  auto completion = task.completion.get_future();
  // One declared byte where 48 are needed.
  task.inputBuffers[0][2].buffer.size = 1;  // item 2 cannot be converted
  std::thread card([&task] {
    auto& sent = task.inputBuffers[0];
    auto& received = task.outputBuffers[0];
    for (size_t i = 0; i < sent.size(); ++i) {
      // Items 0 and 1 pass. The wait for item 2 ends when the producer fails the pending inputs,
      // and the card then fails the whole task.
      if (sent[i].status->wait() != BufferStatus::kDone) {
        quenlark::failTask(task);
        return;
      }
      std::memcpy(received[i].buffer.data, sent[i].buffer.data, kItem);
      received[i].status->settle(BufferStatus::kDone);
    }
    // Reached only when every item was copied. The promise is fulfilled once, either here or
    // through failTask.
    task.completion.set_value(true);
  });
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      if (tensorToBuffer(task.inputBuffers[0][size_t(i)], batch, "in", in, MemoryFormat::HWC, i, kUnitSeqlens) !=
          StatusCode::OK) {
        // The failed conversion leaves its buffer pending, so without this call the card would
        // wait for item 2 forever. Only pending buffers change to failed; items 0 and 1 stay done.
        quenlark::completeBufferStatuses(task.inputBuffers, false);
        return;
      }
    }
  });
  Tensor result = counting({kItems, 2, 3, 8}, ST::kI8, 200);
  const std::vector<uint8_t> before = bytesOf(result);
  // Outputs 0 and 1 are written as they turn done. The wait for output 2 ends in failure once the
  // card has failed the task, and nothing after it is tried.
  EXPECT_EQ(buffersToTensor(result, task.outputBuffers[0], "out", out, MemoryFormat::HWC, kUnitSeqlens),
            StatusCode::Driver_FailedToReadMemoryBuffer);
  producer.join();
  card.join();
  // failTask also settles the completion, with false, so the one who waits for the request is
  // released too.
  EXPECT_FALSE(completion.get());
  // One table for both sides: failTask leaves the two finished outputs done and fails the others,
  // just as the producer did with the inputs.
  const uint8_t inputStates[kItems] = {BufferStatus::kDone, BufferStatus::kDone, BufferStatus::kFailed,
                                       BufferStatus::kFailed};
  for (size_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(task.inputBuffers[0][i].status->state, inputStates[i]) << i;
    EXPECT_EQ(task.outputBuffers[0][i].status->state, inputStates[i]) << i;
  }
  const std::vector<uint8_t> after = bytesOf(result), original = bytesOf(batch);
  // The first 2 * 48 = 96 bytes are the two converted items. From there on the result keeps what
  // it held before the call.
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 2 * kItem),
            std::vector<uint8_t>(original.begin(), original.begin() + 2 * kItem));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 2 * kItem, after.end()),
            std::vector<uint8_t>(before.begin() + 2 * kItem, before.end()));
}

}  // namespace
