// What bounds an NPU buffer: how far its shape pads the user's elements is
// its compiler's choice, so every padding loads and takes its size at the
// largest request its file declares; what the file and the card set is
// refused by name: a buffer that cannot be counted there, a smallest
// request past its relocation block, a largest one into the model's
// sections where the addresses are fixed. A declared largest beyond its
// block is served as far as the block holds. The shape is one sequence
// step's, whatever the sequence lengths allow: a request takes it once per
// step.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "graph/npu_op_desc.h"
#include "graph/npu_op_desc_bounds.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"

namespace npu_op_desc_bounds_test {
namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;

// One input and one output of 2 x 3 x 64 per step, original, reshaped and
// NPU shapes alike, on a core of channel blocks of 64 (the hardware's).
kpx::Bundle bundle(uint32_t peSize = 0) {
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single, peSize, peSize);
  kpx::Bundle b = makeBundle({core});
  b.setInputs({makeInput({2, 3, 64}, {2, 3, 64}, {2, 3, 64}, {makeTarget(core, 0x10000)})});
  b.setOutputs({makeOutput({2, 3, 64}, {2, 3, 64}, {2, 3, 64}, {makeTarget(core, 0x20000)})});
  return b;
}

// A sequence length of at most maxSeqLen steps along the axis of input 0.
void governInput(kpx::Bundle& b, kpx::Axis axis, uint32_t maxSeqLen = 8) {
  kpx::SequenceLength s;
  s.type = kpx::SequenceLengthType::Default;
  s.maxSeqLen = maxSeqLen;
  s.inputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength, axis)};
  b.getInputs()[0].seqLenIndex = {-1, -1, -1};
  b.getInputs()[0].seqLenIndex[static_cast<size_t>(axis)] = 0;
  b.setSequenceLengths({s});
}

struct Case {
  const char* what;
  std::function<void(kpx::Bundle&)> change;
  // The error naming the field, or empty when the bundle is described.
  std::string refusal;
  uint32_t peSize = 0;
  // The warning of a described bundle, if it is due one.
  std::string warning = "";
  // The rooms of input 0 and output 0 of a described bundle, when given.
  uint64_t inputRoom = 0;
  uint64_t outputRoom = 0;
};

void expectCases(const std::vector<Case>& cases) {
  const Platform tarsa{"tarsa-rb"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpx::Bundle b = bundle(c.peSize);
    c.change(b);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(b, tarsa, status);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, StatusCode::OK);
      EXPECT_EQ(log.count(err), 0u) << (log.messages(err).empty() ? "" : log.messages(err).front());
      EXPECT_EQ(log.messages(spdlog::level::warn), c.warning.empty() ? std::vector<std::string>{}
                                                                      : std::vector<std::string>{c.warning});
      if (c.inputRoom != 0 && status == StatusCode::OK) {
        EXPECT_EQ(desc.inputRooms.at(0), c.inputRoom);
      }
      if (c.outputRoom != 0 && status == StatusCode::OK) {
        EXPECT_EQ(desc.outputRooms.at(0), c.outputRoom);
      }
    } else {
      EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(log.contains(err, c.refusal))
          << (log.messages(err).empty() ? "nothing logged" : log.messages(err).front());
    }
  }
}

// Rows of a fixed length over a width sequence length of up to maxSeqLen
// steps: input 0 of `inputRows` (0: none), the output of `outputRows`, both
// one pixel of 64 values a step, and with `secondRows` a second input under
// the same sequence length.
std::function<void(kpx::Bundle&)> rowsOver(uint32_t maxSeqLen, uint32_t inputRows, uint32_t outputRows,
                                           std::optional<uint32_t> secondRows = std::nullopt) {
  return [=](kpx::Bundle& b) {
    const kpx::Input one = makeInput({1, 1, 64}, {1, 1, 64}, {1, 1, 64}, b.getInputs()[0].targets);
    std::vector<kpx::Input> inputs{one};
    if (secondRows) inputs.push_back(one);
    b.setInputs(inputs);
    b.getOutputs()[0] = makeOutput({1, 1, 64}, {1, 1, 64}, {1, 1, 64}, b.getOutputs()[0].targets);
    governInput(b, kpx::Axis::Width, maxSeqLen);
    kpx::SequenceLength& s = b.getSequenceLengths()[0];
    b.getInputs()[0].maxBatchDataSize = inputRows;
    if (secondRows) {
      b.getInputs()[1].seqLenIndex = {-1, 0, -1};
      b.getInputs()[1].maxBatchDataSize = *secondRows;
      s.inputAxes[1] = s.inputAxes[0];
    }
    b.getOutputs()[0].seqLenIndex = {-1, 0, -1};
    b.getOutputs()[0].maxBatchDataSize = outputRows;
    s.outputAxes[0] = s.inputAxes[0];
  };
}

