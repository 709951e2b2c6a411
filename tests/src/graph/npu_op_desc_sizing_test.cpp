// Request sizing: the counts of each input and output, the RMEM values per
// batch item, the user's output shapes, and every refusal with its message.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "graph/npu_op_desc.h"
#include "hwdep/hw_dep.h"
#include "kpx_model_builder.h"
#include "log_capture.h"

namespace npu_op_desc_sizing_test {
namespace {

using namespace quenlark;
using namespace zktest;
using spdlog::level::err;
using T = kpx::SequenceLengthAxisType;
using R = kpx::RmemType;
using Strings = std::vector<std::string>;
using Shapes = std::vector<std::vector<int64_t>>;
using Counts = std::vector<std::vector<int32_t>>;

kpx::SequenceLength sequence(kpx::SequenceLengthType type, uint32_t maxSeqLen, uint32_t maxCache = 0) {
  kpx::SequenceLength s;
  s.type = type;
  s.maxSeqLen = maxSeqLen;
  s.maxCache = maxCache;
  return s;
}

class Sizing : public ::testing::Test {
 protected:
  const Platform platform{"bellmir-ra"};
  const kpx::CoreConfig core = makeCore(kpx::kCluster0, kpx::kCore0, kpx::CoreMode::Single, 16, 16);

  // One input and one output of 1 x 8 x 16 per step, both governed on
  // Height by sequence length 0 (rows of a language model) unless the
  // output is left alone, with a SequenceLength RMEM word. The cache area
  // lies between them.
  kpx::Bundle rowsBundle(kpx::SequenceLength s, bool governsOutput = true) const {
    kpx::Bundle b = makeBundle({core});
    b.setInputs({makeInput({1, 8, 16}, {1, 8, 16}, {1, 8, 16}, {makeTarget(core, 0x10000)})});
    b.setOutputs({makeOutput({1, 8, 16}, {1, 8, 16}, {1, 8, 16}, {makeTarget(core, 0x80000)})});
    b.getInputs()[0].seqLenIndex = {0, -1, -1};
    if (governsOutput) b.getOutputs()[0].seqLenIndex = {0, -1, -1};
    b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f}});
    s.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
    if (governsOutput && s.outputAxes.empty()) s.outputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
    s.rmemsSeqLen = {0};
    b.setSequenceLengths({s});
    return b;
  }
  // The descriptor of the bundle, which is kept alive with the fixture.
  const NPUOpDesc& describe(const kpx::Bundle& b) {
    bundles.push_back(b);
    StatusCode status = StatusCode::InternalError;
    descs.push_back(std::make_unique<NPUOpDesc>(bundles.back(), platform, status));
    EXPECT_EQ(status, StatusCode::OK) << "the test bundle must describe";
    return *descs.back();
  }
  InferInfo size(const NPUOpDesc& desc, const Shapes& shapes, int32_t cache, StatusCode expected,
                 MemoryFormat format = MemoryFormat::HWC) {
    StatusCode status = StatusCode::InternalError;
    InferInfo info = desc.acquireInferInfo(shapes, format, cache, status);
    EXPECT_EQ(status, expected);
    return info;
  }
  InferInfo sizeBatch(const NPUOpDesc& desc, const Shapes& shapes, const std::vector<BatchParam>& params,
                      StatusCode expected) {
    StatusCode status = StatusCode::InternalError;
    InferInfo info = desc.acquireInferInfo(shapes, MemoryFormat::HWC, params, status);
    EXPECT_EQ(status, expected);
    return info;
  }

  std::deque<kpx::Bundle> bundles;
  std::vector<std::unique_ptr<NPUOpDesc>> descs;
  LogCapture log;
};

