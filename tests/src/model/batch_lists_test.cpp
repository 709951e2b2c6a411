// Requests of BatchParams, one item each, through a layer graph that
// supports batched language models: each item runs as a part of its own
// with its RMEM words (its id, its offsets, its length), on the request's
// one input and output. A Batch sequence length that governs no input
// takes as many items as its maximum; items that bring no new positions
// run, counted apart from those that do, as many as the model holds
// caches or its input holds rows. Each item's output rows carry
// its id, so every item shows where it wrote.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_program.h"
#include "kept_files_fixture.h"

namespace keptfiles {
namespace {

constexpr int64_t kRow = 64;  // int8 values a row
constexpr uint32_t kInputOffsetWord = 6, kOutputOffsetWord = 7, kIdWord = 8, kBatchLengthWord = 9, kCacheWord = 10;

// What an item does: `rows` rows (the length word's, or one) from its
// input offset on, each plus its id and one, to its output offset on. An
// item whose words name no input offset reads the input's first row.
CardProgram addItemId(bool rowsFromLength) {
  return [rowsFromLength](emu::ProgramContext& context, const kpx::Bundle& bundle) {
    uint32_t rows = 1, in = 0, out = 0, id = 0;
    if ((rowsFromLength && !readRmemWord(context, kLengthWord, rows)) ||
        (rowsFromLength && !readRmemWord(context, kInputOffsetWord, in)) ||
        !readRmemWord(context, kOutputOffsetWord, out) || !readRmemWord(context, kIdWord, id))
      return false;
    const std::vector<kpx::Target>& inputs = bundle.getInputs()[0].targets;
    const std::vector<kpx::Target>& outputs = bundle.getOutputs()[0].targets;
    std::vector<int8_t> row(kRow);
    for (size_t t = 0; t < inputs.size() && t < outputs.size(); ++t) {
      if (!placedOn(inputs[t], context.core())) continue;
      for (uint32_t r = 0; r < rows; ++r) {
        if (!context.read(inputs[t].address + (in + r) * kRow, row.data(), row.size())) return false;
        for (int8_t& value : row) value = static_cast<int8_t>(value + static_cast<int>(id) + 1);
        if (!context.write(outputs[t].address + (out + r) * kRow, row.data(), row.size())) return false;
      }
    }
    return true;
  };
}

// The bundle's input and output as int8 rows of 64 values, the words the
// program reads, under a layer graph of the bundle and a host layer that
// hands its result on, with batched language models supported.
kpx::Bundle itemBundle(const kpx::SequenceLength& s, const std::vector<kpx::RmemId>& words) {
  kpx::Bundle bundle = inferBundle(ModelSpec{});
  kpx::Input input = zktest::makeInput({1, 1, kRow}, {1, 1, kRow}, {1, 1, kRow}, bundle.getInputs()[0].targets);
  input.scales = {kInputScale};
  kpx::Output output = zktest::makeOutput({1, 1, kRow}, {1, 1, kRow}, {1, 1, kRow}, bundle.getOutputs()[0].targets);
  output.scales = {kOutputScale};
  output.seqLenIndex = {0, -1, -1};
  if (!s.inputAxes.empty()) {
    input.seqLenIndex = {0, -1, -1};
    // The positions a batched request may bring; the batch's length word
    // makes the buffer keep its own rows.
    input.maxBatchDataSize = 4;
  }
  bundle.setInputs({input});
  bundle.setOutputs({output});
  bundle.setSequenceLengths({s});
  bundle.setRmemIds(words);
  return bundle;
}

nlohmann::json itemGraph(bool inputGrows) {
  zktest::LayerGraph graph;
  graph.input("in0").output("out");
  graph.npu("layer0", {"in0"}, {"mid"}, 0);
  graph.host("out", "Input", {"mid"});
  graph.shape("in0", {1, inputGrows ? -1 : 1, 1, kRow});
  graph.shape("mid", {1, -1, 1, kRow});
  graph.info("supportBatchLLM", true);
  return graph.document();
}

// Rows of user values that stay in range once doubled and added to.
std::vector<float> rowsOf(int64_t rows) {
  std::vector<float> values(static_cast<size_t>(rows * kRow));
  for (size_t e = 0; e < values.size(); ++e) values[e] = static_cast<float>(static_cast<int>((e * 3 + e / kRow) % 31) - 15);
  return values;
}

// Output row r: input row `from[r]` (doubled by the input's scale) plus
// `add[r]`, times the output's scale.
std::vector<float> expectedRows(const std::vector<float>& in, const std::vector<int64_t>& from,
                                const std::vector<int>& add) {
  std::vector<float> out;
  for (size_t r = 0; r < from.size(); ++r)
    for (int64_t k = 0; k < kRow; ++k)
      out.push_back((2 * in[static_cast<size_t>(from[r] * kRow + k)] + static_cast<float>(add[r])) * kOutputScale);
  return out;
}

// A request of items over input rows, and the output it must give.
struct ItemRows {
  std::vector<BatchParam> params;
  int64_t rows;
  // Per output row, the input row it comes from and what the item adds.
  std::vector<int64_t> from;
  std::vector<int> add;
};

void expectItemRows(KeptModel& kept, const ItemRows& row) {
  SCOPED_TRACE(testing::Message() << row.params.size() << " items, " << row.rows << " rows");
  const std::vector<float> in = rowsOf(row.rows);
  const Reply<float> result = request<float, float>(kept.model(), {{row.rows, 1, kRow}}, {in}, row.params);
  ASSERT_EQ(result.status, StatusCode::OK);
  ASSERT_EQ(result.shapes, (std::vector<std::vector<int64_t>>{{1, row.rows, 1, kRow}}));
  EXPECT_EQ(result.values[0], expectedRows(in, row.from, row.add));
}

// A Batch sequence length of at most 4 items that governs no input: the
// output takes a row per item, at the item's output offset.
TEST(BatchLists, ABatchNoInputGovernsTakesAsManyItemsAsItsMaximum) {
  kpx::SequenceLength s;
  s.type = kpx::SequenceLengthType::Batch;
  s.maxSeqLen = 4;
  s.outputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::Batch, kpx::Axis::Height)};
  const kpx::Bundle bundle = itemBundle(s, {{kpx::RmemType::BatchOutputOffset, kOutputOffsetWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchId, kIdWord, 1.0f, 0.0f}});
  KeptModel kept(zktest::kTarsaRB, bundle, addItemId(false), {itemGraph(false)});
  ASSERT_TRUE(kept.ready());
  const std::vector<float> in = rowsOf(1);
  const auto run = [&](const std::vector<BatchParam>& params) {
    return request<float, float>(kept.model(), {{1, 1, kRow}}, {in}, params);
  };
  for (const std::vector<BatchParam>& params : {std::vector<BatchParam>{{1, 0, 0}, {1, 0, 1}},
                                                std::vector<BatchParam>{{1, 0, 3}, {1, 0, 1}, {1, 0, 0}, {1, 0, 2}}}) {
    SCOPED_TRACE(testing::Message() << params.size() << " items");
    const Reply<float> result = run(params);
    ASSERT_EQ(result.status, StatusCode::OK);
    const auto items = static_cast<int64_t>(params.size());
    ASSERT_EQ(result.shapes, (std::vector<std::vector<int64_t>>{{1, items, 1, kRow}}));
    std::vector<int> add;
    for (const BatchParam& p : params) add.push_back(p.cache_id + 1);
    EXPECT_EQ(result.values[0], expectedRows(in, std::vector<int64_t>(params.size(), 0), add));
  }
  {
    zktest::LogCapture log;
    const std::vector<BatchParam> five{{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}};
    EXPECT_EQ(run(five).status, StatusCode::Model_InvalidBatchParam);
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "The request gives 5 BatchParams of new positions, more than the 4 the model is sized for."));
  }
  EXPECT_EQ(run({{1, 0, 0}, {1, 0, 1}}).status, StatusCode::OK);
}