// Input and output of the same shapes: original, NPU and reshaped.
std::function<void(kpx::Bundle&)> bothAre(kpx::Shape3 original, kpx::Shape3 shape, kpx::Shape3 reshaped) {
  return [=](kpx::Bundle& b) {
    b.getInputs()[0] = makeInput(original, shape, reshaped, b.getInputs()[0].targets);
    b.getOutputs()[0] = makeOutput(original, shape, reshaped, b.getOutputs()[0].targets);
  };
}

// Shapes, and row lengths, far past what the layout needs for the user's
// elements: the compiler's choice, which no Part bounds from above. Each
// loads, and its room is the buffer at its largest request; a buffer placed
// nowhere is moved nowhere but is still taken in host memory by a request,
// so its room is that largest request too.
TEST(BufferBounds, PaddingPastWhatTheLayoutNeedsLoadsAtItsDeclaredSize) {
  expectCases({
      {"one row more than the channel blocks reach", [](kpx::Bundle& b) { b.getInputs()[0].shape = {3, 3, 64}; }, "",
       0, "", 576},
      {"an output's height, as a changed word makes it",
       [](kpx::Bundle& b) { b.getOutputs()[0].shape = {0x10002, 3, 64}; }, "", 0, "", 0, 12583296},
      {"twice the channels", [](kpx::Bundle& b) { b.getInputs()[0].shape = {2, 3, 128}; }, "", 0, "", 768},
      {"rows of one pixel more than the buffer's", [](kpx::Bundle& b) { b.getInputs()[0].maxBatchDataSize = 4; }, "",
       0, "", 512},
      {"an output's rows of 2^24 pixels", [](kpx::Bundle& b) { b.getOutputs()[0].maxBatchDataSize = 0x01000000; }, "",
       0, "", 0, uint64_t{2} << 30},
      {"an output's rows past the longest a request brings it",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getOutputs()[0].maxBatchDataSize = 25;
       },
       "", 0, "", 0, 3200},
      // Each request multiplies the shape by its own steps.
      {"a row beyond the largest request of a sequence length",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         b.getInputs()[0].shape = {17, 3, 64};
       },
       "", 0, "", 8 * 17 * 3 * 64},
      {"one step's shape sized for the largest request along the width",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getInputs()[0].shape = {2, 24, 64};
       },
       "", 0, "", 8 * 2 * 24 * 64},
      {"a small-channel input one row past its pixels, placed nowhere",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {3, 8, 1}, {2, 5, 1}); }, "", 0, "", 24},
      {"a small-channel input's rows past a channel block a pixel, placed nowhere",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {2, 321, 1}, {2, 5, 1}); }, "", 0, "", 642},
      {"a sequential input one row past its planes",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 10}, {2, 2, 64}, {1, 2, 10}, b.getInputs()[0].targets);
         b.getInputs()[0].repositionType = kpx::RepositionType::RuntimeSequential;
       },
       "", 0, "", 256},
      {"a normal input padded to 64 channels on a channel block of 16",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 1, 10}, {2, 1, 64}, {2, 1, 10}, b.getInputs()[0].targets); },
       "", 16, "", 128},
      {"an NPU-repositioned output past a channel block an element",
       [](kpx::Bundle& b) {
         b.getOutputs()[0] = makeOutput({1, 1, 4}, {1, 1, 257}, {1, 1, 257}, b.getOutputs()[0].targets);
         b.getOutputs()[0].repositionType = kpx::RepositionType::NPUReposition;
       },
       "", 0, "", 0, 257},
      {"file runs inside a buffer past a channel block an element",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 8}, {1, 2, 1025}, {1, 2, 8}, b.getInputs()[0].targets);
         b.getInputs()[0].repositionType = kpx::RepositionType::Efficient;
         b.getInputs()[0].references = {{{0, 8}, {8, 8}, {0, 2040}}};
       },
       "", 0, "", 2050},
      // Heights and planes padded past the user's last row, as compilers
      // write them, inputs and outputs alike.
      {"(5, 5, 64) on (8, 5, 64)", bothAre({5, 5, 64}, {8, 5, 64}, {5, 5, 64}), "", 0, "", 2560, 2560},
      {"(1, 7, 64) on (2, 7, 64)", bothAre({1, 7, 64}, {2, 7, 64}, {1, 7, 64}), "", 0, "", 896, 896},
      {"(5, 5, 10) on (8, 5, 64)", bothAre({5, 5, 10}, {8, 5, 64}, {5, 5, 10}), "", 0, "", 2560, 2560},
      {"(7, 3, 32) on (8, 3, 64)", bothAre({7, 3, 32}, {8, 3, 64}, {7, 3, 32}), "", 0, "", 1536, 1536},
      {"a small-channel input (224, 224, 3) on (232, 232, 3)",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({224, 224, 3}, {232, 232, 3}, {224, 224, 3}, b.getInputs()[0].targets);
       },
       "", 0, "", 232 * 232 * 3},
      // One user channel whose reshaped rows are wider than the original's:
      // each pixel its own slot of a row of the reshaped width.
      {"(4, 5, 1) reshaped (4, 8, 1) on (4, 8, 64)", bothAre({4, 5, 1}, {4, 8, 64}, {4, 8, 1}), "", 0, "", 2048,
       2048},
      {"(1, 5, 1) reshaped (1, 8, 1) on (1, 8, 64)", bothAre({1, 5, 1}, {1, 8, 64}, {1, 8, 1}), "", 0, "", 512, 512},
      {"(8, 60, 1) reshaped (8, 64, 1) on (8, 64, 64)", bothAre({8, 60, 1}, {8, 64, 64}, {8, 64, 1}), "", 0, "",
       32768, 32768},
      // An output's rows take whatever length the compiler gives them, be
      // they longer than its input's, or than the sequence's maximum.
      {"input and output rows of 2048 for 512 steps", rowsOver(512, 2048, 2048), "", 0, "", 2048 * 64, 2048 * 64},
      {"output rows of 2048 over input rows of 512", rowsOver(512, 512, 2048), "", 0, "", 512 * 64, 2048 * 64},
      {"output rows of 2048 over an input of none", rowsOver(512, 0, 2048), "", 0, "", 512 * 64, 2048 * 64},
      {"output rows of 600 over input rows of 300", rowsOver(300, 300, 600), "", 0, "", 300 * 64, 600 * 64},
      {"output rows of 257 for one step", rowsOver(1, 0, 257), "", 0, "", 64, 257 * 64},
      // Two inputs under one sequence length, each its own rows.
      {"input rows of 2048 beside rows of 512", rowsOver(512, 2048, 2048, 512), "", 0, "", 2048 * 64, 2048 * 64},
      {"input rows of 2048 beside an input of none", rowsOver(512, 2048, 2048, 0), "", 0, "", 2048 * 64, 2048 * 64},
  });
}