TEST_F(Sizing, ALengthSetsItsRmemWordAndTheOutputs) {
  const NPUOpDesc& desc = describe(rowsBundle(sequence(kpx::SequenceLengthType::Default, 128)));
  const InferInfo info = size(desc, {{1, 37, 8, 16}}, 0, StatusCode::OK);
  EXPECT_EQ(info.inputSeqlensHwc, (Counts{{37, 1, 1}}));
  EXPECT_EQ(info.outputSeqlensHwc, (Counts{{37, 1, 1}}));
  EXPECT_EQ(info.rmemValues, (std::vector<std::vector<uint32_t>>{{37}}));
  EXPECT_EQ(info.format, MemoryFormat::HWC);
  EXPECT_EQ(info.inputDataType, DataType::Error);
  EXPECT_EQ(info.outputDataType, DataType::Error);
  EXPECT_FALSE(info.mappedMemory);
  EXPECT_FALSE(info.pinnedMemory);
  EXPECT_TRUE(info.pinnedAddresses.empty());

  Shapes shapes, batched;
  EXPECT_EQ(desc.calcUserOutputShapes(2, MemoryFormat::HWC, info.outputSeqlensHwc, shapes, batched), StatusCode::OK);
  EXPECT_EQ(shapes, (Shapes{{37, 8, 16}}));
  EXPECT_EQ(batched, (Shapes{{2, 37, 8, 16}}));
  EXPECT_EQ(desc.calcUserOutputShapes(2, MemoryFormat::CHW, info.outputSeqlensHwc, shapes, batched), StatusCode::OK);
  EXPECT_EQ(shapes, (Shapes{{16, 37, 8}}));
  EXPECT_EQ(batched, (Shapes{{2, 16, 37, 8}}));

  // The tensor form reads the tensors' shapes; CHW takes the channel first.
  StatusCode status = StatusCode::InternalError;
  const kestrel::Tensor chw({16, 37, 8}, kestrel::ScalarType::kF32);
  const InferInfo fromTensor = desc.acquireInferInfo(std::vector<kestrel::Tensor>{chw}, MemoryFormat::CHW, 0, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(fromTensor.inputSeqlensHwc, info.inputSeqlensHwc);
  EXPECT_EQ(fromTensor.format, MemoryFormat::CHW);
  EXPECT_EQ(log.count(err), 0u);
}

TEST_F(Sizing, CachedPositionsCountOnOutputsAndCacheWords) {
  auto cached = [&](uint32_t maxCache, T inputType) {
    kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Default, 128, maxCache);
    s.cache = true;
    s.outputAxes[0] = {makeAxis(T::Cache, kpx::Axis::Height)};
    kpx::Bundle b = rowsBundle(s);
    b.getSequenceLengths()[0].inputAxes[0] = {makeAxis(inputType, kpx::Axis::Height)};
    b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f}, {R::CacheSize, 6, 1.0f, 0.0f}});
    b.getSequenceLengths()[0].rmemsCache = {1};
    return b;
  };
  const InferInfo info = size(describe(cached(47, T::SequenceLength)), {{1, 37, 8, 16}}, 10, StatusCode::OK);
  EXPECT_EQ(info.outputSeqlensHwc, (Counts{{47, 1, 1}}));
  EXPECT_EQ(info.rmemValues, (std::vector<std::vector<uint32_t>>{{37, 47}}));

  size(describe(cached(46, T::SequenceLength)), {{1, 37, 8, 16}}, 10, StatusCode::Model_CacheOverflow);
  EXPECT_EQ(log.messages(err), Strings{"Sum of sequence length and cache size exceeds max cache size (47 > 46)"});

  // An input that carries the cached positions itself: 47 rows with 10
  // cached give 37, and the 47 are held against Max Cache.
  log.clear();
  const InferInfo own = size(describe(cached(50, T::Cache)), {{1, 47, 8, 16}}, 10, StatusCode::OK);
  EXPECT_EQ(own.rmemValues[0][0], 37u);
  size(describe(cached(46, T::Cache)), {{1, 47, 8, 16}}, 10, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(err), Strings{"Sequence length of inputs[0] exceeds maximum value (47 > 46)"});
}

TEST_F(Sizing, TheCacheWindowSlidesByWholePeBlocks) {
  kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Default, 128, 1000);
  s.cache = true;
  s.maxCacheWindow = 64;
  kpx::Bundle b = rowsBundle(s);
  b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f}, {R::CacheWindowSize, 6, 1.0f, 0.0f}});
  b.getSequenceLengths()[0].rmemsCache = {1};
  const NPUOpDesc& desc = describe(b);
  ASSERT_EQ(desc.inputs[0].sizePE, 16);
  // 100 cached: 37 past the window, so the value drops by 2 blocks of 16.
  EXPECT_EQ(size(desc, {{1, 1, 8, 16}}, 100, StatusCode::OK).rmemValues[0][1], 1u + 100 - 32);
  EXPECT_EQ(size(desc, {{1, 1, 8, 16}}, 50, StatusCode::OK).rmemValues[0][1], 1u + 50);
}

