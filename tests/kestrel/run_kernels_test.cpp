// The element-wise, reduction and softmax loops that run a kernel once per
// inner run, against references that visit one element at a time: every
// loop form (contiguous operands, a repeated single element, strided views,
// columns side by side, columns folded several at once, lines of softmax
// along the last and an inner dimension) gives the same bits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "kestrel/free_functions.h"
#include "kestrel/functional.h"
#include "kestrel_test_util.h"

namespace {

using namespace kt;

// Values whose sums depend on the order they are added in, with the
// special values every fold must treat the same way.
std::vector<float> orderSensitive(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const float pool[] = {1e8f, -1e8f, 1.0f, 3.0f, -0.0f, 0.0f, 0.1f, 7e-3f, -2.5f, 123456.7f};
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = pool[rng() % std::size(pool)] * (1.0f + static_cast<float>(rng() % 97) / 1024.0f);
  return v;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

void expectSameBits(const Tensor& got, const std::vector<float>& want) {
  ASSERT_TRUE(got.defined());
  const std::vector<float> v = values<float>(got);
  ASSERT_EQ(v.size(), want.size());
  for (size_t i = 0; i < v.size(); ++i) ASSERT_TRUE(sameBits(v[i], want[i])) << "element " << i << ": " << v[i] << " vs " << want[i];
}

// sum(dim) of a [rows, cols] float tensor, folded one element at a time in
// increasing position from the seed the reduction takes: the first element
// when the tensor holds fewer than D * D elements, else 0.
std::vector<float> referenceSum(const std::vector<float>& x, int64_t rows, int64_t cols, int64_t dim) {
  const int64_t D = dim == 0 ? rows : cols, outputs = dim == 0 ? cols : rows;
  const bool firstSeeds = rows * cols < D * D;
  std::vector<float> out(static_cast<size_t>(outputs));
  for (int64_t o = 0; o < outputs; ++o) {
    auto at = [&](int64_t k) { return dim == 0 ? x[k * cols + o] : x[o * cols + k]; };
    float acc = firstSeeds ? at(0) : 0.0f;
    for (int64_t k = firstSeeds ? 1 : 0; k < D; ++k) acc += at(k);
    out[o] = acc;
  }
  return out;
}

TEST(RunKernelsTest, SumsAlongADimFoldEveryColumnInOrder) {
  // Columns side by side (dim 0, in bands of accumulators), sixteen,
  // eight and single contiguous columns at once (dim 1), each also
  // through a transposed view, whose columns are strided.
  const std::tuple<int64_t, int64_t> shapes[] = {{7, 1100}, {40, 37}, {37, 129}, {11, 40}, {5, 3}, {300, 9}, {1, 1}};
  for (const auto& [rows, cols] : shapes)
    for (int64_t dim : {0, 1}) {
      SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + ", dim " + std::to_string(dim));
      const std::vector<float> x = orderSensitive(rows * cols, static_cast<unsigned>(rows * 31 + cols));
      const Tensor t = f32({rows, cols}, x);
      expectSameBits(t.sum(dim, false), referenceSum(x, rows, cols, dim));
      // The same sums over the transpose's other dim.
      expectSameBits(t.transpose(0, 1).contiguous().transpose(0, 1).sum(dim, false), referenceSum(x, rows, cols, dim));
      expectSameBits(t.transpose(0, 1).sum(1 - dim, false), referenceSum(x, rows, cols, dim));
    }
}

TEST(RunKernelsTest, MaxAndMinKeepTheFirstOfEqualValuesAndPassOverNaN) {
  // Twenty columns folded at once, zeros of both signs and NaN inside.
  const int64_t rows = 20, cols = 9;
  std::vector<float> x(static_cast<size_t>(rows * cols));
  std::mt19937 rng(3);
  const float pool[] = {0.0f, -0.0f, kNaN, 1.0f, -1.0f};
  for (float& v : x) v = pool[rng() % std::size(pool)];
  const Tensor t = f32({rows, cols}, x);
  const auto [maxValues, maxIndices] = t.max(1, false);
  const auto [minValues, minIndices] = t.min(1, false);
  std::vector<float> wantMax, wantMin;
  for (int64_t r = 0; r < rows; ++r) {
    float hi = x[r * cols], lo = x[r * cols];
    for (int64_t c = 1; c < cols; ++c) {
      const float v = x[r * cols + c];
      hi = v > hi ? v : hi;
      lo = v < lo ? v : lo;
    }
    wantMax.push_back(hi);
    wantMin.push_back(lo);
  }
  expectSameBits(maxValues, wantMax);
  expectSameBits(minValues, wantMin);
  // The same through the all-elements reduction of each row.
  for (int64_t r = 0; r < rows; ++r) {
    const Tensor row = t.select(0, r);
    expectSameBits(row.max(), {wantMax[static_cast<size_t>(r)]});
    expectSameBits(row.min(), {wantMin[static_cast<size_t>(r)]});
  }
}

TEST(RunKernelsTest, BroadcastAndStridedOperandsGiveTheElementResults) {
  const int64_t rows = 6, cols = 37;
  const std::vector<float> a = orderSensitive(rows * cols, 1), row = orderSensitive(cols, 2),
                           column = orderSensitive(rows, 3);
  const Tensor ta = f32({rows, cols}, a);
  const Tensor tr = f32({cols}, row), tc = f32({rows, 1}, column);
  std::vector<float> plusRow, plusColumn, timesTransposed, minusScalar;
  const Tensor square = f32({cols, cols}, orderSensitive(cols * cols, 4));
  const std::vector<float> sq = values<float>(square);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      plusRow.push_back(a[r * cols + c] + row[c]);
      plusColumn.push_back(a[r * cols + c] + column[r]);
      minusScalar.push_back(a[r * cols + c] - 2.5f);
    }
  for (int64_t r = 0; r < cols; ++r)
    for (int64_t c = 0; c < cols; ++c) timesTransposed.push_back(sq[r * cols + c] * sq[c * cols + r]);
  expectSameBits(ta + tr, plusRow);
  expectSameBits(tr + ta, plusRow);
  expectSameBits(ta + tc, plusColumn);
  expectSameBits(ta - 2.5, minusScalar);
  expectSameBits(square * square.transpose(0, 1), timesTransposed);
  // In place, through the view's strides.
  Tensor target = f32({cols, cols}, sq);
  Tensor view = target.transpose(0, 1);
  view += square;
  std::vector<float> wantInPlace(sq.size());
  for (int64_t r = 0; r < cols; ++r)
    for (int64_t c = 0; c < cols; ++c) wantInPlace[c * cols + r] = sq[c * cols + r] + sq[r * cols + c];
  expectSameBits(target, wantInPlace);
}