TEST(BufferBounds, EachLayoutsOwnSizesAreKept) {
  expectCases({
      {"channel blocks exactly", [](kpx::Bundle&) {}, "", 0, "", 384, 384},
      {"channels padded to a whole block",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({4, 4, 16}, {4, 4, 64}, {4, 4, 16}); }, ""},
      {"channels folded into the width, each pixel slot padded",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 3, 64}, {2, 12, 64}, {2, 12, 16}); }, ""},
      {"rows as long as the buffer's", [](kpx::Bundle& b) { b.getInputs()[0].maxBatchDataSize = 3; }, ""},
      {"rows as long as a sequence length's longest",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getInputs()[0].maxBatchDataSize = 24;
       },
       "", 0, "", 2 * 24 * 64},
      // A batched request may bring as many positions as the row is long,
      // each item no longer than the sequence length's maximum: the launch
      // claims the rows at that request, 2 x 25 x 64 bytes.
      {"rows as long as a batch's positions",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getInputs()[0].maxBatchDataSize = 25;
       },
       "", 0, "", 3200},
      {"a batch length in words: the row length is not used",
       [](kpx::Bundle& b) {
         b.getInputs()[0].maxBatchDataSize = 0x01000000;
         b.setRmemIds({{kpx::RmemType::BatchSeqLen, 0, 1.0f, 0.0f}});
       },
       "", 0, "", 384},
      {"a buffer of one step of its sequence length", [](kpx::Bundle& b) { governInput(b, kpx::Axis::Height); }, "", 0,
       "", 8 * 384},
      {"a small-channel input's rows padded",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {2, 8, 1}, {2, 5, 1}); }, ""},
      {"a sequential input's planes",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 10}, {1, 2, 64}, {1, 2, 10});
         b.getInputs()[0].repositionType = kpx::RepositionType::RuntimeSequential;
       },
       ""},
      {"a sequential-normal input's area padded to 64 channels",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({2, 1, 10}, {2, 1, 64}, {2, 1, 10});
         b.getInputs()[0].ioType = kpx::IOType::SequentialNormal;
       },
       "", 16},
      {"an NPU-repositioned output of padded rows",
       [](kpx::Bundle& b) {
         b.getOutputs()[0] = makeOutput({2, 4, 16}, {2, 8, 16}, {2, 8, 16});
         b.getOutputs()[0].repositionType = kpx::RepositionType::NPUReposition;
       },
       ""},
      {"a buffer that stays on the card",
       [](kpx::Bundle& b) {
         b.getInputs()[0].shape = {0x10000, 3, 64};
         b.getInputs()[0].ioType = kpx::IOType::InNPU;
       },
       ""},
  });
}