TEST_F(Sizing, ConstantAndPatchSizeLengths) {
  // A constant length sets its words from Max SeqLen and leaves the outputs.
  InferInfo info = size(describe(rowsBundle(sequence(kpx::SequenceLengthType::Constant, 20), false)),
                        {{1, 3, 8, 16}}, 0, StatusCode::OK);
  EXPECT_EQ(info.rmemValues[0][0], 20u);
  EXPECT_EQ(info.outputSeqlensHwc, (Counts{{1, 1, 1}}));

  // A patch size multiplies the counts of its first input's axes, except an
  // axis a constant length governs, which counts that length's maximum.
  kpx::Bundle b = makeBundle({core});
  b.setInputs({makeInput({2, 2, 16}, {2, 2, 16}, {2, 2, 16})});
  b.setOutputs({makeOutput({1, 1, 16}, {1, 1, 16}, {1, 1, 16})});
  b.getInputs()[0].seqLenIndex = {0, 1, -1};
  b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f}});
  kpx::SequenceLength patch = sequence(kpx::SequenceLengthType::PatchSize, 64);
  patch.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height), makeAxis(T::SequenceLength, kpx::Axis::Width)};
  patch.rmemsSeqLen = {0};
  kpx::SequenceLength width = sequence(kpx::SequenceLengthType::Constant, 7);
  width.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Width)};
  b.setSequenceLengths({patch, width});
  info = size(describe(b), {{6, 4, 16}}, 0, StatusCode::OK);
  EXPECT_EQ(info.inputSeqlensHwc, (Counts{{3, 2, 1}}));
  EXPECT_EQ(info.rmemValues[0][0], 3u * 7) << "height count 3 times the constant width 7";
}

TEST_F(Sizing, CountsComeFromTheUsersShapes) {
  kpx::Bundle b = makeBundle({core});
  b.setInputs({makeInput({4, 8, 16}, {4, 8, 16}, {4, 8, 16})});
  b.setOutputs({makeOutput({4, 8, 16}, {4, 8, 16}, {4, 8, 16})});
  // A patch of up to two steps along the height and the channels, which
  // checks no count: the buffer takes requests of that size, and the counts
  // are the shapes' alone.
  kpx::SequenceLength patch = sequence(kpx::SequenceLengthType::PatchSize, 2);
  patch.inputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height), makeAxis(T::SequenceLength, kpx::Axis::Channel)};
  b.getInputs()[0].seqLenIndex = {0, -1, 0};
  b.setSequenceLengths({patch});
  const NPUOpDesc& desc = describe(b);
  // 10 rows of an original 4 count twice; CHW takes the channel first.
  EXPECT_EQ(size(desc, {{10, 8, 16}}, 0, StatusCode::OK).inputSeqlensHwc, (Counts{{2, 1, 1}}));
  EXPECT_EQ(size(desc, {{1, 32, 10, 8}}, 0, StatusCode::OK, MemoryFormat::CHW).inputSeqlensHwc, (Counts{{2, 1, 2}}));

  size(desc, {{3, 8, 16}}, 0, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(err), Strings{"Sequence length of inputs[0] must be positive"});
}

