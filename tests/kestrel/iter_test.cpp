// The strided walker: run split, visit orders of every kind of layout,
// broadcast ratios, the multiplier, and the multi-operand run loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "kestrel/strided_loop.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Byte offsets (from data_ptr) visited by a full walk.
std::vector<int64_t> walk(const Tensor& t, const std::vector<int64_t>* ratios = nullptr, int multiplier = 1) {
  std::vector<int64_t> out;
  // Positions are recorded relative to data_ptr, so layouts with negative strides give negative
  // offsets.
  const char* base = t.data_ptr<char>();
  // The element type uint8_t does not set the step: a float32 tensor is still walked 4 bytes at a
  // time, by its strides. That lets one helper serve tensors of any type.
  IterImpl<const uint8_t> it(t, true, ratios, multiplier);
  const IterImpl<const uint8_t> end(t, false, ratios, multiplier);
  // Only the positions are compared, and nothing is read through them. The end iterator gets the
  // same ratios and multiplier, so both describe the same walk.
  for (; it.cur != end.cur; it.advance()) {
    out.push_back(reinterpret_cast<const char*>(it.cur) - base);
    if (out.size() > 10000) break;  // a broken walk must not hang the test
  }
  return out;
}

struct Layout {
  const char* name;
  std::vector<int64_t> shape;
  std::vector<int64_t> strides;
  int64_t offset;  // where data_ptr lies inside a 4096-byte block
};

// A run is the longest group of trailing dimensions whose elements are evenly spaced. outerDims
// counts the dimensions left outside it, and chunkBytes is elemStep times the number of elements
// in the run.
TEST(InnerChunkTest, SplitsTheLongestEvenlySpacedSuffix) {
  struct Row {
    const char* name;
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    // When true, the run may use whatever spacing the last dimension has. When false, only
    // elements lying directly side by side count, so a transposed tensor falls back to runs of one
    // element.
    bool useLastStride;
    std::vector<int64_t> ratios;
    ChunkInfo expected;
  };
  // For {2, 3} with strides {24, 8}, 3 * 8 = 24 equals the outer stride, so both dimensions merge
  // into one run of 6 * 8 = 48 bytes. For {3, 2} with {4, 12}, 2 * 12 = 24 is not 4, so the outer
  // dimension stays outside. A ratio above 1 or a stride of 0 also ends a run, and a reversed run
  // has a negative length.
  const Row rows[] = {
      {"contiguous", {2, 3}, {12, 4}, true, {}, {4, 0, 24}},
      {"transposed", {3, 2}, {4, 12}, true, {}, {12, 1, 24}},
      {"transposed, truly contiguous only", {3, 2}, {4, 12}, false, {}, {4, 2, 4}},
      {"broadcast outer", {1, 3}, {12, 4}, true, {2, 1}, {4, 1, 12}},
      {"broadcast inner", {2, 1}, {4, 4}, true, {1, 3}, {4, 2, 4}},
      {"stride 0 last", {3, 4}, {4, 0}, true, {}, {4, 2, 4}},
      {"reversed", {3}, {-4}, true, {}, {-4, 0, -12}},
      {"every other", {2, 3}, {24, 8}, true, {}, {8, 0, 48}},
      {"every other, dense only", {2, 3}, {24, 8}, false, {}, {4, 2, 4}},
      {"size-1 inner with odd stride", {4, 1}, {4, 100}, true, {}, {100, 1, 100}},
      {"no dims", {}, {}, true, {}, {4, 0, 4}},
  };
  Tensor block({1024}, kF32);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Tensor t = block.as_strided(r.shape, r.strides);
    // An empty list in the table means that no ratios are passed at all.
    const ChunkInfo c = innerContiguousChunk(t, r.useLastStride, r.ratios.empty() ? nullptr : &r.ratios);
    EXPECT_EQ(c.elemStep, r.expected.elemStep);
    EXPECT_EQ(c.outerDims, r.expected.outerDims);
    EXPECT_EQ(c.chunkBytes, r.expected.chunkBytes);
  }
}

