// Sorting and top-k along a dimension: values and positions against a
// reference written here, ties, NaN, every dtype, strided input, refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "kestrel_test_util.h"

namespace {

using namespace kt;
using spdlog::level::err;

// Reference order of one line: NaN counts as the largest value, equal values
// keep their input order.
template <typename T>
std::vector<int64_t> referenceOrder(const std::vector<T>& line, bool largerFirst) {
  // Sorts positions instead of values, starting from 0, 1, 2 and so on, so the result can be
  // compared directly with the index tensor and also used to gather the expected values.
  std::vector<int64_t> pos(line.size());
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int64_t>(i);
  // Pairs compare by their first member and then by the second. A NaN becomes {1, 0}, above {0, v}
  // for every number including infinity, and all NaNs share one key, so they tie and keep their
  // input order. Comparing raw NaN values would break the strict weak ordering that
  // std::stable_sort requires.
  auto key = [&](int64_t p) {
    const T v = line[static_cast<size_t>(p)];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(v)) return std::pair<int, T>{1, T{0}};
    }
    return std::pair<int, T>{0, v};
  };
  // Descending swaps the operands rather than reversing an ascending result, which would reverse
  // ties too: {2, 1, 2, 1} must give positions 0, 2, 1, 3, while the reversed ascending order
  // would be 2, 0, 3, 1.
  std::stable_sort(pos.begin(), pos.end(), [&](int64_t a, int64_t b) {
    return largerFirst ? key(b) < key(a) : key(a) < key(b);
  });
  return pos;
}

// Compares by bit pattern so NaN equals NaN.
template <typename T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  // The empty case returns first because data() of an empty vector may be null, which memcmp does
  // not accept even for zero bytes. Comparing bits also keeps -0.0 and 0.0 apart.
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