TEST_F(Sizing, InputsThatDisagreeOrExceedTheirLimitsAreRefused) {
  kpx::Bundle b = rowsBundle(sequence(kpx::SequenceLengthType::Default, 40));
  b.getInputs().push_back(b.getInputs()[0]);
  b.getSequenceLengths()[0].inputAxes[1] = {makeAxis(T::SequenceLength, kpx::Axis::Height)};
  const NPUOpDesc& desc = describe(b);
  size(desc, {{1, 37, 8, 16}, {1, 38, 8, 16}}, 0, StatusCode::Model_ShapeMismatched);
  size(desc, {{1, 41, 8, 16}, {1, 41, 8, 16}}, 0, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(log.messages(err), (Strings{"Sequence length of inputs[1] violates the dependency ((37+0)*1+0 != 38)",
                                        "Sequence length of inputs[0] exceeds maximum value (41 > 40)"}));

  // Requests outside what the sizing can count: refused with their reason.
  struct Row {
    const char* what;
    Shapes shapes;
    int32_t cache;
  };
  for (const Row& row : {Row{"one shape for two inputs", {{1, 3, 8, 16}}, 0},
                         Row{"a shape of two dimensions", {{3, 8}, {1, 3, 8, 16}}, 0},
                         Row{"a negative cache size", {{1, 3, 8, 16}, {1, 3, 8, 16}}, -1},
                         Row{"a count beyond 32 bits", {{1, int64_t{1} << 40, 8, 16}, {1, 3, 8, 16}}, 0}}) {
    log.clear();
    size(desc, row.shapes, row.cache, StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.count(err), 1u) << row.what;
  }
}

// Whatever the counts, a request moves no more through a buffer than the
// card holds for it: the buffer's extent at its largest request where the
// addresses are fixed, the rest of its relocation block where they are
// not. Counts the sequence lengths do not bound (an axis none governs, an
// output grown by the cache size) are refused past it, before any buffer
// is taken.
// A request moves no more than the card holds for each buffer: its extent
// at the largest request the file declares (16384 bytes for the input, at
// 128 rows), or less where a relocation block holds less. A recurrent
// request moves the input and a TotalHidden output one part at a time,
// each part a slice of one step.
TEST_F(Sizing, RequestsFitWhatTheCardHoldsForTheirBuffers) {
  const auto fixed = [&] { return rowsBundle(sequence(kpx::SequenceLengthType::Default, 128)); };
  const auto relocatable = [&](uint64_t block) {
    return [&, block] {
      kpx::Bundle b = fixed();
      b.setRelocationInfo({makeRelocation({{0x10000, block, 1}, {0x80000, block, 2}})});
      return b;
    };
  };
  // An output counted from the cache as well, up to 256 positions.
  const auto cachedOutput = [&] {
    kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Default, 128, 256);
    s.outputAxes[0] = {makeAxis(T::Cache, kpx::Axis::Height)};
    return rowsBundle(s);
  };
  // A recurrent bundle whose output, read a part at a time, takes `rows`
  // rows of output for each step.
  const auto recurrent = [&](float rows) {
    return [&, rows] {
      kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Default, 128);
      s.outputAxes[0] = {makeAxis(T::SequenceLength, kpx::Axis::Height, rows)};
      kpx::Bundle b = rowsBundle(s);
      b.setInferenceScenario(kpx::InferenceScenario::RNN);
      b.getOutputs()[0].ioType = kpx::IOType::TotalHidden;
      b.setRelocationInfo({makeRelocation({{0x10000, 0x1000, 1}, {0x80000, 0x1000, 2}})});
      return b;
    };
  };
  struct Row {
    const char* what;
    std::function<kpx::Bundle()> bundle;
    Shapes shapes;
    int32_t cache;
    std::string refusal;  // empty: sized
  };
  const Row rows[] = {
      {"the largest request", fixed, {{1, 128, 8, 16}}, 0, ""},
      {"the largest request twice as wide", fixed, {{1, 128, 16, 16}}, 0,
       "Inputs[0] of the request takes 32768 bytes at counts (128, 2, 1), more than the 16384 the card holds for "
       "it."},
      {"a cache that fills the output", cachedOutput, {{1, 1, 8, 16}}, 255, ""},
      {"a cache one position past the output", cachedOutput, {{1, 1, 8, 16}}, 256,
       "Outputs[0] of the request takes 32896 bytes at counts (257, 1, 1), more than the 32768 the card holds for "
       "it."},
      {"the largest request in a block that holds more", relocatable(0x8000), {{1, 128, 8, 16}}, 0, ""},
      {"twice as wide in a block that holds it", relocatable(0x8000), {{1, 128, 16, 16}}, 0,
       "Inputs[0] of the request takes 32768 bytes at counts (128, 2, 1), more than the 16384 the card holds for "
       "it."},
      {"a request that fills a block smaller than the largest", relocatable(0x2000), {{1, 64, 8, 16}}, 0, ""},
      {"a request past that block", relocatable(0x2000), {{1, 65, 8, 16}}, 0,
       "Inputs[0] of the request takes 8320 bytes at counts (65, 1, 1), more than the 8192 the card holds for it."},
      {"128 steps of a recurrent request, a step a part", recurrent(1.0f), {{1, 128, 8, 16}}, 0, ""},
      {"a recurrent output of two steps a part", recurrent(2.0f), {{1, 128, 8, 16}}, 0,
       "Outputs[0] of the request takes 256 bytes a part at counts (256, 1, 1) in 128 parts, more than the 128 the "
       "card holds for it."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    log.clear();
    size(describe(row.bundle()), row.shapes, row.cache,
         row.refusal.empty() ? StatusCode::OK : StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(log.messages(err), row.refusal.empty() ? Strings{} : Strings{row.refusal});
  }
}

TEST_F(Sizing, LengthsOfTheOtherFormAreRefused) {
  kpx::SequenceLength batch = sequence(kpx::SequenceLengthType::Batch, 8);
  batch.outputAxes[0] = {makeAxis(T::Batch, kpx::Axis::Height)};
  kpx::Bundle b = rowsBundle(batch);
  b.getSequenceLengths()[0].inputAxes[0] = {makeAxis(T::Batch, kpx::Axis::Height)};
  b.getSequenceLengths()[0].rmemsSeqLen = {};
  size(describe(b), {{1, 2, 8, 16}}, 0, StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.count(err), 1u);

  log.clear();
  sizeBatch(describe(rowsBundle(sequence(kpx::SequenceLengthType::Constant, 8))), {{1, 2, 8, 16}}, {{2, 0, 0}},
            StatusCode::Model_BrokenKPX);
  EXPECT_EQ(log.count(err), 1u);
}

// A language-model bundle for batched requests: the input takes up to 16
// rows in all, one row per position, and the RMEM words of every kind a
// batch sets.
class BatchSizing : public Sizing {
 protected:
  kpx::Bundle batchBundle(bool cached = false) const {
    kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Default, 8, 64);
    s.cache = cached;
    s.maxCacheBatchSize = 4;
    kpx::Bundle b = rowsBundle(s);
    b.getInputs()[0].maxBatchDataSize = 16;
    b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f},
                  {R::BatchInputOffset, 6, 1.0f, 0.0f},
                  {R::BatchOutputOffset, 7, 1.0f, 0.0f},
                  {R::BatchLen, 8, 1.0f, 0.0f},
                  {R::BatchSeqLen, 9, 1.0f, 0.0f},
                  {R::BatchId, 10, 1.0f, 0.0f},
                  {R::CacheSize, 11, 1.0f, 0.0f}});
    b.getSequenceLengths()[0].rmemsCache = {6};
    return b;
  }
};

