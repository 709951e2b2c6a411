// Sorting and top-k along one dimension. Every line of the dimension is
// handed to a per-dtype kernel that orders (value, position) pairs.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

namespace {

// One line: its first element and the byte distance between elements.
struct Line {
  const char* in;
  int64_t inStride;
  int64_t length;
  char* values;
  int64_t valuesStride;
  char* indices;
  int64_t indicesStride;
};

template <typename T>
bool isNaN(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isnan(v);
  } else {
    return false;
  }
}

// Order of two values when `first` lists the larger ones first. NaN counts
// as larger than every number, so the order stays a strict weak ordering
// (a plain < or > with NaN is not, and std::sort may then run past the
// range). Equal values are separated by their position, which keeps equal
// values in input order and makes every result deterministic.
template <typename T>
struct Before {
  bool largerFirst;
  bool operator()(const std::pair<T, int64_t>& a, const std::pair<T, int64_t>& b) const {
    const bool an = isNaN(a.first);
    const bool bn = isNaN(b.first);
    if (an || bn) {
      if (an && bn) return a.second < b.second;
      return largerFirst ? an : bn;
    }
    if (a.first != b.first) return largerFirst ? a.first > b.first : a.first < b.first;
    return a.second < b.second;
  }
};

template <typename T>
void readLine(const Line& line, std::vector<std::pair<T, int64_t>>& pairs) {
  pairs.resize(static_cast<size_t>(line.length));
  for (int64_t p = 0; p < line.length; ++p) {
    T v;
    // memcpy: strided views need not be aligned for T.
    std::memcpy(&v, line.in + p * line.inStride, sizeof(T));
    pairs[static_cast<size_t>(p)] = {v, p};
  }
}

template <typename T>
void writeLine(const Line& line, const std::vector<std::pair<T, int64_t>>& pairs, int64_t count) {
  for (int64_t p = 0; p < count; ++p) {
    const auto& pr = pairs[static_cast<size_t>(p)];
    std::memcpy(line.values + p * line.valuesStride, &pr.first, sizeof(T));
    std::memcpy(line.indices + p * line.indicesStride, &pr.second, sizeof(int64_t));
  }
}

template <typename T>
void sortKernel(const Line& line, int64_t /*k*/, bool descending, bool /*sorted*/,
                std::vector<std::pair<T, int64_t>>& pairs) {
  readLine(line, pairs);
  std::sort(pairs.begin(), pairs.end(), Before<T>{descending});
  writeLine(line, pairs, line.length);
}

template <typename T>
void topkKernel(const Line& line, int64_t k, bool largest, bool sorted, std::vector<std::pair<T, int64_t>>& pairs) {
  readLine(line, pairs);
  const auto mid = pairs.begin() + k;
  if (sorted) {
    std::partial_sort(pairs.begin(), mid, pairs.end(), Before<T>{largest});
  } else if (k > 0) {
    // The k-th pair lands at k - 1 with the k - 1 before it ahead of it.
    std::nth_element(pairs.begin(), mid - 1, pairs.end(), Before<T>{largest});
  }
  writeLine(line, pairs, k);
}

// Where the lines of one call lie: the input, values and indices tensors
// share every size but the one at dim.
struct Frame {
  Tensor in;
  Tensor values;
  Tensor indices;
  int64_t dim;
};

// Calls fn(line) for every line along frame.dim, walking the other
// dimensions of the three tensors together.
template <typename F>
void forEachLine(const Frame& f, F&& fn) {
  std::vector<int64_t> sizes;
  std::array<std::vector<int64_t>, 3> strides;
  const Tensor* ts[3] = {&f.in, &f.values, &f.indices};
  for (int64_t k = 0; k < f.in.dim(); ++k) {
    if (k == f.dim) continue;
    sizes.push_back(f.in.sizes()[static_cast<int32_t>(k)]);
    for (int t = 0; t < 3; ++t) strides[t].push_back(ts[t]->strides()[static_cast<int32_t>(k)]);
  }
  const auto d = static_cast<int32_t>(f.dim);
  Line line{nullptr, f.in.strides()[d], f.in.sizes()[d], nullptr, f.values.strides()[d], nullptr,
            f.indices.strides()[d]};
  forEachRun<3>(sizes, {IntArrayView(strides[0]), IntArrayView(strides[1]), IntArrayView(strides[2])},
                {f.in.data_ptr<char>(), f.values.data_ptr<char>(), f.indices.data_ptr<char>()},
                [&](const std::array<char*, 3>& p, const std::array<int64_t, 3>& s, int64_t count) {
                  for (int64_t i = 0; i < count; ++i) {
                    line.in = p[0] + i * s[0];
                    line.values = p[1] + i * s[1];
                    line.indices = p[2] + i * s[2];
                    fn(line);
                  }
                });
}