TEST(SortTest, SmallLinesMatchTheWorkedExamples) {
  struct Row {
    const char* name;
    Tensor input;
    bool descending;
    std::vector<int32_t> values;
    // Entry j is the input position of values[j]: in {3, 1, 2} sorted ascending, 1 comes from
    // position 1, 2 from position 2 and 3 from position 0.
    std::vector<int64_t> indices;
  };
  const Row rows[] = {
      {"ascending", i32({3}, {3, 1, 2}), false, {1, 2, 3}, {1, 2, 0}},
      {"descending", i32({3}, {1, 3, 2}), true, {3, 2, 1}, {1, 2, 0}},
      {"ties keep input order", i32({4}, {2, 1, 2, 1}), false, {1, 1, 2, 2}, {1, 3, 0, 2}},
      {"ties keep input order descending", i32({4}, {2, 1, 2, 1}), true, {2, 2, 1, 1}, {0, 2, 1, 3}},
      {"one element", i32({1}, {7}), false, {7}, {0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    auto [v, i] = r.input.sort(0, r.descending);
    // ASSERT stops the test here, before the dtype and value reads below that need defined
    // tensors.
    ASSERT_TRUE(v.defined() && i.defined());
    EXPECT_EQ(v.dtype(), kI32);
    EXPECT_EQ(i.dtype(), kI64);
    EXPECT_EQ(values<int32_t>(v), r.values);
    EXPECT_EQ(values<int64_t>(i), r.indices);
    EXPECT_EQ(log.count(err), 0u);
  }
}

// With only two possible values, ties decide most of the positions: the two trues at 0 and 2 stay
// in that order in both directions.
TEST(SortTest, BoolOrdersFalseBeforeTrue) {
  const Tensor b = makeTensor<uint8_t>({3}, kBool, std::vector<int>{1, 0, 1});
  auto [v, i] = b.sort(0, false);
  EXPECT_EQ(v.dtype(), kBool);
  EXPECT_EQ(values<uint8_t>(v), (std::vector<uint8_t>{0, 1, 1}));
  EXPECT_EQ(values<int64_t>(i), (std::vector<int64_t>{1, 0, 2}));
  // Dim -1 names the only dimension of this tensor, the same line as dim 0 above.
  auto [vd, id] = b.sort(-1, true);
  EXPECT_EQ(values<uint8_t>(vd), (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(values<int64_t>(id), (std::vector<int64_t>{0, 2, 1}));
}

// Every dtype, short and long lines, with many ties: positions must follow
// the reference exactly (equal values in input order).
template <typename T>
void checkDtype(ScalarType type, std::mt19937& gen) {
  // The range runs from an empty line to a long one. Draws come from the 13 integers -6 to 6, so
  // lines of 16 or more must contain equal values and stability is really put to the test.
  for (int64_t length : {0, 1, 5, 16, 17, 100, 1000}) {
    std::uniform_int_distribution<int> dist(-6, 6);
    std::vector<T> data(static_cast<size_t>(length));
    // uint8 and bool data is reduced to 0 or 1 (5 gives 1, -6 gives 0), so no negative draw wraps
    // to a large unsigned value and bool storage holds only valid values.
    for (T& v : data) v = type == kBool || type == kU8 ? static_cast<T>(std::abs(dist(gen)) % 2) : static_cast<T>(dist(gen));
    const Tensor t = makeTensor<T>({length}, type, data);
    for (bool desc : {false, true}) {
      SCOPED_TRACE(testing::Message() << scalarTypeName(type) << " length " << length << " desc " << desc);
      auto [v, i] = t.sort(0, desc);
      const std::vector<int64_t> order = referenceOrder(data, desc);
      std::vector<T> expect;
      for (int64_t p : order) expect.push_back(data[static_cast<size_t>(p)]);
      // Positions are compared exactly, not just the values: two equal elements swapped would
      // leave the values right and fail here.
      EXPECT_EQ(values<int64_t>(i), order);
      EXPECT_TRUE(sameBits(values<T>(v), expect));
    }
  }
}

TEST(SortTest, EveryDtypeMatchesAStableReference) {
  // One generator with a fixed seed is passed by reference, so each dtype continues the sequence
  // where the last one stopped. Adding or reordering calls changes the data of those that follow.
  std::mt19937 gen(7);
  checkDtype<uint8_t>(kU8, gen);
  checkDtype<int8_t>(kI8, gen);
  checkDtype<int16_t>(kI16, gen);
  checkDtype<int32_t>(kI32, gen);
  checkDtype<int64_t>(kI64, gen);
  checkDtype<float>(kF32, gen);
  checkDtype<double>(kF64, gen);
  // bool shares uint8_t as its element type with kU8; the ScalarType argument alone tells the two
  // calls apart.
  checkDtype<uint8_t>(kBool, gen);
}

TEST(SortTest, NaNSortsLastAscendingAndFirstDescending) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-10, 10);
  // Long lines with many NaN: a comparator that is not a strict weak
  // ordering makes the sort run outside the line (the sanitizers see it).
  for (int64_t length : {3, 16, 40, 500}) {
    std::vector<float> data(static_cast<size_t>(length));
    // NaN falls on positions 1, 4, 7 and so on, spread through the line rather than gathered at
    // one end, so the sort has to move them. A line of 40 holds 13 of them.
    for (size_t k = 0; k < data.size(); ++k) data[k] = k % 3 == 1 ? kNaN : dist(gen);
    const Tensor t = f32({length}, data);
    for (bool desc : {false, true}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " desc " << desc);
      auto [v, i] = t.sort(0, desc);
      const std::vector<int64_t> order = referenceOrder(data, desc);
      EXPECT_EQ(values<int64_t>(i), order);
      const std::vector<float> got = values<float>(v);
      const int64_t nans = std::count_if(data.begin(), data.end(), [](float x) { return std::isnan(x); });
      for (int64_t k = 0; k < length; ++k) {
        // For 40 elements with 13 NaN, ascending order must have NaN at exactly 27 to 39 and
        // descending at exactly 0 to 12. This check does not depend on the reference order.
        const bool inNaNBlock = desc ? k < nans : k >= length - nans;
        EXPECT_EQ(std::isnan(got[static_cast<size_t>(k)]), inNaNBlock) << k;
      }
    }
  }
  // When everything is NaN every pair ties, so the positions come back unchanged.
  auto [v, i] = f32({4}, {kNaN, kNaN, kNaN, kNaN}).sort(0, false);
  EXPECT_EQ(values<int64_t>(i), (std::vector<int64_t>{0, 1, 2, 3}));
  // -0.0 and 0.0 are equal: input order.
  auto [vz, iz] = f32({3}, {0.0f, -0.0f, -1.0f}).sort(0, false);
  EXPECT_EQ(values<int64_t>(iz), (std::vector<int64_t>{2, 0, 1}));
}

// [2, 3, 2] sorted along each dimension, from a contiguous and from a
// permuted (non-contiguous) input: every line [.., :, ..] on its own.
TEST(SortTest, EachLineOfADimensionSortsOnItsOwn) {
  std::vector<float> data{5, 1, 3, 9, 2, 2, 8, 0, 7, 4, 6, 11, 1, 10, 3, 3, 0, -1, 2, 5, 2, -2, 9, 4};
  const Tensor base = f32({2, 3, 4}, data);
  // Reversing the dimensions of a [4, 3, 2] tensor gives the same shape as base, but element (a,
  // b, c) now lies at data[c * 6 + b * 2 + a], so the lines of each dimension have a different
  // stride from those of base.
  const Tensor permuted = f32({4, 3, 2}, data).permute({2, 1, 0});  // [2, 3, 4], strided
  // Guards the premise of the second pass: with a contiguous tensor here, the strided path would
  // go untested.
  ASSERT_FALSE(permuted.is_contiguous());
  for (const Tensor* t : {&base, &permuted}) {
    // A flat copy in logical order, so the same index arithmetic finds an element in both inputs
    // whatever their strides.
    const std::vector<float> flat = values<float>(*t);
    for (int64_t dim = 0; dim < 3; ++dim) {
      for (bool desc : {false, true}) {
        SCOPED_TRACE(testing::Message() << "dim " << dim << " desc " << desc << " contiguous " << t->is_contiguous());
        // Passes -3, -2 and -1 for dims 0, 1 and 2, so the wrapping of negative dims is covered by
        // the same loop.
        auto [v, i] = t->sort(dim - 3, desc);  // negative dims count from the end
        ASSERT_TRUE(v.defined());
        EXPECT_EQ(vec(v.sizes()), (std::vector<int64_t>{2, 3, 4}));
        EXPECT_EQ(vec(i.sizes()), (std::vector<int64_t>{2, 3, 4}));
        // The result is packed even when the input is strided.
        EXPECT_TRUE(v.is_contiguous());
        const std::vector<float> got = values<float>(v);
        const std::vector<int64_t> gotIdx = values<int64_t>(i);
        const int64_t sizes[3] = {2, 3, 4};
        // Row-major steps of a [2, 3, 4] tensor: 3 * 4, 4 and 1.
        const int64_t strides[3] = {12, 4, 1};
        for (int64_t a = 0; a < 2; ++a) {
          for (int64_t b = 0; b < 3; ++b) {
            for (int64_t c = 0; c < 4; ++c) {
              int64_t idx[3] = {a, b, c};
              // Only the first element of a line starts a check. For dim 1 that leaves 2 * 4 = 8
              // lines out of 24 elements.
              if (idx[dim] != 0) continue;  // one visit per line
              std::vector<float> line;
              for (int64_t p = 0; p < sizes[dim]; ++p) {
                // Overwriting idx[dim] walks the line while the other two coordinates stay fixed.
                // idx is declared anew in each iteration, so this does not disturb the loops
                // around it.
                idx[dim] = p;
                line.push_back(flat[static_cast<size_t>(idx[0] * 12 + idx[1] * 4 + idx[2])]);
              }
              const std::vector<int64_t> order = referenceOrder(line, desc);
              for (int64_t p = 0; p < sizes[dim]; ++p) {
                idx[dim] = p;
                const int64_t at = idx[0] * strides[0] + idx[1] * strides[1] + idx[2] * strides[2];
                // Indices count along the sorted dimension from the start of the line; they are
                // not offsets into the whole tensor.
                EXPECT_EQ(gotIdx[static_cast<size_t>(at)], order[static_cast<size_t>(p)]);
                EXPECT_EQ(got[static_cast<size_t>(at)], line[static_cast<size_t>(order[static_cast<size_t>(p)])]);
              }
            }
          }
        }
      }
    }
  }
  // The input is left as it was.
  EXPECT_EQ(values<float>(base), data);
}

TEST(TopkTest, WorkedExamples) {
  struct Row {
    const char* name;
    Tensor input;
    int64_t k;
    int64_t dim;
    bool largest;
    std::vector<int64_t> shape;
    std::vector<int32_t> values;
    std::vector<int64_t> indices;
  };
  // The chosen dimension shrinks to k and the others stay: k = 2 along the rows of [[1, 2, 3], [6,
  // 5, 4]] gives shape [2, 2] with 3, 2 and 6, 5 from positions 2, 1 and 0, 1. With k = 0 the
  // result is still defined, with shape [2, 0].
  const Row rows[] = {
      {"largest", i32({4}, {1, 5, 3, 4}), 2, 0, true, {2}, {5, 4}, {1, 3}},
      {"smallest", i32({4}, {1, 5, 3, 4}), 2, 0, false, {2}, {1, 3}, {0, 2}},
      {"rows", i32({2, 3}, {1, 2, 3, 6, 5, 4}), 2, -1, true, {2, 2}, {3, 2, 6, 5}, {2, 1, 0, 1}},
      {"columns", i32({2, 3}, {1, 2, 3, 6, 5, 4}), 1, 0, true, {1, 3}, {6, 5, 4}, {1, 1, 1}},
      {"first of equal values", i32({3}, {5, 7, 7}), 1, 0, true, {1}, {7}, {1}},
      {"k = S", i32({3}, {2, 3, 1}), 3, 0, false, {3}, {1, 2, 3}, {2, 0, 1}},
      {"k = 0", i32({2, 3}, {1, 2, 3, 6, 5, 4}), 0, 1, true, {2, 0}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    // The last argument asks for sorted output; without it the order of the k values would not be
    // fixed and the exact comparisons below could fail.
    auto [v, i] = r.input.topk(r.k, r.dim, r.largest, true);
    ASSERT_TRUE(v.defined() && i.defined());
    EXPECT_EQ(vec(v.sizes()), r.shape);
    EXPECT_EQ(vec(i.sizes()), r.shape);
    EXPECT_EQ(values<int32_t>(v), r.values);
    EXPECT_EQ(values<int64_t>(i), r.indices);
    EXPECT_EQ(log.count(err), 0u);
  }
}

// Random lines with ties and NaN: sorted top-k is the head of the full
// order; unsorted top-k holds the same set with the k-th value at k - 1.
TEST(TopkTest, AgreesWithTheFullOrder) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> dist(-5, 5);
  for (int64_t length : {1, 7, 16, 33, 300}) {
    std::vector<float> data(static_cast<size_t>(length));
    // NaN sits at positions 3, 10, 17 and so on, and the rest are integers from -5 to 5, so ties
    // are common in the longer lines. The line of length 1 has no NaN.
    for (size_t k = 0; k < data.size(); ++k) data[k] = k % 7 == 3 ? kNaN : static_cast<float>(dist(gen));
    const Tensor t = f32({length}, data);
    // Covers nothing, one, half and the whole line. The braces give all four entries the type
    // int64_t, which the list needs to deduce a single element type.
    for (int64_t k : {int64_t{0}, int64_t{1}, length / 2, length}) {
      for (bool largest : {true, false}) {
        SCOPED_TRACE(testing::Message() << "length " << length << " k " << k << " largest " << largest);
        const std::vector<int64_t> order = referenceOrder(data, largest);
        const std::vector<int64_t> head(order.begin(), order.begin() + k);
        auto [v, i] = t.topk(k, 0, largest, true);
        EXPECT_EQ(values<int64_t>(i), head);
        // Unsorted output may list the head in another order, and may pick other positions among
        // equal values, so the checks below compare values rather than positions.
        auto [vu, iu] = t.topk(k, 0, largest, false);
        std::vector<int64_t> got = values<int64_t>(iu);
        ASSERT_EQ(static_cast<int64_t>(got.size()), k);
        // The checks below read element k - 1 and call front() and back(), which need at least one
        // element.
        if (k == 0) continue;
        // The k-th value sits at k - 1; the values before it are the rest.
        const float kth = data[static_cast<size_t>(order[static_cast<size_t>(k - 1)])];
        const float at = values<float>(vu)[static_cast<size_t>(k - 1)];
        // NaN can itself be the k-th value, for instance with largest and k = 1, and == would then
        // be false for a correct result.
        EXPECT_TRUE((std::isnan(kth) && std::isnan(at)) || kth == at);
        std::vector<float> want;
        std::vector<float> have;
        for (int64_t p : head) want.push_back(data[static_cast<size_t>(p)]);
        for (int64_t p : got) have.push_back(data[static_cast<size_t>(p)]);
        // Puts NaN after every number and treats two NaNs as equal. Plain a < b would make NaN tie
        // with every number, which is not a valid ordering for std::sort.
        auto byBits = [](float a, float b) {
          if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
          return a < b;
        };
        std::sort(want.begin(), want.end(), byBits);
        std::sort(have.begin(), have.end(), byBits);
        // Both lists are gathered from data through positions, so this proves the returned
        // positions name the right multiset of values, whichever of several equal elements were
        // chosen.
        EXPECT_TRUE(sameBits(want, have));
        // Positions are distinct and inside the line.
        std::sort(got.begin(), got.end());
        // After sorting, a repeated position would lie next to its twin, and the first and last
        // entries bound all the others, so three checks cover the whole list.
        EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
        EXPECT_GE(got.front(), 0);
        EXPECT_LT(got.back(), length);
      }
    }
  }
}

// bool is left out because topk refuses it, as the refusal table below shows.
TEST(TopkTest, EveryNumericDtypeAndStridedInput) {
  const std::vector<int> data{4, -2, 9, 9, 0, 3};
  struct Row {
    ScalarType type;
    Tensor t;
  };
  const Row rows[] = {
      {kU8, makeTensor<uint8_t>({6}, kU8, data)},   {kI8, makeTensor<int8_t>({6}, kI8, data)},
      {kI16, makeTensor<int16_t>({6}, kI16, data)}, {kI32, makeTensor<int32_t>({6}, kI32, data)},
      {kI64, makeTensor<int64_t>({6}, kI64, data)}, {kF32, makeTensor<float>({6}, kF32, data)},
      {kF64, makeTensor<double>({6}, kF64, data)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(scalarTypeName(r.type));
    auto [v, i] = r.t.topk(3, 0, true, true);
    EXPECT_EQ(v.dtype(), r.type);
    // kU8 reads -2 as 254, the largest.
    const std::vector<int64_t> want = r.type == kU8 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{2, 3, 0};
    // For the signed and floating types the two 9s at positions 2 and 3 come first, in input
    // order, then the 4 at position 0. For kU8 the wrapped value at position 1 leads and the 9s
    // follow.
    EXPECT_EQ(values<int64_t>(i), want);
  }
  // A transposed view: the lines of dim 0 are strided.
  const Tensor t = i32({2, 3}, {1, 2, 3, 6, 5, 4}).transpose(0, 1);  // [[1, 6], [2, 5], [3, 4]]
  // The view's columns are 1, 2, 3 and 6, 5, 4. Their two largest are 3, 2 at positions 2, 1 and
  // 6, 5 at positions 0, 1, and reading the [2, 2] result row by row interleaves them as 3, 6, 2,
  // 5.
  auto [v, i] = t.topk(2, 0, true, true);
  EXPECT_EQ(values<int32_t>(v), (std::vector<int32_t>{3, 6, 2, 5}));
  EXPECT_EQ(values<int64_t>(i), (std::vector<int64_t>{2, 0, 1, 1}));
}

TEST(SortTest, ZeroDimAndEmptyInputs) {
  // A 0-dim tensor counts as a line of one element: dims 0 and -1 are both accepted, the result
  // stays 0-dim and its single index is 0.
  const Tensor s = f32({}, {4.5f});
  auto [v, i] = s.sort(0, false);
  EXPECT_EQ(v.dim(), 0);
  EXPECT_EQ(values<float>(v), std::vector<float>{4.5f});
  EXPECT_EQ(values<int64_t>(i), std::vector<int64_t>{0});
  auto [tv, ti] = s.topk(1, -1, true, true);
  EXPECT_EQ(tv.dim(), 0);
  EXPECT_EQ(values<int64_t>(ti), std::vector<int64_t>{0});
  // No elements: shapes only.
  auto [ev, ei] = Tensor({3, 0}, kF32).sort(1, false);
  EXPECT_EQ(vec(ev.sizes()), (std::vector<int64_t>{3, 0}));
  auto [zv, zi] = Tensor({0, 4}, kI64).topk(2, 1, true, true);
  // The sorted dimension still becomes k although there are no lines to search, so callers can
  // rely on the shape.
  EXPECT_EQ(vec(zi.sizes()), (std::vector<int64_t>{0, 2}));
}

TEST(SortTest, RefusalsLogUnderTheOperationsName) {
  const Tensor t = i32({2, 3}, {1, 2, 3, 4, 5, 6});
  const Tensor b = makeTensor<uint8_t>({2}, kBool, std::vector<int>{1, 0});
  struct Row {
    const char* name;
    std::function<std::tuple<Tensor, Tensor>()> call;
    const char* message;
    const char* function;
  };
  // The bad arguments lie just outside the limits: a two-dimensional tensor takes dims -2 to 1, so
  // 2 and -3 are refused, and a line of 3 takes k from 0 to 3, so 4 and -1 are. The message quotes
  // the dim as it was passed, before any wrapping.
  const Row rows[] = {
      {"topk of bool", [&] { return b.topk(1, 0, true, true); },
       "Operator \"topk\" is not implemented for dtype \"bool\".", "topk"},
      {"k beyond the line", [&] { return t.topk(4, 1, true, true); },
       "topk: k (4) is out of range for a dimension of size 3.", "topk"},
      {"negative k", [&] { return t.topk(-1, 1, false, false); },
       "topk: k (-1) is out of range for a dimension of size 3.", "topk"},
      {"topk dim", [&] { return t.topk(1, 2, true, true); }, "topk: dim (2) is out of range (ndim: 2)", "topk"},
      {"sort dim", [&] { return t.sort(-3, true); }, "sort: dim (-3) is out of range (ndim: 2)", "sort"},
      {"sort undefined", [] { return Tensor().sort(0, false); }, "sort: The tensor is undefined.", "sort"},
      {"topk undefined", [] { return Tensor().topk(0, 0, true, true); }, "topk: The tensor is undefined.", "topk"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    zktest::LogCapture log;
    auto [v, i] = r.call();
    // Both halves of the pair are undefined after a refusal, so testing either one is enough to
    // detect it.
    EXPECT_FALSE(v.defined());
    EXPECT_FALSE(i.defined());
    const auto records = log.records();
    // Stops before records[0] is read from an empty list, and requires the refusal to be logged
    // once, under the name of the operation that was called.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, err);
    EXPECT_EQ(records[0].message, r.message);
    EXPECT_EQ(records[0].function, r.function);
  }
}

}  // namespace