TEST(RunKernelsTest, SoftmaxGivesTheValuesOfItsChainOfOperations) {
  // Lines along the last dim in groups of sixteen and a remainder, lines
  // across two bands of columns; spreads that make exp subnormal or zero,
  // infinities and NaN among ordinary values.
  const std::vector<int64_t> shapes[] = {{37, 129}, {3, 1030}, {2, 5, 17}, {1, 1}};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> spread(-12.0f, 12.0f);
  const float specials[] = {-95.0f, -200.0f, -kInf, kInf, kNaN, 88.0f, 0.0f, -0.0f};
  for (const auto& shape : shapes) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = rng() % 50 == 0 ? specials[rng() % std::size(specials)] : spread(rng);
    const Tensor t = makeTensor<float>(shape, kF32, x);
    for (int64_t dim = 0; dim < static_cast<int64_t>(shape.size()); ++dim) {
      SCOPED_TRACE("dim " + std::to_string(dim) + " of a tensor of " + std::to_string(n));
      const Tensor m = std::get<0>(t.max(dim, true));
      const Tensor e = exp(t - m);
      const Tensor chain = e / e.sum(dim, true);
      expectSameBits(softmax(t, dim), values<float>(chain));
      // float64 along the same path.
      const Tensor d = t.to(kF64);
      const Tensor ed = exp(d - std::get<0>(d.max(dim, true)));
      const std::vector<double> want = values<double>(ed / ed.sum(dim, true));
      const std::vector<double> got = values<double>(softmax(d, dim));
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(std::memcmp(&got[i], &want[i], sizeof(double)) == 0 || (std::isnan(got[i]) && std::isnan(want[i])))
            << "element " << i;
    }
  }
}

TEST(RunKernelsTest, SoftmaxExponentialsAreThoseOfTheLibraryFunction) {
  // Floats from -104 to 0 some ten thousand units in the last place
  // apart, subnormal results included: one line of softmax whose maximum
  // is 0.
  std::vector<float> x;
  for (float v = -104.0f; v < 0.0f; v = std::nextafter(v + v * -1e-3f, 1.0f)) x.push_back(v);
  x.push_back(0.0f);
  const Tensor t = f32({static_cast<int64_t>(x.size())}, x);
  const Tensor e = exp(t - std::get<0>(t.max(0, true)));
  expectSameBits(softmax(t, 0), values<float>(e / e.sum(0, true)));
}

}  // namespace
