// The model's NPU-layout buffers for users who prepare the data
// themselves: acquired from the model's pool for the variant's first (last)
// NPU layer and given back, and the repositioning of user data into them
// and out of them, which needs no launch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulated_card.h"
#include "infer_fixture.h"
#include "log_capture.h"
#include "reposition/buffer_tensor_conversion.h"
#include "reposition/npu_buffer_size.h"

namespace infertest {
namespace {

using Lists = std::vector<std::vector<Buffer>>;
using Seqlens = std::vector<std::vector<int32_t>>;

ModelSpec withInputs(size_t inputs) {
  ModelSpec spec;
  spec.inputs = inputs;
  return spec;
}

ModelSpec inputsOnTheCard() {
  ModelSpec spec;
  spec.inputsInNpu = true;
  return spec;
}

ModelSpec withoutUint8() {
  ModelSpec spec;
  spec.acceptUint8 = false;
  return spec;
}

uint64_t bytesOf(const BufferDescriptor& desc) {
  int64_t elements = 0;
  EXPECT_TRUE(npuElementCount(desc, 1, 1, 1, elements));
  return static_cast<uint64_t>(elements) * static_cast<uint64_t>(npuElementBytes(desc.npuDataType));
}

// A created model whose pool takes its memory from an emulated card, and
// whose index tables are built, as a launched one's, without the launch.
class PooledModel {
 public:
  explicit PooledModel(const ModelSpec& spec = {}) : model_(createInferModel(files_, spec)) {
    if (!model_) return;
    Peer::memoryPool(*model_).reset(&acc_.acc());
    Peer::accelerator(*model_) = &acc_.acc();
    // As a launch does before it lets a request in.
    Peer::indexTables(*model_).buildAll();
  }
  ~PooledModel() {
    if (!model_) return;
    Peer::memoryPool(*model_).reset(nullptr);
    Peer::accelerator(*model_) = nullptr;
  }
  PooledModel(const PooledModel&) = delete;
  PooledModel& operator=(const PooledModel&) = delete;

  ModelImpl& operator*() { return *model_; }
  ModelImpl* operator->() { return model_.get(); }
  explicit operator bool() const { return model_ != nullptr; }
  const MemoryPool& pool() const { return Peer::memoryPool(*model_); }
  bool poolIdle() const { return pool().freeBufferCount() == pool().bufferCount(); }

 private:
  zktest::ModelFiles files_;
  zktest::EmulatedAccelerator acc_{"tarsa-rb"};
  std::unique_ptr<ModelImpl> model_;
};

// Every form hands out one buffer per input (output) and batch item, of the
// size the request needs; input buffers come zeroed even when the pool
// hands back one the user wrote into; they all go back to the pool.
TEST(ModelBuffers, AcquireSizesZeroesAndReleasesThroughThePool) {
  PooledModel model(withInputs(2));
  ASSERT_TRUE(model);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  const uint64_t in = bytesOf(desc.inputs[0]), out = bytesOf(desc.outputs[0]);

  std::vector<Buffer> inputs = model->acquireInputBuffer(0, {});
  ASSERT_EQ(inputs.size(), 2u);
  for (const Buffer& b : inputs) {
    EXPECT_EQ(b.size, in);
    std::memset(b.data, 0x5a, b.size);
  }
  const std::vector<Buffer> written = inputs;
  EXPECT_EQ(model->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_TRUE(inputs.empty());
  inputs = model->acquireInputBuffer(0, {});
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].data, written[0].data) << "the pool hands the same buffer back";
  for (const Buffer& b : inputs) EXPECT_EQ(std::vector<int8_t>(b.data, b.data + b.size), std::vector<int8_t>(b.size, 0));