TEST(IterTest, VisitsEveryLayoutInIndexOrder) {
  // The offset leaves room below data_ptr for negative strides. With strides {-12, -4} on {2, 3},
  // the last element lies at -12 - 8 = -20, so an offset of 20 puts it at the start of the block.
  const Layout layouts[] = {
      {"contiguous 2x3", {2, 3}, {12, 4}, 0},
      {"transposed", {3, 2}, {4, 12}, 0},
      {"stride-0 last dim", {3, 4}, {4, 0}, 0},
      {"stride-0 outer dim", {3, 4}, {0, 4}, 0},
      {"all stride 0", {2, 2, 2}, {0, 0, 0}, 0},
      {"0-dim", {}, {}, 8},
      {"reversed rows", {2, 3}, {-12, 4}, 12},
      {"reversed everything", {2, 3}, {-12, -4}, 20},
      {"permuted 3-D", {4, 2, 3}, {4, 48, 16}, 0},
      {"strided slice", {3, 2}, {32, 8}, 4},
      {"size-1 dims with odd strides", {1, 3, 1, 2}, {999, 8, 7, 4}, 0},
      {"inner broadcast between runs", {2, 3, 2}, {24, 0, 4}, 0},
      {"long contiguous", {5, 7, 3}, {84, 12, 4}, 0},
  };
  Tensor block({1024}, kF32);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    // data_ptr moved by the offset: an external view into the block.
    const Tensor shifted = Tensor(block.data_ptr<char>() + l.offset, {1000}, kF32);
    const Tensor t = shifted.as_strided(l.shape, l.strides);
    EXPECT_EQ(walk(t), byteOffsets(l.shape, l.strides));
  }
}

TEST(IterTest, SpecifiedVisitOrders) {
  Tensor base({6}, kF32);
  const Tensor c = base.view({2, 3});
  EXPECT_EQ(walk(c), (std::vector<int64_t>{0, 4, 8, 12, 16, 20}));
  EXPECT_EQ(walk(c.transpose(0, 1)), (std::vector<int64_t>{0, 12, 4, 16, 8, 20}));
  // A [3] tensor broadcast against [2, 3].
  const std::vector<int64_t> rowRatios{2, 1};
  // The ratio 2 repeats the whole row. The size-1 dimension has a stride of 12, which must not be
  // applied when it is stretched, or the second pass would start at 12.
  EXPECT_EQ(walk(base.as_strided({1, 3}, {12, 4}), &rowRatios), (std::vector<int64_t>{0, 4, 8, 0, 4, 8}));
  const std::vector<int64_t> colRatios{1, 3};
  // With the ratio on the inner dimension, each element is repeated three times before the walk
  // moves on.
  EXPECT_EQ(walk(base.as_strided({2, 1}, {4, 4}), &colRatios), (std::vector<int64_t>{0, 0, 0, 4, 4, 4}));
  // Ratios on more than one dimension.
  const std::vector<int64_t> both{2, 1, 2};
  // The stretched shape is [2, 3, 2]: the last ratio doubles every element, and the first repeats
  // the whole pass, making 12 visits to 3 elements.
  EXPECT_EQ(walk(base.as_strided({1, 3, 1}, {0, 4, 4}), &both),
            (std::vector<int64_t>{0, 0, 4, 4, 8, 8, 0, 0, 4, 4, 8, 8}));
}

