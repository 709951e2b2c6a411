// Rows of a fixed length (max batch data size) and channels padded to a
// block: a request of any number of tokens moves the whole row, as the
// layout has it, so such files are held to their cost at the largest
// request they declare. Every row length a compiler writes for a sequence
// length of the same maximum (or a batch's positions beyond it) loads,
// launches and gives the card program's values at 1, 3 and the most
// tokens; a relocatable file that declares more than its blocks hold is
// served as far as they do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "card_program.h"
#include "kept_files_fixture.h"

namespace keptfiles {
namespace {

// The program of every file here: the request's n tokens (n read from the
// length word), each `tokenBytes` long in the NPU buffer, written to the
// output in reverse order, so that each token's place shows.
CardProgram reverseTokens(uint64_t tokenBytes) {
  return [tokenBytes](emu::ProgramContext& context, const kpx::Bundle& bundle) {
    uint32_t n = 0;
    if (!readRmemWord(context, kLengthWord, n)) return false;
    const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
    const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
    std::vector<uint8_t> in(n * tokenBytes), out(in.size());
    for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
      if (!placedOn(inputs[t], context.core())) continue;
      if (!context.read(inputs[t].address, in.data(), in.size())) return false;
      for (uint64_t w = 0; w < n; ++w)
        std::copy_n(in.begin() + static_cast<ptrdiff_t>((n - 1 - w) * tokenBytes), tokenBytes,
                    out.begin() + static_cast<ptrdiff_t>(w * tokenBytes));
      if (!context.write(outputs[t].address, out.data(), out.size())) return false;
    }
    return true;
  };
}

// User values of n tokens of `chunk` elements each, none of which
// saturates on the way (-20 to 20, doubled by the input's scale).
std::vector<float> tokens(size_t n, size_t chunk) {
  std::vector<float> values(n * chunk);
  for (size_t e = 0; e < values.size(); ++e) values[e] = static_cast<float>(static_cast<int>((e * 7 + e / chunk) % 41) - 20);
  return values;
}

// What the reversal gives the user: token w is input token n - 1 - w; an
// int8 buffer's values are the input scale's 2 and the output scale's 0.25
// times the user's, a floating-point buffer's the user's own.
std::vector<float> reversed(const std::vector<float>& in, size_t n, size_t chunk, kpx::DataType type) {
  const float factor = type == kpx::DataType::Int8 ? 0.5f : 1.0f;
  std::vector<float> out(in.size());
  for (size_t e = 0; e < in.size(); ++e) out[e] = in[(n - 1 - e / chunk) * chunk + e % chunk] * factor;
  return out;
}

// The bundle's input and output replaced by ones of the original and NPU
// shapes and the NPU data type, rows of `row` pixels (0: none).
void reshape(kpx::Bundle& bundle, kpx::Shape3 original, kpx::Shape3 shape, kpx::DataType type, uint32_t row) {
  kpx::Input input = zktest::makeInput(original, shape, original, bundle.getInputs()[0].targets);
  input.scales = {kInputScale};
  input.npuDataType = type;
  input.maxBatchDataSize = row;
  bundle.setInputs({input});
  kpx::Output output = zktest::makeOutput(original, shape, original, bundle.getOutputs()[0].targets);
  output.scales = {kOutputScale};
  output.npuDataType = type;
  output.maxBatchDataSize = row;
  bundle.setOutputs({output});
}

uint64_t pages(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

struct Rows {
  const char* what;
  kpx::DataType type;
  uint32_t row;
  // The sequence length's maximum, the most tokens a request brings.
  uint32_t most;
  uint32_t channels = 64;
  kpx::IOType io = kpx::IOType::Normal;
  bool relocatable = false;
};

TEST(FixedRows, EveryRowLengthACompilerWritesRunsRightAtOneThreeAndTheMostTokens) {
  const Rows cases[] = {
      {"int8 rows of 257", kpx::DataType::Int8, 257, 257},
      {"int8 rows of 512", kpx::DataType::Int8, 512, 512},
      {"int8 rows of 2048", kpx::DataType::Int8, 2048, 2048},
      {"int8 rows of 4096", kpx::DataType::Int8, 4096, 4096},
      {"int8 rows of 4096, relocatable", kpx::DataType::Int8, 4096, 4096, 64, kpx::IOType::Normal, true},
      {"float16 rows of 129", kpx::DataType::Float16, 129, 129},
      {"float16 rows of 1024", kpx::DataType::Float16, 1024, 1024},
      {"float32 rows of 65", kpx::DataType::Float32, 65, 65},
      {"float32 rows of 512", kpx::DataType::Float32, 512, 512},
      {"float32 rows of 512, relocatable", kpx::DataType::Float32, 512, 512, 64, kpx::IOType::Normal, true},
      {"rows of 41 pixels of 10 channels on 64", kpx::DataType::Int8, 41, 41, 10},
      {"a sequential-normal input's rows of 2048", kpx::DataType::Int8, 2048, 2048, 64, kpx::IOType::SequentialNormal},
      {"rows of 2048 for a sequence length of 512", kpx::DataType::Int8, 2048, 512},
  };
  for (const Rows& c : cases) {
    SCOPED_TRACE(c.what);
    ModelSpec spec;
    spec.relocatable = c.relocatable;
    kpx::Bundle bundle = inferBundle(spec);
    reshape(bundle, {1, 1, c.channels}, {1, 1, 64}, c.type, c.row);
    if (c.io == kpx::IOType::SequentialNormal) {
      std::vector<kpx::Input> inputs = bundle.getInputs();
      inputs[0].ioType = c.io;
      inputs[0].repositionType = kpx::RepositionType::RuntimeSequential;
      bundle.setInputs(inputs);
    }
    governLength(bundle, kpx::Axis::Width, c.most);
    const uint64_t tokenBytes = 64 * static_cast<uint64_t>(npuElementBytes(c.type));
    if (c.relocatable) {
      const uint64_t block = pages(c.row * tokenBytes);
      relocateInBlocks(bundle, {{zktest::kInputBase, block, 1}, {zktest::kOutputBase, block, 2}});
    }
    KeptModel kept(zktest::kTarsaRB, bundle, reverseTokens(tokenBytes));
    ASSERT_TRUE(kept.ready());
    EXPECT_TRUE(kept.roomWarnings().empty()) << ::testing::PrintToString(kept.roomWarnings());
    for (const uint32_t n : {1u, 3u, c.most}) {
      SCOPED_TRACE(testing::Message() << n << " tokens");
      const std::vector<float> in = tokens(n, c.channels);
      const Reply<float> result = request<float, float>(kept.model(), {{1, n, c.channels}}, {in});
      ASSERT_EQ(result.status, StatusCode::OK);
      ASSERT_EQ(result.shapes, (std::vector<std::vector<int64_t>>{{1, 1, n, c.channels}}));
      EXPECT_EQ(result.values[0], reversed(in, n, c.channels, c.type));
    }
  }
}

// Where the card finds user element e (HWC order over a request of n
// channel steps) of an input or output of original (2, 5, 1), in elements
// from the start of its buffer.
using Placement = int64_t (*)(int64_t e, int64_t n);

// The sequential layout of rows as long as the request's (5 pixels) and
// blocks of 64 channels: pixel p's channels start at element 64 p.
int64_t sequential(int64_t e, int64_t n) { return e / n * 64 + e % n; }
// The run layout repeats one step's map for every step, the user's elements
// taken 10 at a time, in consecutive NPU blocks. An input of one channel on
// NPU (2, 8, 1) is plain HWC, 8 pixels a row: blocks of 16.
int64_t inputRows(int64_t e, int64_t) { return e / 10 * 16 + e % 10 / 5 * 8 + e % 5; }
// An output takes the channel-blocked map whatever its channel count: each
// of its 10 pixels a slot of 64 channels, blocks of (2, 5, 64).
int64_t outputSlots(int64_t e, int64_t) { return e / 10 * 640 + e % 10 * 64; }

// The n channels (n read from the length word) of each of 10 pixels,
// elements of `elementBytes`, written to the output in reverse order: the
// output's channel c of pixel p is the input's channel n - 1 - c.
CardProgram reverseChannels(Placement in, Placement out, uint64_t elementBytes) {
  return [=](emu::ProgramContext& context, const kpx::Bundle& bundle) {
    uint32_t n = 0;
    if (!readRmemWord(context, kLengthWord, n) || n == 0) return false;
    const int64_t total = 10 * int64_t{n};
    const auto bytes = [&](Placement place) {
      int64_t end = 0;
      for (int64_t e = 0; e < total; ++e) end = std::max(end, place(e, n) + 1);
      return static_cast<size_t>(end) * elementBytes;
    };
    const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
    const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
    std::vector<uint8_t> from(bytes(in)), to(bytes(out));
    for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
      if (!placedOn(inputs[t], context.core())) continue;
      if (!context.read(inputs[t].address, from.data(), from.size())) return false;
      for (int64_t e = 0; e < total; ++e) {
        const int64_t mirrored = e / n * n + n - 1 - e % n;
        std::copy_n(from.begin() + static_cast<ptrdiff_t>(in(mirrored, n) * elementBytes), elementBytes,
                    to.begin() + static_cast<ptrdiff_t>(out(e, n) * elementBytes));
      }
      if (!context.write(outputs[t].address, to.data(), to.size())) return false;
    }
    return true;
  };
}

struct ChannelSteps {
  const char* what;
  kpx::RepositionType input, output;
  // The output's NPU shape; the input's is (2, 8, 1).
  kpx::Shape3 outputShape;
  Placement in, out;
};

// A Float32, Int8 or Float16 input of original (2, 5, 1) on NPU (2, 8, 1)
// whose channels a sequence length of up to 8 steps grows, padded to a
// block of 64 channels (4096 bytes of Float32 for 10 values at one step),
// in either layout, with an output of either layout beside it. An output
// takes no small-channel map: in the run layout each pixel has a slot of
// 64 channels, and the compiler gives it the NPU shape (2, 5, 64) that
// holds them.
TEST(FixedRows, ChannelsPaddedToABlockRunRightInEveryLayout) {
  using RT = kpx::RepositionType;
  const ChannelSteps cases[] = {
      {"sequential in and out", RT::RuntimeSequential, RT::RuntimeSequential, {2, 8, 1}, sequential, sequential},
      {"run layout in, sequential out", RT::Default, RT::RuntimeSequential, {2, 8, 1}, inputRows, sequential},
      {"sequential in, run layout out", RT::RuntimeSequential, RT::Default, {2, 5, 64}, sequential, outputSlots},
      {"run layout in and out", RT::Default, RT::Default, {2, 5, 64}, inputRows, outputSlots},
  };
  for (const ChannelSteps& c : cases)
    for (const kpx::DataType type : {kpx::DataType::Float32, kpx::DataType::Int8, kpx::DataType::Float16}) {
      SCOPED_TRACE(testing::Message() << c.what << ", NPU type " << static_cast<int>(type));
      ModelSpec spec;
      kpx::Bundle bundle = inferBundle(spec);
      reshape(bundle, {2, 5, 1}, {2, 8, 1}, type, 0);
      std::vector<kpx::Input> inputs = bundle.getInputs();
      inputs[0].repositionType = c.input;
      bundle.setInputs(inputs);
      std::vector<kpx::Output> outputs = bundle.getOutputs();
      outputs[0].repositionType = c.output;
      outputs[0].shape = c.outputShape;
      bundle.setOutputs(outputs);
      governLength(bundle, kpx::Axis::Channel, 8);
      KeptModel kept(zktest::kTarsaRB, bundle, reverseChannels(c.in, c.out, npuElementBytes(type)));
      ASSERT_TRUE(kept.ready());
      for (const uint32_t n : {1u, 3u, 8u}) {
        SCOPED_TRACE(testing::Message() << n << " channels");
        const std::vector<float> in = tokens(10, n);
        const Reply<float> result = request<float, float>(kept.model(), {{2, 5, n}}, {in});
        ASSERT_EQ(result.status, StatusCode::OK);
        ASSERT_EQ(result.shapes, (std::vector<std::vector<int64_t>>{{1, 2, 5, n}}));
        const float factor = type == kpx::DataType::Int8 ? 0.5f : 1.0f;
        std::vector<float> expected(in.size());
        for (size_t e = 0; e < in.size(); ++e) expected[e] = in[e / n * n + n - 1 - e % n] * factor;
        EXPECT_EQ(result.values[0], expected);
      }
    }
}

// The output with the input's NPU shape (2, 8, 1) in the run layout, a file
// no compiler writes: its pixels' slots of 64 channels do not fit blocks of
// 16 elements (pixel 1's lies in step 4's block, or past the buffer without
// a channel sequence length), so no conversion of its output can run: it
// loads with a warning naming it, and every request is refused, naming the
// shapes, rather than read other steps' elements.
TEST(FixedRows, AnOutputWhoseSlotsLeaveItsBlocksIsRefused) {
  ModelSpec spec;
  kpx::Bundle bundle = inferBundle(spec);
  reshape(bundle, {2, 5, 1}, {2, 8, 1}, kpx::DataType::Float32, 0);
  governLength(bundle, kpx::Axis::Channel, 8);
  zktest::LogCapture created;
  KeptModel kept(zktest::kTarsaRB, bundle, reverseChannels(inputRows, inputRows, 4));
  ASSERT_TRUE(kept.ready());
  EXPECT_EQ(created.messages(spdlog::level::warn),
            (std::vector<std::string>{"Outputs[0] places original shape (2, 5, 1) as far as NPU element 577, past the 16 "
                                      "elements of its shape (2, 8, 1): only data in the NPU's layout can be given to "
                                      "it."}));
  for (const uint32_t n : {1u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << n << " channels");
    zktest::LogCapture log;
    const Reply<float> result = request<float, float>(kept.model(), {{2, 5, n}}, {tokens(10, n)});
    EXPECT_EQ(result.status, StatusCode::Model_BrokenKPX);
    const std::vector<std::string> errors = log.messages(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(),
              "Original shape (2, 5, 1) cannot be laid out in NPU shape (2, 8, 1): only data in the NPU's layout can "
              "be given to this buffer.");
  }
  // Data in the NPU's layout still runs: the card's output of one channel
  // step, placed as the program places it, comes back unconverted.
  ModelImpl& model = kept.model();
  std::vector<std::vector<Buffer>> inputs = model.acquireInputBuffers(0, 1, {});
  std::vector<std::vector<Buffer>> outputs = model.acquireOutputBuffers(0, 1, {});
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);
  std::vector<float> in = tokens(10, 1);
  std::vector<float*> pointers{in.data()};
  ASSERT_EQ(model.repositionInputs(0, pointers, inputs, {}), StatusCode::OK);
  ASSERT_EQ(model.inferBuffer(inputs, outputs, {{2, 5, 1}}, 0), StatusCode::OK);
  ASSERT_GE(outputs[0][0].size, 16 * sizeof(float));
  std::vector<float> npu(16);
  std::memcpy(npu.data(), outputs[0][0].data, npu.size() * sizeof(float));
  for (int64_t e = 0; e < 10; ++e) EXPECT_EQ(npu[static_cast<size_t>(inputRows(e, 1))], in[static_cast<size_t>(e)]);
  EXPECT_EQ(model.releaseBuffers(inputs), StatusCode::OK);
  EXPECT_EQ(model.releaseBuffers(outputs), StatusCode::OK);
}