// The file's own bound beside the card's: a buffer whose largest request
// cannot be counted (2^30 steps along both its height and its width, 2^66
// bytes) is refused by name. One step larger than device memory grants a
// buffer is the card's, refused where the descriptor is made.
TEST(BufferBounds, ABufferThatCannotBeCountedAtItsLargestRequestIsRefused) {
  expectCases({
      {"2^30 steps along two axes",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 1, 64}, {1, 1, 64}, {1, 1, 64}, b.getInputs()[0].targets);
         governInput(b, kpx::Axis::Height, 0x40000000);
         b.getInputs()[0].seqLenIndex = {0, 0, -1};
         b.getSequenceLengths()[0].inputAxes[0].push_back(
             makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Width));
       },
       "Inputs[0] grows past what can be counted at its largest request of (1073741824, 1073741824, 1) steps."},
  });
}

// The channel block a file stores is the one its layout pads to, whatever
// the hardware's PE array: 2 and above are kept as stored (a layout that it
// makes reach past the buffer loads with a warning and converts nothing),
// 0 and 1 take the hardware's (64 on tarsa-rb).
TEST(BufferBounds, StoredChannelBlocksAreKeptAsStored) {
  struct Block {
    uint32_t in, out;
    int32_t inputBlock, outputBlock;
  };
  const Block blocks[] = {{64, 64, 64, 64}, {2, 32, 2, 32}, {128, 0, 128, 64}, {1, 32768, 64, 32768}};
  const Platform tarsa{"tarsa-rb"};
  for (const Block& block : blocks) {
    SCOPED_TRACE(testing::Message() << block.in << ", " << block.out);
    kpx::Bundle b = bundle();
    b.setCores({makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single, block.in, block.out)});
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(b, tarsa, status);
    ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.messages(err));
    EXPECT_EQ(desc.inputs.at(0).sizePE, block.inputBlock);
    EXPECT_EQ(desc.outputs.at(0).sizePE, block.outputBlock);
  }
}