  std::vector<Buffer> outputs = model->acquireOutputBuffer(0, {});
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].size, out);

  Lists batched = model->acquireInputBuffers(0, 3, {});
  ASSERT_EQ(batched.size(), 2u);
  for (const std::vector<Buffer>& list : batched) {
    ASSERT_EQ(list.size(), 3u);
    for (const Buffer& b : list) EXPECT_EQ(std::vector<int8_t>(b.data, b.data + b.size), std::vector<int8_t>(in, 0));
  }
  Lists batchedOutputs = model->acquireOutputBuffers(0, 2, {});
  ASSERT_EQ(batchedOutputs.size(), 1u);
  EXPECT_EQ(batchedOutputs[0].size(), 2u);
  // A count of 0: one empty list per input.
  const Lists none = model->acquireInputBuffers(0, 0, {});
  ASSERT_EQ(none.size(), 2u);
  for (const std::vector<Buffer>& list : none) EXPECT_TRUE(list.empty());

  EXPECT_EQ(model->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffer(outputs), StatusCode::OK);
  EXPECT_EQ(model->releaseBuffers(batched), StatusCode::OK);
  EXPECT_TRUE(batched.empty());
  EXPECT_EQ(model->releaseBuffers(batchedOutputs), StatusCode::OK);
  EXPECT_TRUE(model.poolIdle());
}

// What cannot be had gives an empty list, with nothing taken from the pool.
TEST(ModelBuffers, RefusedAcquisitionsGiveNothingAndKeepNothing) {
  PooledModel model;
  ASSERT_TRUE(model);
  zktest::LogCapture logs;
  EXPECT_TRUE(model->acquireInputBuffers(0, -1, {}).empty());
  EXPECT_TRUE(model->acquireInputBuffer(0, {{1, 1}}).empty());
  EXPECT_TRUE(logs.contains(err, "Failed to acquire a Buffer - seqlens_hwc[0].size() != 3 (actual: 2)."));
  EXPECT_TRUE(model->acquireOutputBuffers(0, 1, {{1, 0, 1}}).empty());
  EXPECT_TRUE(model->acquireOutputBuffer(1, {}).empty());
  EXPECT_TRUE(logs.contains(err, "The specified model variant index (1) is out of range. Please use a value "
                                 "between 0 and 0 (inclusive)."));
  EXPECT_EQ(model.pool().bufferCount(), 0u);
}

// Before launch the pool has nothing to give and nothing can be released;
// the list given to release stays as it was.
TEST(ModelBuffers, BeforeLaunchNothingIsHandedOutOrTakenBack) {
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, {});
  ASSERT_TRUE(model);
  EXPECT_TRUE(model->acquireInputBuffer(0, {}).empty());
  EXPECT_TRUE(model->acquireOutputBuffer(0, {}).empty());
  EXPECT_TRUE(model->acquireInputBuffers(0, 2, {}).empty());
  EXPECT_TRUE(model->acquireOutputBuffers(0, 2, {}).empty());
  int8_t byte = 0;
  std::vector<Buffer> one{{&byte, 1}};
  Lists lists{{{&byte, 1}}};
  EXPECT_EQ(model->releaseBuffer(one), StatusCode::Model_NotLaunched);
  EXPECT_EQ(model->releaseBuffers(lists), StatusCode::Model_NotLaunched);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(lists.size(), 1u);
}

// Data that stays on the card gets placeholders, which release skips
// silently; a buffer the pool never handed out, or gave back already, is
// logged as not found and skipped, and the release still succeeds and
// empties the caller's list.
TEST(ModelBuffers, PlaceholdersAndForeignBuffersOnRelease) {
  PooledModel model(inputsOnTheCard());
  ASSERT_TRUE(model);
  std::vector<Buffer> inputs = model->acquireInputBuffer(0, {});
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].data, nullptr);
  EXPECT_EQ(inputs[0].size, bytesOf(Peer::indexTables(*model).operation(0).inputs[0]));
  zktest::LogCapture logs;
  EXPECT_EQ(model->releaseBuffer(inputs), StatusCode::OK);
  EXPECT_EQ(logs.count(err), 0u);

  std::vector<Buffer> outputs = model->acquireOutputBuffer(0, {});
  const std::vector<Buffer> copy = outputs;
  ASSERT_EQ(model->releaseBuffer(outputs), StatusCode::OK);
  std::vector<Buffer> again = copy;
  EXPECT_EQ(model->releaseBuffer(again), StatusCode::OK);
  EXPECT_TRUE(again.empty());
  int8_t foreign = 0;
  Lists lists{{{&foreign, 1}}};
  EXPECT_EQ(model->releaseBuffers(lists), StatusCode::OK);
  EXPECT_TRUE(lists.empty());
  EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"`buf` not found", "`buf` not found"}));
  EXPECT_EQ(model.pool().bufferCount(), 1u);
  EXPECT_TRUE(model.poolIdle());
}

