// The ceiling of an NPU buffer: a shape, or a row length (max batch data
// size), that makes a step of the buffer hold more than its layout needs for
// the original shape is refused when the bundle is described, by name; the
// largest sizes each layout's padding allows are kept. The shape is one
// sequence step's, whatever the sequence lengths allow: a request takes it
// once per step. And the room of a buffer on the card: its smallest request
// must fit its relocation block, its largest leave the model's sections
// alone where the addresses are fixed; a declared largest beyond its block
// is served as far as the block holds.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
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
  // The room of input 0 of a described bundle, when given.
  uint64_t inputRoom = 0;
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
    } else {
      EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(log.contains(err, c.refusal))
          << (log.messages(err).empty() ? "nothing logged" : log.messages(err).front());
    }
  }
}

TEST(BufferCeiling, BuffersBeyondTheirLayoutAreRefusedByName) {
  expectCases({
      {"one row more than the channel blocks reach",
       [](kpx::Bundle& b) { b.getInputs()[0].shape = {3, 3, 64}; },
       "Inputs[0] shape (3, 3, 64) holds 576 elements a step, more than its layout needs for original shape (2, "
       "3, 64): 384."},
      {"an output's height, as a changed word makes it",
       [](kpx::Bundle& b) { b.getOutputs()[0].shape = {0x10002, 3, 64}; },
       "Outputs[0] shape (65538, 3, 64) holds 12583296 elements a step, more than its layout needs for original "
       "shape (2, 3, 64): 384."},
      {"twice the channels", [](kpx::Bundle& b) { b.getInputs()[0].shape = {2, 3, 128}; },
       "Inputs[0] shape (2, 3, 128) holds 768 elements a step, more than its layout needs for original shape (2, "
       "3, 64): 384."},
      {"rows of one pixel more than the buffer's",
       [](kpx::Bundle& b) { b.getInputs()[0].maxBatchDataSize = 4; },
       "Inputs[0] max batch data size 4 makes a step of 2 x 4 x 64 elements, more than its layout needs for "
       "original shape (2, 3, 64): 384."},
      {"an output's rows of 2^24 pixels",
       [](kpx::Bundle& b) { b.getOutputs()[0].maxBatchDataSize = 0x01000000; },
       "Outputs[0] max batch data size 16777216 makes a step of 2 x 16777216 x 64 elements, more than its layout "
       "needs for original shape (2, 3, 64): 384."},
      {"an output's rows past the longest a request brings it",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getOutputs()[0].maxBatchDataSize = 25;
       },
       "Outputs[0] max batch data size 25 makes a step of 2 x 25 x 64 elements, more than its layout needs for "
       "original shape (2, 3, 64): 384."},
      {"a row beyond the largest request of a sequence length",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         b.getInputs()[0].shape = {17, 3, 64};
       },
       "Inputs[0] shape (17, 3, 64) holds 3264 elements a step, more than its layout needs for original shape (2, "
       "3, 64): 384."},
      // Each request multiplies the shape by its own steps: a shape of the
      // largest request's would be counted twice, 64 times one step's
      // elements at 8 steps.
      {"one step's shape sized for the largest request of its sequence length",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Height);
         b.getInputs()[0].shape = {16, 3, 64};
       },
       "Inputs[0] shape (16, 3, 64) holds 3072 elements a step, more than its layout needs for original shape (2, "
       "3, 64): 384."},
      {"one step's shape sized for the largest request along the width",
       [](kpx::Bundle& b) {
         governInput(b, kpx::Axis::Width);
         b.getInputs()[0].shape = {2, 24, 64};
       },
       "Inputs[0] shape (2, 24, 64) holds 3072 elements a step, more than its layout needs for original shape (2, "
       "3, 64): 1536."},
      {"a small-channel input one row past its pixels",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({2, 5, 1}, {3, 8, 1}, {2, 5, 1});
       },
       "Inputs[0] shape (3, 8, 1) holds 24 elements a step, more than its layout needs for original shape (2, 5, "
       "1): 16."},
      {"a small-channel input's rows past a channel block a pixel",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {2, 321, 1}, {2, 5, 1}); },
       "Inputs[0] shape (2, 321, 1) holds 642 elements a step, more than its layout needs for original shape (2, "
       "5, 1): 640."},
      {"a sequential input one row past its planes",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 10}, {2, 2, 64}, {1, 2, 10});
         b.getInputs()[0].repositionType = kpx::RepositionType::RuntimeSequential;
       },
       "Inputs[0] shape (2, 2, 64) holds 256 elements a step, more than its layout needs for original shape (1, 2, "
       "10): 128."},
      {"an NPU-repositioned output past a channel block an element",
       [](kpx::Bundle& b) {
         b.getOutputs()[0] = makeOutput({1, 1, 4}, {1, 1, 257}, {1, 1, 257});
         b.getOutputs()[0].repositionType = kpx::RepositionType::NPUReposition;
       },
       "Outputs[0] shape (1, 1, 257) holds 257 elements a step, more than its layout needs for original shape (1, "
       "1, 4): 256."},
      {"file runs inside a buffer past a channel block an element",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 8}, {1, 2, 1025}, {1, 2, 8});
         b.getInputs()[0].repositionType = kpx::RepositionType::Efficient;
         b.getInputs()[0].references = {{{0, 8}, {8, 8}, {0, 2040}}};
       },
       "Inputs[0] shape (1, 2, 1025) holds 2050 elements a step, more than its layout needs for original shape (1, "
       "2, 8): 1024."},
  });
}