TEST_F(BatchSizing, EachItemGetsItsOwnWordsAndOffsets) {
  const NPUOpDesc& desc = describe(batchBundle());
  const InferInfo info = sizeBatch(desc, {{1, 12, 8, 16}}, {{5, 3, 0}, {7, 0, 1}}, StatusCode::OK);
  EXPECT_EQ(info.rmemValues,
            (std::vector<std::vector<uint32_t>>{{5, 0, 0, 2, 12, 0, 5 + 3}, {7, 5, 5, 2, 12, 1, 7 + 0}}));
  EXPECT_EQ(info.outputSeqlensHwc, (Counts{{12, 1, 1}}));

  // A collective bundle runs the batch as one item: one value set, its
  // length the whole request's.
  kpx::Bundle collective = batchBundle();
  collective.setInferenceScenario(kpx::InferenceScenario::CollectiveNormal);
  const InferInfo one = sizeBatch(describe(collective), {{1, 12, 8, 16}}, {{5, 0, 0}, {7, 0, 1}}, StatusCode::OK);
  ASSERT_EQ(one.rmemValues.size(), 1u);
  EXPECT_EQ(one.rmemValues[0][0], 12u);
  EXPECT_EQ(one.rmemValues[0][3], 2u);
}

TEST_F(BatchSizing, BatchParamsAreCheckedAgainstTheRequestAndTheLimits) {
  struct Row {
    const char* what;
    bool cached;
    int64_t rows;
    std::vector<BatchParam> params;
    StatusCode expected;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"lengths that do not add up", false, 12, {{5, 0, 0}, {8, 0, 1}}, StatusCode::Model_InvalidBatchParam,
       "Sequence Length is mismatched between input and `BatchParam` (expected: 12, actual: 13)"},
      {"one item too long", false, 12, {{9, 0, 0}, {3, 0, 1}}, StatusCode::Model_ShapeMismatched,
       "Sequence length of exceeds maximum value (9 > 8)"},
      {"more rows than the input takes", false, 17, {{8, 0, 0}, {8, 0, 1}, {1, 0, 2}},
       StatusCode::Model_ShapeMismatched, "Sequence length of inputs[0] exceeds maximum value (17 > 16)"},
      {"too many cached items", true, 5, {{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 5}},
       StatusCode::Model_InvalidBatchParam, "Batch size exceeds maximum value (5 > 4)"},
      {"a cache id beyond the batch", true, 2, {{1, 0, 0}, {1, 0, 4}}, StatusCode::Model_InvalidBatchParam,
       "Cache Id exceeds maximum value (4 > 3)"},
      {"a negative cache size", false, 2, {{1, -1, 0}, {1, 0, 1}}, StatusCode::Model_InvalidBatchParam,
       "BatchParam[0] has a negative field (sequence_length 1, cache_size -1, cache_id 0)."},
      {"no BatchParam", false, 2, {}, StatusCode::Model_InvalidBatchParam,
       "A batched request needs at least one BatchParam."},
      // Items that bring positions, and items of none, each no more than
      // the positions the input holds.
      {"more items of no new positions than the input has positions", false, 3,
       {{1, 0, 0}, {2, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}, {0, 0, 5}}, StatusCode::Model_InvalidBatchParam,
       "The request gives 4 BatchParams of no new positions, more than the 3 the model is sized for."},
      // Items that bring no positions hold their caches: as many as there
      // are caches.
      {"more items than caches, of no new positions", true, 1, {{1, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0, 0, 4}},
       StatusCode::Model_InvalidBatchParam, "Batch size exceeds maximum value (5 > 4)"},
  };
  for (const Row& row : rows) {
    log.clear();
    sizeBatch(describe(batchBundle(row.cached)), {{1, row.rows, 8, 16}}, row.params, row.expected);
    EXPECT_EQ(log.messages(err), Strings{row.message}) << row.what;
  }

  // One cache shared by two items: refused with an empty InferInfo.
  log.clear();
  const InferInfo twice = sizeBatch(describe(batchBundle()), {{1, 2, 8, 16}}, {{1, 0, 3}, {1, 0, 3}},
                                    StatusCode::Model_InvalidBatchParam);
  EXPECT_EQ(log.messages(err), Strings{"Duplicated `cache_id` is detected (`cache_id` = 3). Please ensure that no "
                                       "duplicate `cache_id` exist across batches."});
  EXPECT_EQ(twice.format, MemoryFormat::Undetermined);
  EXPECT_TRUE(twice.inputSeqlensHwc.empty());
  EXPECT_TRUE(twice.rmemValues.empty());
}