// A buffer given back twice, by either release form or twice in one list,
// goes back to the pool once: the next two requests of its size get two
// different buffers, never the same one twice.
TEST(ModelBuffers, ABufferReleasedTwiceIsHandedOutOnce) {
  struct Case {
    const char* what;
    std::function<void(ModelImpl&, const Buffer&)> releaseTwice;
  };
  const std::vector<Case> cases{
      {"releaseBuffer twice",
       [](ModelImpl& m, const Buffer& b) {
         for (int i = 0; i < 2; ++i) {
           std::vector<Buffer> one{b};
           EXPECT_EQ(m.releaseBuffer(one), StatusCode::OK);
         }
       }},
      {"releaseBuffers twice",
       [](ModelImpl& m, const Buffer& b) {
         for (int i = 0; i < 2; ++i) {
           Lists lists{{b}};
           EXPECT_EQ(m.releaseBuffers(lists), StatusCode::OK);
         }
       }},
      {"twice in one list",
       [](ModelImpl& m, const Buffer& b) {
         Lists lists{{b, b}};
         EXPECT_EQ(m.releaseBuffers(lists), StatusCode::OK);
       }},
      {"twice in one single-request list",
       [](ModelImpl& m, const Buffer& b) {
         std::vector<Buffer> twice{b, b};
         EXPECT_EQ(m.releaseBuffer(twice), StatusCode::OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PooledModel model;
    ASSERT_TRUE(model);
    const std::vector<Buffer> taken = model->acquireOutputBuffer(0, {});
    ASSERT_EQ(taken.size(), 1u);
    zktest::LogCapture logs;
    c.releaseTwice(*model, taken[0]);
    EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"`buf` not found"}));
    EXPECT_EQ(model.pool().freeBufferCount(), 1u);

    std::vector<Buffer> first = model->acquireOutputBuffer(0, {});
    std::vector<Buffer> second = model->acquireOutputBuffer(0, {});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].data, taken[0].data) << "the buffer given back is reused";
    EXPECT_NE(first[0].data, second[0].data);
    EXPECT_EQ(model.pool().bufferCount(), 2u);
    EXPECT_EQ(model.pool().freeBufferCount(), 0u);
    EXPECT_EQ(model->releaseBuffer(first), StatusCode::OK);
    EXPECT_EQ(model->releaseBuffer(second), StatusCode::OK);
    EXPECT_TRUE(model.poolIdle());
  }
}