TEST(BufferCeiling, TheLargestSizesEachLayoutAllowsAreKept) {
  expectCases({
      {"channel blocks exactly", [](kpx::Bundle&) {}, ""},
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
       ""},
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
       ""},
      {"a buffer of one step of its sequence length", [](kpx::Bundle& b) { governInput(b, kpx::Axis::Height); },
       ""},
      {"a small-channel input's rows padded",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {2, 8, 1}, {2, 5, 1}); }, ""},
      {"a small-channel input's rows padded to a channel block a pixel",
       [](kpx::Bundle& b) { b.getInputs()[0] = makeInput({2, 5, 1}, {2, 320, 1}, {2, 5, 1}); }, ""},
      {"a sequential input's planes",
       [](kpx::Bundle& b) {
         b.getInputs()[0] = makeInput({1, 2, 10}, {1, 2, 64}, {1, 2, 10});
         b.getInputs()[0].repositionType = kpx::RepositionType::RuntimeSequential;
       },
       ""},
      {"an NPU-repositioned output of padded rows",
       [](kpx::Bundle& b) {
         b.getOutputs()[0] = makeOutput({2, 4, 16}, {2, 8, 16}, {2, 8, 16});
         b.getOutputs()[0].repositionType = kpx::RepositionType::NPUReposition;
       },
       ""},
      {"an NPU-repositioned output of a channel block an element",
       [](kpx::Bundle& b) {
         b.getOutputs()[0] = makeOutput({1, 1, 4}, {1, 1, 256}, {1, 1, 256});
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

// Sequential-normal buffers take the area their size on the card is
// counted with: the largest request's rows and pixels, channels padded to
// 64, whatever the channel block.
TEST(BufferCeiling, SequentialNormalBuffersMayPadChannelsTo64) {
  const auto padded = [](kpx::IOType type) {
    return [type](kpx::Bundle& b) {
      b.getInputs()[0] = makeInput({2, 1, 10}, {2, 1, 64}, {2, 1, 10});
      b.getInputs()[0].ioType = type;
    };
  };
  expectCases({
      {"sequential normal", padded(kpx::IOType::SequentialNormal), "", 16},
      {"normal", padded(kpx::IOType::Normal),
       "Inputs[0] shape (2, 1, 64) holds 128 elements a step, more than its layout needs for original shape (2, 1, "
       "10): 64.",
       16},
  });
}

// Every layout pads to the channel block, so its width bounds what a buffer
// may hold per user element: a stored one wider than the hardware's PE
// array (64 on tarsa-rb), which only the oldest files can carry, is
// refused by name; as wide, or narrower, is kept.
TEST(BufferCeiling, ChannelBlocksWiderThanTheHardwaresAreRefused) {
  struct Block {
    uint32_t in, out;
    std::string refusal;
  };
  const Block blocks[] = {{64, 64, ""},
                          {2, 32, ""},
                          {128, 0, "Size PE Input 128 is wider than the hardware's, 64."},
                          {0, 32768, "Size PE Output 32768 is wider than the hardware's, 64."}};
  const Platform tarsa{"tarsa-rb"};
  for (const Block& block : blocks) {
    SCOPED_TRACE(testing::Message() << block.in << ", " << block.out);
    kpx::Bundle b = bundle();
    b.setCores({makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single, block.in, block.out)});
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const NPUOpDesc desc(b, tarsa, status);
    if (block.refusal.empty()) {
      EXPECT_EQ(status, StatusCode::OK);
    } else {
      EXPECT_EQ(status, StatusCode::Model_BrokenKPX);
      EXPECT_TRUE(log.contains(err, block.refusal));
    }
  }
}

TEST(BufferCeiling, AStepHoldsWhatEachLayoutReachesWhateverTheSteps) {
  BufferDescriptor desc;
  desc.info.original_height = desc.info.reshaped_height = desc.info.height = 2;
  desc.info.original_width = desc.info.reshaped_width = desc.info.width = 3;
  desc.info.original_channel = desc.info.reshaped_channel = desc.info.channel = 64;
  desc.sizePE = 64;
  desc.repositionType = kpx::RepositionType::Default;
  EXPECT_EQ(largestNpuStepElements(desc, kpx::IOType::Normal, true), 384);
  // Eight steps along the width: each request takes the step eight times at
  // the most, the step itself stays what one step reaches.
  desc.info.max_width = 24;
  EXPECT_EQ(largestNpuStepElements(desc, kpx::IOType::Normal, true), 384);
  // The compiler's own arrangement: a channel block per user element.
  desc.info.max_width = 0;
  desc.repositionType = kpx::RepositionType::NPUReposition;
  EXPECT_EQ(largestNpuStepElements(desc, kpx::IOType::Normal, true), 64 * 384);
}

// At the largest request its file declares, a buffer moves no more than
// 256 bytes (a channel block of 4-byte elements) per user element, and 64
// KiB besides: the fixed rows of a max batch data size and the channels a
// sequence length pads to whole blocks counted. A smaller request moves no
// more than that one, so every request keeps to it: rows of a fixed length
// are moved whole by a request of one step, as the layout has them. A
// model compiler writes such rows as long as the sequence length's
// maximum, or as a batch's positions; beyond the rule, refused by name.
TEST(BufferCeiling, TheLargestRequestMovesAtMostAChannelBlockOfWordsPerUserElement) {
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
      // 256 bytes for each of 2 x 5 x 8 user elements and 64 KiB: 86016.
      {"channels padded to a block for rows of 168 pixels", paddedChannels({2, 168, 1}, kpx::DataType::Float32),
       ""},
      {"channels padded to a block for rows of 169 pixels", paddedChannels({2, 169, 1}, kpx::DataType::Float32),
       "Inputs[0] moves 86528 bytes at its largest request of (1, 1, 8) steps, for 80 user elements: more than 256 "
       "bytes each and 65536 besides."},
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