// A cached Default sequence length of rows, four caches: items that bring
// no rows of their own run beside those that do, up to one per cache.
TEST(BatchLists, ItemsOfNoNewPositionsRunUpToOnePerCache) {
  kpx::SequenceLength s;
  s.type = kpx::SequenceLengthType::Default;
  s.cache = true;
  s.maxSeqLen = 4;
  s.maxCache = 16;
  s.maxCacheBatchSize = 4;
  s.inputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  s.outputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  s.rmemsSeqLen = {0};
  s.rmemsCache = {5};
  const kpx::Bundle bundle = itemBundle(s, {{kpx::RmemType::SequenceLength, kLengthWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchInputOffset, kInputOffsetWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchOutputOffset, kOutputOffsetWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchId, kIdWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchSeqLen, kBatchLengthWord, 1.0f, 0.0f},
                                            {kpx::RmemType::CacheSize, kCacheWord, 1.0f, 0.0f}});
  KeptModel kept(zktest::kTarsaRB, bundle, addItemId(true), {itemGraph(true)});
  ASSERT_TRUE(kept.ready());
  const ItemRows rows[] = {
      {{{1, 0, 0}, {0, 0, 1}}, 1, {0}, {1}},
      {{{0, 0, 2}, {1, 0, 0}}, 1, {0}, {1}},
      {{{1, 0, 0}, {0, 0, 1}, {2, 0, 2}}, 3, {0, 1, 2}, {1, 3, 3}},
      {{{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 3}}, 1, {0}, {4}},
  };
  for (const ItemRows& row : rows) expectItemRows(kept, row);
  zktest::LogCapture log;
  const std::vector<float> in = rowsOf(1);
  const std::vector<BatchParam> five{{1, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}};
  EXPECT_EQ((request<float, float>(kept.model(), {{1, 1, kRow}}, {in}, five).status), StatusCode::Model_InvalidBatchParam);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Batch size exceeds maximum value (5 > 4)"));
}