// Another model's buffer given to a model's release is not taken by its
// pool, nor given back to the other's: both pools stay as they were, and
// the buffer stays with the model that handed it out.
TEST(ModelBuffers, AnotherModelsBufferLeavesBothPoolsAlone) {
  PooledModel mine, theirs;
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  std::vector<Buffer> held = mine->acquireOutputBuffer(0, {});
  std::vector<Buffer> given = mine->acquireOutputBuffer(0, {});
  ASSERT_EQ(mine->releaseBuffer(given), StatusCode::OK);
  std::vector<Buffer> foreign = theirs->acquireOutputBuffer(0, {});
  ASSERT_EQ(foreign.size(), 1u);
  const Buffer record = foreign[0];
  const auto counts = [](const PooledModel& m) {
    return std::make_pair(m.pool().bufferCount(), m.pool().freeBufferCount());
  };
  const auto mineBefore = counts(mine), theirsBefore = counts(theirs);

  zktest::LogCapture logs;
  EXPECT_EQ(mine->releaseBuffer(foreign), StatusCode::OK);
  EXPECT_TRUE(foreign.empty());
  Lists lists{{record}};
  EXPECT_EQ(mine->releaseBuffers(lists), StatusCode::OK);
  EXPECT_EQ(logs.messages(err), (std::vector<std::string>{"`buf` not found", "`buf` not found"}));
  EXPECT_EQ(counts(mine), mineBefore);
  EXPECT_EQ(counts(theirs), theirsBefore);
  // My pool hands it out to none of my next requests; it is still theirs to
  // take back.
  Lists next = mine->acquireOutputBuffers(0, 2, {});
  ASSERT_EQ(next.size(), 1u);
  ASSERT_EQ(next[0].size(), 2u);
  for (const Buffer& b : next[0]) EXPECT_NE(b.data, record.data);
  logs.clear();
  std::vector<Buffer> back{record};
  EXPECT_EQ(theirs->releaseBuffer(back), StatusCode::OK);
  EXPECT_EQ(logs.count(err), 0u) << "their pool still held it";
  EXPECT_TRUE(theirs.poolIdle());
  EXPECT_EQ(mine->releaseBuffer(held), StatusCode::OK);
  EXPECT_EQ(mine->releaseBuffers(next), StatusCode::OK);
  EXPECT_TRUE(mine.poolIdle());
}

// NPU-layout buffers of `items` batch items of each input (output) of the
// model, from its pool, as the conversions take them, filled with a
// marker; given back at the end. A test may change the records in `lists`;
// `records` keeps where they first pointed.
struct PoolBuffers {
  PoolBuffers(ModelImpl& owner, bool input, size_t items)
      : model(owner),
        records(input ? owner.acquireInputBuffers(0, static_cast<int32_t>(items), {})
                      : owner.acquireOutputBuffers(0, static_cast<int32_t>(items), {})),
        lists(records) {
    EXPECT_FALSE(records.empty());
    for (const std::vector<Buffer>& list : records)
      for (const Buffer& buffer : list) std::memset(buffer.data, 0x5a, buffer.size);
  }
  ~PoolBuffers() { EXPECT_EQ(model.releaseBuffers(records), StatusCode::OK); }
  PoolBuffers(const PoolBuffers&) = delete;
  PoolBuffers& operator=(const PoolBuffers&) = delete;

  // Whether item `b` of input (output) `l` holds the marker alone.
  bool marked(size_t l, size_t b) const {
    const Buffer& buffer = records.at(l).at(b);
    return std::all_of(buffer.data, buffer.data + buffer.size, [](int8_t v) { return v == 0x5a; });
  }

  ModelImpl& model;
  Lists records;
  Lists lists;
};

// NPU-layout buffers of `items` batch items of the descriptor, in memory
// of the test's own (no pool's), filled with a marker.
struct OwnBuffers {
  OwnBuffers(const std::vector<const BufferDescriptor*>& descs, size_t items) {
    for (const BufferDescriptor* desc : descs) {
      std::vector<Buffer>& list = lists.emplace_back();
      for (size_t b = 0; b < items; ++b) {
        std::vector<int8_t>& bytes = storage.emplace_back(bytesOf(*desc), int8_t{0x5a});
        list.push_back(Buffer{bytes.data(), bytes.size()});
      }
    }
  }
  Lists lists;
  std::deque<std::vector<int8_t>> storage;
};