// The largest request a batched request may make of each buffer: an input
// carries the batch's length within its own size (its max batch data
// size), whatever the other inputs of its sequence length hold; an output
// takes a length every governed input carries, so no more than the least
// of theirs, and at least what the sequence length's maximum gives it.
TEST(LargestRequest, EachInputByItsOwnSizeAndEachOutputByTheLeastItsInputsCarry) {
  struct Row {
    std::optional<uint32_t> second;
    int64_t first, secondSteps, output;
  };
  const Row rows[] = {{2048, 2048, 2048, 2048}, {512, 2048, 512, 512}, {0, 2048, 512, 512}, {std::nullopt, 2048, 0, 2048}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.second ? static_cast<int64_t>(*row.second) : -1);
    kpx::Bundle b = bundle();
    rowsOver(512, 2048, 2048, row.second)(b);
    const auto width = [&b](bool input, size_t index) {
      BufferInfo info;
      info.original_height = info.original_width = 1;
      info.original_channel = 64;
      info.max_width = 512;
      return largestRequestSteps(b, input, index, info)[1];
    };
    EXPECT_EQ(width(true, 0), row.first);
    if (row.second) {
      EXPECT_EQ(width(true, 1), row.secondSteps);
    }
    EXPECT_EQ(width(false, 0), row.output);
  }
  // A Batch sequence length that governs no input counts the items.
  kpx::Bundle b = bundle();
  kpx::SequenceLength items;
  items.type = kpx::SequenceLengthType::Batch;
  items.maxSeqLen = 6;
  items.outputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::Batch, kpx::Axis::Height)};
  b.setSequenceLengths({items});
  BufferInfo info;
  info.original_height = 2;
  EXPECT_EQ(largestRequestSteps(b, false, 0, info), (std::array<int64_t, 3>{6, 1, 1}));
}

// Rows of a fixed length (max batch data size) and channels a sequence
// length pads to whole blocks are what the largest request moves: a
// request of one step moves the rows whole, as the layout has them, and
// the launch claims them at that request, whatever the user's elements.
TEST(BufferBounds, RowsAndPaddedChannelsAreClaimedAtTheLargestRequest) {
  // A channel sequence length of up to 8 steps over an input of one
  // channel: its buffer pads every pixel's channels to a block of 64.
  const auto paddedChannels = [](kpx::Shape3 shape, kpx::DataType type) {
    return [shape, type](kpx::Bundle& b) {
      b.getInputs()[0] = makeInput({2, 5, 1}, shape, {2, 5, 1}, b.getInputs()[0].targets);
      b.getInputs()[0].npuDataType = type;
      governInput(b, kpx::Axis::Channel);
    };
  };
  // Rows of a fixed length along a width of up to `steps` steps of one
  // pixel of `channels` user channels, on 64 NPU channels.
  const auto fixedRows = [](uint32_t rowLength, kpx::DataType type, uint32_t steps = 0, uint32_t channels = 64,
                            kpx::IOType io = kpx::IOType::Normal) {
    return [=](kpx::Bundle& b) {
      b.getInputs()[0] = makeInput({1, 1, channels}, {1, 1, 64}, {1, 1, channels}, b.getInputs()[0].targets);
      b.getInputs()[0].npuDataType = type;
      b.getInputs()[0].ioType = io;
      governInput(b, kpx::Axis::Width, steps == 0 ? rowLength : steps);
      b.getInputs()[0].maxBatchDataSize = rowLength;
    };
  };
  expectCases({
      {"int8 rows of 257", fixedRows(257, kpx::DataType::Int8), "", 0, "", 257 * 64},
      {"int8 rows of 512", fixedRows(512, kpx::DataType::Int8), ""},
      {"int8 rows of 2048", fixedRows(2048, kpx::DataType::Int8), ""},
      {"int8 rows of 4096", fixedRows(4096, kpx::DataType::Int8), "", 0, "", 4096 * 64},
      {"float16 rows of 129", fixedRows(129, kpx::DataType::Float16), ""},
      {"float16 rows of 1024", fixedRows(1024, kpx::DataType::Float16), ""},
      {"float32 rows of 65", fixedRows(65, kpx::DataType::Float32), ""},
      {"float32 rows of 512", fixedRows(512, kpx::DataType::Float32), "", 0, "", 512 * 64 * 4},
      {"rows of 41 pixels of 10 channels on 64", fixedRows(41, kpx::DataType::Int8, 41, 10), ""},
      {"a sequential-normal input's rows of 2048",
       fixedRows(2048, kpx::DataType::Int8, 2048, 64, kpx::IOType::SequentialNormal), ""},
      // Items of up to 512 positions, 2048 in all.
      {"rows of 2048 for a maximum of 512", fixedRows(2048, kpx::DataType::Int8, 512), "", 0, "", 2048 * 64},
      {"channels padded to a block, 4 bytes each", paddedChannels({2, 5, 1}, kpx::DataType::Float32), ""},
      {"channels padded to a block for rows of three pixels more",
       paddedChannels({2, 8, 1}, kpx::DataType::Float32), "", 0, "", 2 * 8 * 64 * 4},
      // Far more than the 80 user elements: the file's choice.
      {"channels padded to a block for rows of 169 pixels", paddedChannels({2, 169, 1}, kpx::DataType::Float32), "",
       0, "", 2 * 169 * 64 * 4},
  });
}