// Items of no new positions are counted apart from those that bring
// positions: beside an item of the input's one position, one of none is
// sized, cached or not; a cached model holds a cache for each, so more of
// them than the input has positions are sized too, one value set each.
TEST_F(BatchSizing, ItemsOfNoNewPositionsAreSized) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    const InferInfo one = sizeBatch(describe(batchBundle(cached)), {{1, 1, 8, 16}}, {{1, 0, 0}, {0, 0, 1}}, StatusCode::OK);
    EXPECT_EQ(one.rmemValues, (std::vector<std::vector<uint32_t>>{{1, 0, 0, 2, 1, 0, 1}, {0, 1, 1, 2, 1, 1, 0}}));
    EXPECT_EQ(one.outputSeqlensHwc, (Counts{{1, 1, 1}}));
  }
  const NPUOpDesc& desc = describe(batchBundle(true));
  const InferInfo last = sizeBatch(desc, {{1, 1, 8, 16}}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {1, 0, 3}}, StatusCode::OK);
  EXPECT_EQ(last.rmemValues.size(), 4u);
  EXPECT_EQ(log.count(err), 0u);
}

// A Batch sequence length that governs no input counts the items of a
// request, up to its maximum: the output takes a row per item, and each
// item its offset in it.
TEST_F(BatchSizing, AListNoInputGovernsIsBoundedByTheBatchsMaximum) {
  kpx::SequenceLength s = sequence(kpx::SequenceLengthType::Batch, 4);
  s.outputAxes[0] = {makeAxis(T::Batch, kpx::Axis::Height)};
  kpx::Bundle b = rowsBundle(s);
  b.getInputs()[0].seqLenIndex = {-1, -1, -1};
  b.getSequenceLengths()[0].inputAxes.clear();
  b.setRmemIds({{R::SequenceLength, 5, 1.0f, 0.0f}, {R::BatchOutputOffset, 7, 1.0f, 0.0f}, {R::BatchLen, 8, 1.0f, 0.0f}});
  const NPUOpDesc& desc = describe(b);
  for (const size_t items : {size_t{2}, size_t{4}}) {
    SCOPED_TRACE(items);
    std::vector<BatchParam> params;
    for (size_t i = 0; i < items; ++i) params.push_back({1, 0, static_cast<int32_t>(i)});
    const InferInfo info = sizeBatch(desc, {{1, 1, 8, 16}}, params, StatusCode::OK);
    EXPECT_EQ(info.outputSeqlensHwc, (Counts{{static_cast<int32_t>(items), 1, 1}}));
    ASSERT_EQ(info.rmemValues.size(), items);
    for (size_t i = 0; i < items; ++i)
      EXPECT_EQ(info.rmemValues[i], (std::vector<uint32_t>{1, static_cast<uint32_t>(i), static_cast<uint32_t>(items)}));
  }
  EXPECT_EQ(log.count(err), 0u);
  const std::vector<BatchParam> five{{1, 0, 0}, {1, 0, 1}, {1, 0, 2}, {1, 0, 3}, {1, 0, 4}};
  EXPECT_TRUE(sizeBatch(desc, {{1, 1, 8, 16}}, five, StatusCode::Model_InvalidBatchParam).rmemValues.empty());
  EXPECT_EQ(log.messages(err),
            Strings{"The request gives 5 BatchParams of new positions, more than the 4 the model is sized for."});
}