// A relocatable file that declares 256 tokens of 64 bytes but gives its
// input and output blocks of 4 KiB: it loads with a warning naming the
// largest request that fits, 64 tokens; requests up to there give right
// values, the next is refused before it reaches the card, and the model
// serves on. A block too small for one token is refused at creation.
TEST(FixedRows, ADeclaredMaximumBeyondTheBlocksIsServedAsFarAsTheyHold) {
  const auto file = [](uint64_t block) {
    ModelSpec spec;
    spec.relocatable = true;
    kpx::Bundle bundle = inferBundle(spec);
    reshape(bundle, {1, 1, 64}, {1, 1, 64}, kpx::DataType::Int8, 0);
    governLength(bundle, kpx::Axis::Width, 256);
    relocateInBlocks(bundle, {{zktest::kInputBase, block, 1}, {zktest::kOutputBase, block, 2}});
    return bundle;
  };
  {
    KeptModel kept(zktest::kTarsaRB, file(0x1000), reverseTokens(64));
    ASSERT_TRUE(kept.ready());
    const auto warning = [](const char* name) {
      return std::string(name) +
             "[0] takes 16384 bytes at its largest request of (1, 256, 1) steps, more than the 4096 bytes left of "
             "its relocation block: requests up to (1, 64, 1) steps are served, larger ones refused.";
    };
    EXPECT_EQ(kept.roomWarnings(), (std::vector<std::string>{warning("Inputs"), warning("Outputs")}));
    const auto run = [&](uint32_t n) {
      const std::vector<float> in = tokens(n, 64);
      const Reply<float> result = request<float, float>(kept.model(), {{1, n, 64}}, {in});
      if (result.status == StatusCode::OK) {
        EXPECT_EQ(result.values.at(0), reversed(in, n, 64, kpx::DataType::Int8)) << n << " tokens";
      }
      return result.status;
    };
    EXPECT_EQ(run(1), StatusCode::OK);
    EXPECT_EQ(run(64), StatusCode::OK);
    const uint64_t before = kept.acc().card().journal().count({});
    zktest::LogCapture log;
    EXPECT_EQ(run(65), StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(spdlog::level::err),
              std::vector<std::string>{"Inputs[0] of the request takes 4160 bytes at counts (1, 65, 1), more than the "
                                       "4096 the card holds for it."});
    EXPECT_EQ(kept.acc().card().journal().count({}), before) << "the refused request reached the card";
    EXPECT_EQ(run(3), StatusCode::OK);
  }
  // Blocks are laid out page by page: a page of 4 KiB holds no row of 128
  // tokens of 64 bytes.
  kpx::Bundle rows = file(0x1000);
  reshape(rows, {1, 1, 64}, {1, 1, 64}, kpx::DataType::Int8, 128);
  governLength(rows, kpx::Axis::Width, 128);
  KeptModel tooSmall(zktest::kTarsaRB, rows, reverseTokens(64));
  EXPECT_EQ(tooSmall.created(), StatusCode::Model_BrokenKPX);
  ASSERT_FALSE(tooSmall.errors().empty());
  EXPECT_NE(tooSmall.errors().front().find("Inputs[0] target 0 at 0x"), std::string::npos) << tooSmall.errors().front();
  EXPECT_NE(tooSmall.errors().front().find("takes 8192 bytes at its smallest request, past the end of its relocation "
                                           "block"),
            std::string::npos)
      << tooSmall.errors().front();
}

}  // namespace
}  // namespace keptfiles