// Float and uint8 user data go into each batch item's buffer exactly as the
// conversion of that item alone puts it, and each output buffer comes back
// into its batch item's place, in both output forms.
TEST(Repositioning, EachBatchItemLandsInItsBufferAndBack) {
  PooledModel model(withInputs(2));
  ASSERT_TRUE(model);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  constexpr size_t kItems = 3;
  const Request request = makeRequest(withInputs(2), Users::Float, MemoryFormat::HWC, kItems, true);
  const size_t itemElements = request.values[0].size() / kItems;

  // Float inputs.
  PoolBuffers inputs(*model, true, kItems);
  std::vector<std::vector<float>> values = request.values;
  std::vector<float*> pointers{values[0].data(), values[1].data()};
  ASSERT_EQ(model->repositionInputs(0, pointers, inputs.lists, {}), StatusCode::OK);
  for (size_t l = 0; l < 2; ++l) {
    for (size_t b = 0; b < kItems; ++b) {
      std::vector<int8_t> expected(bytesOf(desc.inputs[l]));
      ASSERT_EQ(tensorToBuffer(expected.data(), values[l].data() + b * itemElements, desc.inputs[l],
                               MemoryFormat::HWC, kUnitSeqlens, DataType::Float32),
                StatusCode::OK);
      EXPECT_EQ(std::vector<int8_t>(inputs.lists[l][b].data, inputs.lists[l][b].data + expected.size()), expected)
          << "input " << l << " item " << b;
    }
  }

  // uint8 inputs.
  const Request byteRequest = makeRequest(withInputs(2), Users::Uint8, MemoryFormat::HWC, kItems, true);
  std::vector<std::vector<uint8_t>> bytes{as<uint8_t>(byteRequest.values[0]), as<uint8_t>(byteRequest.values[1])};
  std::vector<uint8_t*> bytePointers{bytes[0].data(), bytes[1].data()};
  PoolBuffers byteInputs(*model, true, kItems);
  ASSERT_EQ(model->repositionInputs(0, bytePointers, byteInputs.lists, Seqlens{{1, 1, 1}, {1, 1, 1}}),
            StatusCode::OK);
  std::vector<int8_t> expected(bytesOf(desc.inputs[1]));
  ASSERT_EQ(tensorToBuffer(expected.data(), bytes[1].data() + 2 * itemElements, desc.inputs[1], MemoryFormat::HWC,
                           kUnitSeqlens, DataType::Uint8),
            StatusCode::OK);
  EXPECT_EQ(std::vector<int8_t>(byteInputs.lists[1][2].data, byteInputs.lists[1][2].data + expected.size()),
            expected);

  // Outputs: the pointer form and the list form agree with the conversion of
  // each item alone.
  PoolBuffers outputs(*model, false, kItems);
  for (size_t b = 0; b < kItems; ++b)
    for (uint64_t k = 0; k < outputs.lists[0][b].size; ++k)
      outputs.lists[0][b].data[k] = static_cast<int8_t>((k * 3 + b * 7) % 50 - 25);
  std::vector<float> intoPointer(kItems * itemElements, NAN);
  std::vector<float*> outPointers{intoPointer.data()};
  ASSERT_EQ(model->repositionOutputs(0, outputs.lists, outPointers, {}), StatusCode::OK);
  std::vector<std::vector<float>> intoLists;
  ASSERT_EQ(model->repositionOutputs(0, outputs.lists, intoLists, {}), StatusCode::OK);
  ASSERT_EQ(intoLists.size(), 1u);
  EXPECT_EQ(intoLists[0], intoPointer);
  for (size_t b = 0; b < kItems; ++b) {
    std::vector<float> item(itemElements);
    ASSERT_EQ(bufferToTensor(item.data(), outputs.lists[0][b].data, desc.outputs[0], MemoryFormat::HWC, kUnitSeqlens,
                             DataType::Float32),
              StatusCode::OK);
    EXPECT_EQ(std::vector<float>(intoPointer.begin() + static_cast<ptrdiff_t>(b * itemElements),
                                 intoPointer.begin() + static_cast<ptrdiff_t>((b + 1) * itemElements)),
              item)
        << "item " << b;
  }
}