// Every item of a batch costs a value set, and later a Task or a program
// image: a list longer than the input has positions is refused before any
// item is looked at (a million items of one cache, which the duplicate
// check would name first), and nothing per item is made.
TEST_F(BatchSizing, AListLongerThanItsInputIsRefusedBeforeAnyItem) {
  const NPUOpDesc& desc = describe(batchBundle());
  const std::vector<BatchParam> params(size_t{1} << 20, BatchParam{0, 0, 0});
  const InferInfo info = sizeBatch(desc, {{1, 16, 8, 16}}, params, StatusCode::Model_InvalidBatchParam);
  EXPECT_EQ(log.messages(err), Strings{"The request gives 1048576 BatchParams of no new positions, more than the 16 "
                                       "the model is sized for."});
  EXPECT_TRUE(info.rmemValues.empty());
  // As many items as positions, one each: the list is sized.
  std::vector<BatchParam> each;
  for (int32_t i = 0; i < 16; ++i) each.push_back({1, 0, i});
  EXPECT_EQ(sizeBatch(desc, {{1, 16, 8, 16}}, each, StatusCode::OK).rmemValues.size(), 16u);
}

TEST_F(Sizing, OutputShapesNeedAKnownFormat) {
  const NPUOpDesc& desc = describe(rowsBundle(sequence(kpx::SequenceLengthType::Default, 128)));
  Shapes shapes{{9}}, batched{{9}};
  EXPECT_EQ(desc.calcUserOutputShapes(1, static_cast<MemoryFormat>(2), {{1, 1, 1}}, shapes, batched),
            StatusCode::Model_UnexpectedMemoryFormat);
  EXPECT_TRUE(shapes.empty());
  EXPECT_TRUE(batched.empty());
  EXPECT_EQ(log.messages(err), Strings{"Invalid memory format: 0x2"});
  // Too few counts for the outputs are refused rather than read past.
  EXPECT_EQ(desc.calcUserOutputShapes(1, MemoryFormat::HWC, {}, shapes, batched), StatusCode::Model_ShapeMismatched);

  kpx::Bundle none = makeBundle({core});
  none.setInputs({makeInput({1, 8, 16}, {1, 8, 16}, {1, 8, 16})});
  EXPECT_EQ(describe(none).calcUserOutputShapes(1, static_cast<MemoryFormat>(2), {}, shapes, batched), StatusCode::OK);
}

}  // namespace
}  // namespace npu_op_desc_sizing_test