// A relocatable bundle: input and output each in a block of their own.
void relocate(kpx::Bundle& b, uint64_t inputBlock) {
  b.setRelocationInfo({makeRelocation({{0x10000, inputBlock, 1}, {0x20000, 0x1000, 2}})});
}

// The section of device memory the bundle's program takes, 4 KiB at address.
void placeProgram(kpx::Bundle& b, uint64_t address) {
  b.setSectionBinaries(
      {makeSection(kpx::SectionIdentifier::DDR_IMEM, 0x1000, {makeTarget(b.getCores().front(), address)})});
}

// The card memory a request may use: a relocatable bundle's buffer, at its
// smallest request (one step of 384 bytes), must fit the rest of its block,
// and its largest (8 steps) is served as far as the block holds, with a
// warning naming the largest request that fits; a fixed-address one, at
// its largest request, must leave the bundle's sections alone. Each bound
// is kept exactly and refused one byte past, by name.
TEST(BufferRoom, TheSmallestRequestFitsItsBlockAndTheLargestLeavesTheSectionsAlone) {
  expectCases({
      {"a block the largest request fills",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         relocate(b, 3072);
       },
       "", 0, "", 3072},
      {"a block one byte short of the largest request",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         relocate(b, 3071);
       },
       "", 0,
       "Inputs[0] takes 3072 bytes at its largest request of (8, 1, 1) steps, more than the 3071 bytes left of its "
       "relocation block: requests up to (7, 1, 1) steps are served, larger ones refused.",
       3071},
      {"a block that holds one step only",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         relocate(b, 384);
       },
       "", 0,
       "Inputs[0] takes 3072 bytes at its largest request of (1, 8, 1) steps, more than the 384 bytes left of its "
       "relocation block: requests up to (1, 1, 1) steps are served, larger ones refused.",
       384},
      {"a block one byte short of one step",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         relocate(b, 383);
       },
       "Inputs[0] target 0 at 0x10000 takes 384 bytes at its smallest request, past the end of its relocation block "
       "at 0x1017f."},
      // No request moves more than the buffer at its largest.
      {"a block larger than the largest request",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         relocate(b, 0x8000);
       },
       "", 0, "", 3072},
      {"the program right behind the largest request",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         placeProgram(b, 0x10000 + 3072);
       },
       "", 0, "", 3072},
      {"the program one byte into the largest request",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         placeProgram(b, 0x10000 + 3071);
       },
       "Inputs[0] target 0 at 0x10000 takes 3072 bytes at its largest request of (8, 1, 1) steps, into the section "
       "at 0x10bff of 4096 bytes."},
      {"the program ending one byte into an output",
       [](kpx::Bundle& b) { placeProgram(b, 0x20000 - 0x1000 + 1); },
       "Outputs[0] target 0 at 0x20000 takes 384 bytes at its largest request of (1, 1, 1) steps, into the section "
       "at 0x1f001 of 4096 bytes."},
      {"the program right in front of an output", [](kpx::Bundle& b) { placeProgram(b, 0x20000 - 0x1000); }, ""},
  });
}