// The pair list lives across the lines of one call, so a call allocates it
// once rather than once per line.
template <typename T, bool Sort>
void runLines(const Frame& f, int64_t k, bool flag, bool sorted) {
  std::vector<std::pair<T, int64_t>> pairs;
  forEachLine(f, [&](const Line& line) {
    if constexpr (Sort) {
      sortKernel<T>(line, k, flag, sorted, pairs);
    } else {
      topkKernel<T>(line, k, flag, sorted, pairs);
    }
  });
}

using LinesKernel = void (*)(const Frame&, int64_t, bool, bool);

// Indexed by ScalarType. kBool is read as its unsigned byte: false before
// true ascending. topk has no kBool kernel.
constexpr LinesKernel kSortKernels[kNumScalarTypes] = {
    runLines<uint8_t, true>, runLines<int8_t, true>, runLines<int16_t, true>, runLines<int32_t, true>,
    runLines<int64_t, true>, runLines<float, true>,  runLines<double, true>,  runLines<uint8_t, true>,
};
constexpr LinesKernel kTopkKernels[kNumScalarTypes] = {
    runLines<uint8_t, false>, runLines<int8_t, false>, runLines<int16_t, false>, runLines<int32_t, false>,
    runLines<int64_t, false>, runLines<float, false>,  runLines<double, false>,  nullptr,
};

// Allocates the results with `keep` at dim and runs the kernel over every
// line. in has at least one dimension; dim is normalised.
std::tuple<Tensor, Tensor> orderLines(const Tensor& in, int64_t dim, int64_t keep, bool flag, bool sorted,
                                      const LinesKernel* table) {
  std::vector<int64_t> shape = in.sizes().vec();
  shape[static_cast<size_t>(dim)] = keep;
  Frame f{in, Tensor(shape, in.options()), Tensor(shape, TensorOptions(kI64)), dim};
  if (!f.values.defined() || !f.indices.defined()) return {Tensor(), Tensor()};
  // Without elements there is no line to order (and the other sizes may
  // multiply to more lines than could be counted).
  if (in.numel() != 0 && keep != 0) table[static_cast<uint8_t>(in.dtype())](f, keep, flag, sorted);
  return {f.values, f.indices};
}

// A 0-dim tensor is one line of one element; its results are 0-dim too.
std::tuple<Tensor, Tensor> asScalar(std::tuple<Tensor, Tensor> r) {
  auto& [v, i] = r;
  if (!v.defined()) return r;
  return {v.reshape({}), i.reshape({})};
}

}  // namespace

std::tuple<Tensor, Tensor> Tensor::sort(int64_t dim, bool descending) const {
  if (!defined()) {
    SPDLOG_ERROR("sort: The tensor is undefined.");
    return {Tensor(), Tensor()};
  }
  const int64_t n = std::max<int64_t>(this->dim(), 1);
  if (dim < -n || dim >= n) {
    SPDLOG_ERROR("sort: dim ({}) is out of range (ndim: {})", dim, this->dim());
    return {Tensor(), Tensor()};
  }
  const int64_t d = dim < 0 ? dim + n : dim;
  if (this->dim() == 0) return asScalar(orderLines(reshape({1}), 0, 1, descending, true, kSortKernels));
  return orderLines(*this, d, shape_[static_cast<size_t>(d)], descending, true, kSortKernels);
}

std::tuple<Tensor, Tensor> Tensor::topk(int64_t k, int64_t dim, bool largest, bool sorted) const {
  if (dtype() == kBool) {
    SPDLOG_ERROR("Operator \"topk\" is not implemented for dtype \"bool\".");
    return {Tensor(), Tensor()};
  }
  if (!defined()) {
    SPDLOG_ERROR("topk: The tensor is undefined.");
    return {Tensor(), Tensor()};
  }
  const int64_t n = std::max<int64_t>(this->dim(), 1);
  if (dim < -n || dim >= n) {
    SPDLOG_ERROR("topk: dim ({}) is out of range (ndim: {})", dim, this->dim());
    return {Tensor(), Tensor()};
  }
  const int64_t d = dim < 0 ? dim + n : dim;
  const int64_t length = this->dim() == 0 ? 1 : shape_[static_cast<size_t>(d)];
  // The results would otherwise be filled from beyond the line.
  if (k < 0 || k > length) {
    SPDLOG_ERROR("topk: k ({}) is out of range for a dimension of size {}.", k, length);
    return {Tensor(), Tensor()};
  }
  if (this->dim() == 0) {
    if (k == 0) return orderLines(reshape({1}), 0, 0, largest, sorted, kTopkKernels);
    return asScalar(orderLines(reshape({1}), 0, 1, largest, sorted, kTopkKernels));
  }
  return orderLines(*this, d, k, largest, sorted, kTopkKernels);
}

}  // namespace quenlark::kestrel