// A Default sequence length of rows without a cache: items of no new
// positions are counted apart from those that bring rows, each kind up to
// the rows the input holds, and run beside them.
TEST(BatchLists, ItemsOfNoNewPositionsRunBesideThoseThatBringRows) {
  kpx::SequenceLength s;
  s.type = kpx::SequenceLengthType::Default;
  s.maxSeqLen = 4;
  s.inputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  s.outputAxes[0] = {zktest::makeAxis(kpx::SequenceLengthAxisType::SequenceLength, kpx::Axis::Height)};
  s.rmemsSeqLen = {0};
  const kpx::Bundle bundle = itemBundle(s, {{kpx::RmemType::SequenceLength, kLengthWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchInputOffset, kInputOffsetWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchOutputOffset, kOutputOffsetWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchId, kIdWord, 1.0f, 0.0f},
                                            {kpx::RmemType::BatchSeqLen, kBatchLengthWord, 1.0f, 0.0f}});
  KeptModel kept(zktest::kTarsaRB, bundle, addItemId(true), {itemGraph(true)});
  ASSERT_TRUE(kept.ready());
  const ItemRows rows[] = {
      {{{1, 0, 0}, {0, 0, 1}}, 1, {0}, {1}},
      {{{0, 0, 1}, {1, 0, 0}}, 1, {0}, {1}},
      {{{1, 0, 0}, {0, 0, 1}, {2, 0, 2}}, 3, {0, 1, 2}, {1, 3, 3}},
  };
  for (const ItemRows& row : rows) expectItemRows(kept, row);
  zktest::LogCapture log;
  const std::vector<BatchParam> three{{1, 0, 0}, {0, 0, 1}, {0, 0, 2}};
  EXPECT_EQ((request<float, float>(kept.model(), {{1, 1, kRow}}, {rowsOf(1)}, three).status),
            StatusCode::Model_InvalidBatchParam);
  EXPECT_EQ(log.messages(spdlog::level::err),
            std::vector<std::string>{
                "The request gives 2 BatchParams of no new positions, more than the 1 the model is sized for."});
}

}  // namespace
}  // namespace keptfiles