// A recurrent request writes each time step's slice of a Normal input, and
// reads each slice of a TotalHidden output, at the buffer's one address,
// one part after another: the card holds one step of them (64 bytes here,
// of up to 128 steps), which the launch claims and which a relocation
// block of 4 KiB holds. Every other buffer, and every buffer of another
// scenario, moves whole: its room is its largest request.
TEST(BufferRoom, ARecurrentBundleHoldsOneStepOfWhatItMovesBySlice) {
  using S = kpx::InferenceScenario;
  struct Row {
    S scenario;
    kpx::IOType input, output;
    bool relocatable;
    uint64_t inputRoom, outputRoom;
    std::string warning;
  };
  const std::string inputWarning =
      "Inputs[0] takes 8192 bytes at its largest request of (128, 1, 1) steps, more than the 4096 bytes left of its "
      "relocation block: requests up to (64, 1, 1) steps are served, larger ones refused.";
  const Row rows[] = {
      {S::RNN, kpx::IOType::Normal, kpx::IOType::TotalHidden, false, 64, 64, ""},
      {S::RNN, kpx::IOType::Normal, kpx::IOType::TotalHidden, true, 64, 64, ""},
      {S::LSTM, kpx::IOType::Normal, kpx::IOType::TotalHidden, true, 64, 64, ""},
      {S::BackwardRNN, kpx::IOType::Normal, kpx::IOType::TotalHidden, false, 64, 64, ""},
      {S::BackwardLSTM, kpx::IOType::Normal, kpx::IOType::TotalHidden, true, 64, 64, ""},
      // A state moves whole, in the first part and back after each.
      {S::LSTM, kpx::IOType::Hidden, kpx::IOType::Hidden, false, 8192, 8192, ""},
      {S::Normal, kpx::IOType::Normal, kpx::IOType::Normal, false, 8192, 8192, ""},
      {S::Normal, kpx::IOType::Normal, kpx::IOType::Normal, true, 4096, 4096, inputWarning},
  };
  const Platform tarsa{"tarsa-rb"};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(row.scenario) << ", " << static_cast<int>(row.input)
                                    << (row.relocatable ? ", relocatable" : ", fixed"));
    kpx::Bundle b = bundle();
    b.setInferenceScenario(row.scenario);
    b.getInputs()[0] = makeInput({1, 1, 64}, {1, 1, 64}, {1, 1, 64}, b.getInputs()[0].targets);
    b.getInputs()[0].ioType = row.input;
    b.getOutputs()[0] = makeOutput({1, 1, 64}, {1, 1, 64}, {1, 1, 64}, b.getOutputs()[0].targets);
    b.getOutputs()[0].ioType = row.output;
    governInput(b, kpx::Axis::Height, 128);
    b.getOutputs()[0].seqLenIndex = {0, -1, -1};
    b.getSequenceLengths()[0].outputAxes[0] = {makeAxis(kpx::SequenceLengthAxisType::SequenceLength,
                                                        kpx::Axis::Height)};
    if (row.relocatable) b.setRelocationInfo({makeRelocation({{0x10000, 0x1000, 1}, {0x20000, 0x1000, 2}})});
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(b, tarsa, status);
    ASSERT_EQ(status, StatusCode::OK) << ::testing::PrintToString(log.messages(err));
    EXPECT_EQ(desc.inputRooms, std::vector<uint64_t>{row.inputRoom});
    EXPECT_EQ(desc.outputRooms, std::vector<uint64_t>{row.outputRoom});
    const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << ::testing::PrintToString(warnings);
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings.front(), row.warning);
    }
  }
}

}  // namespace
}  // namespace npu_op_desc_bounds_test