// The list form of repositionOutputs sizes the caller's lists: as many as
// the model has outputs, each exactly its batch items long.
TEST(Repositioning, OutputListsAreSizedExactly) {
  PooledModel model;
  ASSERT_TRUE(model);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  const size_t itemElements = static_cast<size_t>(desc.outputs[0].info.original_height) *
                              desc.outputs[0].info.original_width * desc.outputs[0].info.original_channel;
  PoolBuffers outputs(*model, false, 2);
  for (const size_t before : {size_t{0}, 5 * itemElements}) {
    std::vector<std::vector<float>> values(3, std::vector<float>(before, 1.0f));
    ASSERT_EQ(model->repositionOutputs(0, outputs.lists, values, {}), StatusCode::OK);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].size(), 2 * itemElements);
  }
}

// A conversion that fails stops the walk: the items before it are
// converted, the failing one and those after it are left as they were.
TEST(Repositioning, AFailingItemStopsTheWalk) {
  PooledModel model;
  ASSERT_TRUE(model);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  PoolBuffers outputs(*model, false, 3);
  outputs.lists[0][1].size -= 1;
  const size_t itemElements = static_cast<size_t>(desc.outputs[0].info.original_height) *
                              desc.outputs[0].info.original_width * desc.outputs[0].info.original_channel;
  std::vector<float> values(3 * itemElements, -1000.0f);
  std::vector<float*> pointers{values.data()};
  EXPECT_EQ(model->repositionOutputs(0, outputs.lists, pointers, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_NE(values[0], -1000.0f) << "item 0 converted";
  EXPECT_EQ(std::vector<float>(values.begin() + static_cast<ptrdiff_t>(itemElements), values.end()),
            std::vector<float>(2 * itemElements, -1000.0f));

  // The same for inputs: item 1's buffer keeps its marker.
  PoolBuffers inputs(*model, true, 2);
  inputs.lists[0][1].data = nullptr;
  std::vector<float> user(2 * itemElements, 3.0f);
  std::vector<float*> in{user.data()};
  EXPECT_EQ(model->repositionInputs(0, in, inputs.lists, {}), StatusCode::Model_ShapeMismatched);
  EXPECT_FALSE(inputs.marked(0, 0)) << "item 0 converted";
  EXPECT_TRUE(inputs.marked(0, 1));
}

// A conversion takes only buffers the model's pool has handed out and not
// taken back, each with memory for what the conversion covers: any other
// record names memory that is someone else's, or freed once the pool goes.
// Each is refused with MemoryPool_BufNotFound, in either direction, and
// nothing is written; a buffer the pool still holds converts.
TEST(Repositioning, OnlyBuffersThePoolHoldsAreTaken) {
  PooledModel model, other;
  ASSERT_TRUE(model && other);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  const size_t itemElements = static_cast<size_t>(desc.inputs[0].info.original_height) *
                              desc.inputs[0].info.original_width * desc.inputs[0].info.original_channel;
  PoolBuffers held(*model, true, 1), given(*model, true, 1), theirs(*other, true, 1);
  Lists back = given.records;
  ASSERT_EQ(model->releaseBuffers(back), StatusCode::OK);
  OwnBuffers own({&desc.inputs[0]}, 1);
  const Buffer record = held.records[0][0];

  struct Case {
    const char* what;
    Buffer buffer;
    Seqlens seqlens;
    std::function<bool()> untouched;
  };
  const std::vector<Case> cases{
      {"the test's own memory", own.lists[0][0], {},
       [&] { return own.storage[0] == std::vector<int8_t>(own.storage[0].size(), 0x5a); }},
      {"given back to the pool", given.records[0][0], {}, [&] { return given.marked(0, 0); }},
      {"another model's", theirs.records[0][0], {}, [&] { return theirs.marked(0, 0); }},
      // Its size would reach 64 bytes past the buffer.
      {"inside a held buffer", Buffer{record.data + 64, record.size}, {}, [&] { return held.marked(0, 0); }},
      // The record claims twice its memory, which two-fold seqlens need.
      {"larger than its memory", Buffer{record.data, 2 * record.size}, {{2, 1, 1}},
       [&] { return held.marked(0, 0); }},
  };
  std::vector<float> user(2 * itemElements, 1.5f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lists lists{{c.buffer}};
    std::vector<float*> in{user.data()};
    zktest::LogCapture logs;
    EXPECT_EQ(model->repositionInputs(0, in, lists, c.seqlens), StatusCode::MemoryPool_BufNotFound);
    EXPECT_TRUE(logs.contains(err, "The buffer of input 0 for batch item 0 is not one the model's pool has handed out."))
        << ::testing::PrintToString(logs.messages(err));
    EXPECT_TRUE(c.untouched());
    std::vector<float> out(2 * itemElements, -7.0f);
    std::vector<float*> outPointers{out.data()};
    EXPECT_EQ(model->repositionOutputs(0, lists, outPointers, c.seqlens), StatusCode::MemoryPool_BufNotFound);
    EXPECT_EQ(out, std::vector<float>(2 * itemElements, -7.0f));
  }
  std::vector<float*> in{user.data()};
  EXPECT_EQ(model->repositionInputs(0, in, held.lists, {}), StatusCode::OK);
  EXPECT_FALSE(held.marked(0, 0));
}

struct RepositionRefusal {
  const char* name;
  ModelSpec spec;
  std::function<StatusCode(ModelImpl&, Lists& buffers)> run;
  StatusCode expected;
  const char* message;  // none: nothing logged at error level
};

std::vector<RepositionRefusal> repositionRefusals() {
  static float floats[4096];
  static uint8_t bytes[4096];
  const auto floatsIn = [](size_t n) { return std::vector<float*>(n, floats); };
  return {
      {"InputsAndListsMiscounted", {},
       [=](ModelImpl& m, Lists& b) {
         b.resize(3);
         return m.repositionInputs(0, floatsIn(2), b, {});
       },
       StatusCode::Model_ShapeMismatched,
       "Size of inputs and input_bufss is mismatched (inputs.size(): 2, input_bufss.size(): 3"},
      {"InputsOfAnotherModel", {},
       [=](ModelImpl& m, Lists& b) {
         b.resize(2);
         return m.repositionInputs(0, floatsIn(2), b, {});
       },
       StatusCode::Model_ShapeMismatched, "2 inputs handed over; the model has 1."},
      {"Uint8NotAccepted", withoutUint8(),
       [](ModelImpl& m, Lists& b) { return m.repositionInputs(0, std::vector<uint8_t*>{bytes}, b, {}); },
       StatusCode::Model_DtypeMismatched, nullptr},
      {"SeqlensOfTwoValues", {},
       [=](ModelImpl& m, Lists& b) { return m.repositionInputs(0, floatsIn(1), b, {{1, 1}}); },
       StatusCode::Model_ShapeMismatched, nullptr},
      {"SeqlensMiscounted", {},
       [=](ModelImpl& m, Lists& b) { return m.repositionInputs(0, floatsIn(1), b, {{1, 1, 1}, {1, 1, 1}}); },
       StatusCode::Model_ShapeMismatched,
       "Size of inputs and seqlens is mismatched (inputs.size(): 1, seqlens.size(): 2"},
      {"InputWithoutData", {},
       [](ModelImpl& m, Lists& b) { return m.repositionInputs(0, std::vector<float*>{nullptr}, b, {}); },
       StatusCode::Model_ShapeMismatched, "Input 0 has no data."},
      {"InputVariantPastTheLast", {},
       [=](ModelImpl& m, Lists& b) { return m.repositionInputs(1, floatsIn(1), b, {}); },
       StatusCode::Model_InvalidVariantIdx,
       "The specified model variant index (1) is out of range. Please use a value between 0 and 0 (inclusive)."},
      {"OutputsAndListsMiscounted", {},
       [](ModelImpl& m, Lists& b) {
         std::vector<float*> outputs(2, floats);
         return m.repositionOutputs(0, b, outputs, {});
       },
       StatusCode::Model_ShapeMismatched,
       "Size of outputs and output_bufss is mismatched (outputs.size(): 2, output_bufss.size(): 1"},
      {"OutputListsMiscounted", {},
       [](ModelImpl& m, Lists& b) {
         b.resize(2);
         std::vector<std::vector<float>> outputs;
         return m.repositionOutputs(0, b, outputs, {});
       },
       StatusCode::Model_ShapeMismatched,
       "Size of outputs and output_bufss is mismatched (outputs.size(): 1, output_bufss.size(): 2"},
      {"OutputSeqlensMiscounted", {},
       [](ModelImpl& m, Lists& b) {
         std::vector<float*> outputs{floats};
         return m.repositionOutputs(0, b, outputs, {{1, 1, 1}, {1, 1, 1}});
       },
       StatusCode::Model_ShapeMismatched,
       "Size of outputs and seqlens is mismatched (outputs.size(): 1, seqlens.size(): 2"},
      // Memory no pool of the model holds: the test's own, on a model not
      // launched, whose pool holds nothing.
      {"InputBufferNoPoolHolds", {},
       [=](ModelImpl& m, Lists& b) { return m.repositionInputs(0, floatsIn(1), b, {}); },
       StatusCode::MemoryPool_BufNotFound,
       "The buffer of input 0 for batch item 0 is not one the model's pool has handed out."},
      {"Uint8InputBufferNoPoolHolds", {},
       [](ModelImpl& m, Lists& b) { return m.repositionInputs(0, std::vector<uint8_t*>{bytes}, b, {}); },
       StatusCode::MemoryPool_BufNotFound,
       "The buffer of input 0 for batch item 0 is not one the model's pool has handed out."},
      {"OutputBufferNoPoolHolds", {},
       [](ModelImpl& m, Lists& b) {
         std::vector<float*> outputs{floats};
         return m.repositionOutputs(0, b, outputs, {});
       },
       StatusCode::MemoryPool_BufNotFound,
       "The buffer of output 0 for batch item 0 is not one the model's pool has handed out."},
      {"OutputListBufferNoPoolHolds", {},
       [](ModelImpl& m, Lists& b) {
         std::vector<std::vector<float>> outputs;
         return m.repositionOutputs(0, b, outputs, {});
       },
       StatusCode::MemoryPool_BufNotFound,
       "The buffer of output 0 for batch item 0 is not one the model's pool has handed out."},
      {"OutputSeqlensOfFourValues", {},
       [](ModelImpl& m, Lists& b) {
         std::vector<float*> outputs{floats};
         return m.repositionOutputs(0, b, outputs, {{1, 1, 1, 1}});
       },
       StatusCode::Model_ShapeMismatched, nullptr},
  };
}

class RepositionRefusals : public ::testing::TestWithParam<RepositionRefusal> {};

// Each refusal has its status and its line (or none) and writes into no
// buffer.
TEST_P(RepositionRefusals, StatusAndLineAndNothingWritten) {
  const RepositionRefusal& r = GetParam();
  zktest::ModelFiles files;
  std::unique_ptr<ModelImpl> model = createInferModel(files, r.spec);
  ASSERT_TRUE(model);
  const NPUOpDesc& desc = Peer::indexTables(*model).operation(0);
  // One buffer for input 0 (and output 0, of the same size), one item.
  OwnBuffers buffers({&desc.inputs[0]}, 1);
  zktest::LogCapture logs;
  EXPECT_EQ(r.run(*model, buffers.lists), r.expected);
  if (r.message != nullptr) {
    EXPECT_TRUE(logs.contains(err, r.message)) << ::testing::PrintToString(logs.messages(err));
  } else {
    EXPECT_EQ(logs.count(err), 0u) << ::testing::PrintToString(logs.messages(err));
  }
  EXPECT_EQ(buffers.storage[0], std::vector<int8_t>(buffers.storage[0].size(), 0x5a));
}

INSTANTIATE_TEST_SUITE_P(Calls, RepositionRefusals, ::testing::ValuesIn(repositionRefusals()),
                         [](const ::testing::TestParamInfo<RepositionRefusal>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace infertest