TEST(IterTest, BroadcastIteratorStretchesSizeOneDimensions) {
  Tensor base({3}, kF32);
  const Tensor row = base.as_strided({1, 3}, {12, 4});
  const std::vector<int64_t> ratios{2, 1};
  const IterImpl<float> it(row, true, &ratios);
  EXPECT_EQ(it.outerDims, 1);
  EXPECT_EQ(it.chunkBytes, 12);
  // The stretched dimension becomes 1 * 2 = 2 with its stride set to 0, so it is counted but does
  // not move. The row stays one run of 3 * 4 = 12 bytes.
  EXPECT_EQ(it.sizes, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(it.strides, (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(it.step, 4);

  const Tensor col = base.as_strided({2, 1}, {4, 4});
  const std::vector<int64_t> colRatios{1, 3};
  const IterImpl<float> one(col, true, &colRatios);
  EXPECT_EQ(one.outerDims, 2);
  // One-element run: a size-1 dimension of stride step is appended.
  EXPECT_EQ(one.sizes, (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ(one.strides, (std::vector<int64_t>{4, 0, 4}));
  // There is one counter for each outer dimension; the appended size-1 dimension belongs to the
  // run and has none.
  EXPECT_EQ(one.index.size(), 2u);
}

TEST(IterTest, EmptyAndZeroDimWalks) {
  const Tensor empty({2, 0, 3}, kF32);
  const IterImpl<float> b(empty);
  const IterImpl<float> e(empty, false);
  EXPECT_TRUE(b == e);
  // Begin equals end here without being null, so a loop has to compare with the end iterator and
  // must not take null as the sign of an empty walk.
  EXPECT_NE(b.cur, nullptr);
  EXPECT_TRUE(walk(empty).empty());
  EXPECT_TRUE(walk(Tensor()).empty());
  // The undefined tensor has a dimension but no stride: an empty run.
  const ChunkInfo none = innerContiguousChunk(Tensor(), true);
  EXPECT_EQ(none.chunkBytes, 0);
  EXPECT_EQ(none.outerDims, 0);
  // The step stays non-zero even without elements, so dividing chunkBytes by it to get a count
  // gives 0 and not a division by zero.
  EXPECT_NE(none.elemStep, 0);
  EXPECT_FALSE(hasGapsOrOverlaps(Tensor()));
  EXPECT_TRUE(denseDimOrder(Tensor()).first.empty());
  // Ratios with a 0 stretch make an empty walk as well.
  Tensor one({1}, kF32);
  const std::vector<int64_t> zero{0};
  // The size becomes 1 * 0 = 0, although the tensor itself holds an element.
  EXPECT_TRUE(walk(one, &zero).empty());
  // A 0-dim tensor: one element, then the end.
  const Tensor scalar({}, kF64);
  IterImpl<double> it(scalar);
  EXPECT_EQ(it.cur, scalar.data_ptr<double>());
  it.advance();
  // With no outer dimension to advance, the walk is over after its single run, and the position
  // becomes null.
  EXPECT_EQ(it.cur, nullptr);
}

TEST(IterTest, MultiplierStepsOverGroupsOfElements) {
  const Tensor t({16}, kF32);
  // One step covers 8 elements of 4 bytes, or 32 bytes, so 16 elements give two positions.
  EXPECT_EQ(walk(t, nullptr, 8), (std::vector<int64_t>{0, 32}));
  const Tensor m({2, 16}, kF32);
  EXPECT_EQ(walk(m, nullptr, 8), (std::vector<int64_t>{0, 32, 64, 96}));
  // Rows of a strided tensor still form runs of their own.
  const Tensor rows = Tensor({2, 32}, kF32).as_strided({2, 16}, {128, 4});
  // A row is 16 * 4 = 64 bytes long but the rows lie 128 bytes apart. The groups must restart at
  // 128 and not continue into the gap at 64.
  EXPECT_EQ(walk(rows, nullptr, 8), (std::vector<int64_t>{0, 32, 128, 160}));
}

TEST(IterTest, BadRatiosAreLoggedWithoutLeavingTheTensor) {
  Tensor base({6}, kF32);
  const Tensor t = base.view({2, 3});
  zktest::LogCapture log;
  const std::vector<int64_t> conflict{1, 2};
  // The dimension keeps its size and stride: a plain walk.
  EXPECT_EQ(walk(t, &conflict), byteOffsets(t.sizes(), t.strides()));
  // walk() builds a begin and an end iterator with the same ratios, so the check looks for the
  // message and does not count records.
  EXPECT_TRUE(log.contains(spdlog::level::err, "Both ratio (2) and shape(3) are not 1."));
  log.clear();
  const std::vector<int64_t> shortList{2};
  // A list shorter than the number of dimensions cannot be matched to them, so the walk is empty,
  // unlike the conflict above, where only the ratio is ignored.
  EXPECT_TRUE(walk(t, &shortList).empty());
  EXPECT_TRUE(log.contains(spdlog::level::err, "The ratio list has 1 entries for 2 dimensions."));
}

TEST(BroadcastRatiosTest, OneSidedBroadcast) {
  struct Row {
    std::vector<int64_t> target;
    std::vector<int64_t> source;
    bool ok;
    std::vector<int64_t> ratios;
  };
  // Only the source may be stretched, and the ratios follow its dimensions, aligned from the
  // right. [1, 1] onto [4, 2, 3] gives {2, 3}, with no entry for the leading 4. A source of higher
  // rank is refused even if its extra dimension is 1.
  const Row rows[] = {
      {{2, 3}, {1, 3}, true, {2, 1}},
      {{2, 3}, {3}, true, {1}},
      {{2, 3}, {2, 1}, true, {1, 3}},
      {{4, 2, 3}, {1, 1}, true, {2, 3}},
      {{3}, {2}, false, {}},
      {{3}, {1, 3}, false, {}},
      {{}, {}, true, {}},
      {{5, 0}, {1, 1}, true, {5, 0}},
      {{2, 3}, {3, 3}, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.source) + " onto " + shapeToString(r.target));
    std::vector<int64_t> ratios;
    const bool ok = broadcastRatiosTo(r.target.data(), static_cast<int>(r.target.size()), r.source.data(),
                                      static_cast<int>(r.source.size()), ratios);
    EXPECT_EQ(ok, r.ok);
    // After a refusal the content of ratios is not checked, so callers should look at the return
    // value first.
    if (r.ok) {
      EXPECT_EQ(ratios, r.ratios);
    }
  }
}

TEST(DenseDimOrderTest, OrdersBlocksByStride) {
  struct Row {
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    std::vector<int64_t> order;
    std::vector<int64_t> inverse;
  };
  // order lists the dimensions from the largest stride to the smallest, and inverse gives the
  // place each one moved to. Strides {4, 48, 16} give the order {1, 2, 0}; dimension 0 is now in
  // place 2, dimension 1 in place 0 and dimension 2 in place 1. Both lists stay empty when there
  // is nothing to reorder or the block is not dense.
  const Row rows[] = {
      {{3, 2}, {4, 12}, {1, 0}, {1, 0}},
      {{2, 3}, {12, 4}, {}, {}},               // already contiguous
      {{4, 2, 3}, {4, 48, 16}, {1, 2, 0}, {2, 0, 1}},
      {{3}, {8}, {}, {}},                      // gaps
      {{3, 4}, {4, 0}, {}, {}},                // overlap
  };
  Tensor block({256}, kF32);
  for (const Row& r : rows) {
    SCOPED_TRACE(shapeToString(r.shape) + shapeToString(r.strides));
    const auto [order, inverse] = denseDimOrder(block.as_strided(r.shape, r.strides));
    EXPECT_EQ(order, r.order);
    EXPECT_EQ(inverse, r.inverse);
  }
}

TEST(StridedLoopTest, RunsCoverTheSameElementsAsTheWalker) {
  // Two operands: a destination in the given layout and a contiguous one.
  const Layout layouts[] = {
      {"contiguous", {4, 5, 6}, {120, 24, 4}, 0},
      {"transposed", {6, 4}, {4, 24}, 0},
      {"broadcast middle", {3, 4, 5}, {20, 0, 4}, 0},
      {"reversed", {4, 5}, {-20, -4}, 76},
      {"size-1 dims", {1, 7, 1}, {3, 4, 9}, 0},
      {"0-dim", {}, {}, 0},
  };
  Tensor block({1024}, kF32);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const Tensor a = Tensor(block.data_ptr<char>() + l.offset, {900}, kF32).as_strided(l.shape, l.strides);
    const Tensor b(l.shape, kF32);
    std::vector<int64_t> seenA;
    std::vector<int64_t> seenB;
    int calls = 0;
    // The operands share one shape and one count per run, but each has its own start pointer and
    // byte stride. A run therefore has to be evenly spaced in both layouts at once, though the
    // spacing may differ.
    forEachRun<2>(l.shape, {a.strides(), b.strides()}, {a.data_ptr<char>(), b.data_ptr<char>()},
                  [&](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                    ++calls;
                    for (int64_t i = 0; i < count; ++i) {
                      seenA.push_back(p[0] + i * s[0] - a.data_ptr<char>());
                      seenB.push_back(p[1] + i * s[1] - b.data_ptr<char>());
                    }
                  });
    // The single-tensor walker serves as the reference: the joint loop must visit the same bytes
    // in the same order for both operands.
    EXPECT_EQ(seenA, walk(a));
    EXPECT_EQ(seenB, walk(b));
    EXPECT_GE(calls, 1);
  }
  // A contiguous pair is one run; nothing at all for an empty shape.
  const Tensor c({8, 9}, kF32);
  int calls = 0;
  // The strides {36, 4} merge because 9 * 4 = 36, so all 8 * 9 = 72 elements arrive in a single
  // call.
  forEachRun<1>(c.sizes(), {c.strides()}, {c.data_ptr<char>()},
                [&](const std::array<char*, 1>&, const std::array<int64_t, 1>&, int64_t count) {
                  ++calls;
                  EXPECT_EQ(count, 72);
                });
  EXPECT_EQ(calls, 1);
  const Tensor e({3, 0}, kF32);
  forEachRun<1>(e.sizes(), {e.strides()}, {e.data_ptr<char>()},
                [&](const std::array<char*, 1>&, const std::array<int64_t, 1>&, int64_t) { ++calls; });
  // The count is still 1 from the loop before: for an empty shape the callback must not be called,
  // not even with a count of 0.
  EXPECT_EQ(calls, 1);
}

}  // namespace
