#include <cstdint>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"
#include "undefined_guard.h"

namespace quenlark::kestrel {

namespace {

template <int Bytes>
void copyStrided(char* dst, const char* src, int64_t ds, int64_t ss, int64_t count) {
  for (int64_t i = 0; i < count; ++i) std::memcpy(dst + i * ds, src + i * ss, Bytes);
}

// One inner run of copy_. Elements move in index order, so a source that
// overlaps the destination is read after the earlier writes of the run;
// only runs that do not overlap take the block copy.
void copyRun(char* dst, const char* src, int64_t ds, int64_t ss, int64_t count, int itemsize) {
  if (ds == itemsize && ss == itemsize) {
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const auto s = reinterpret_cast<uintptr_t>(src);
    const auto bytes = static_cast<uintptr_t>(count) * static_cast<uintptr_t>(itemsize);
    if (d + bytes <= s || s + bytes <= d) {
      std::memcpy(dst, src, bytes);
      return;
    }
  }
  switch (itemsize) {
    case 1: copyStrided<1>(dst, src, ds, ss, count); break;
    case 2: copyStrided<2>(dst, src, ds, ss, count); break;
    case 4: copyStrided<4>(dst, src, ds, ss, count); break;
    case 8: copyStrided<8>(dst, src, ds, ss, count); break;
    default: break;
  }
}

}  // namespace

Tensor& Tensor::copy_(const Tensor& src) {
  if (&src == this) return *this;
  if (dtype() != src.dtype()) {
    SPDLOG_ERROR("copy_: Not implemented yet for the case where this tensor and src tensor have different type.");
    return *this;
  }
  if (!defined()) return *this;  // two undefined tensors: nothing to move
  std::vector<int64_t> dshape = shape_;
  std::vector<int64_t> dstrides = strides_;
  if (dshape.empty()) {
    dshape = {1};
    dstrides = {itemsize_};
  }
  std::vector<int64_t> sshape = src.shape_;
  std::vector<int64_t> sstrides = src.strides_;
  if (sshape.size() < dshape.size()) {
    // Leading size-1 dimensions: any stride serves, none is ever stepped.
    const size_t missing = dshape.size() - sshape.size();
    sshape.insert(sshape.begin(), missing, 1);
    sstrides.insert(sstrides.begin(), missing, 0);
  }
  std::vector<int64_t> ratios;
  if (!broadcastRatiosTo(dshape.data(), static_cast<int>(dshape.size()), sshape.data(),
                         static_cast<int>(sshape.size()), ratios)) {
    SPDLOG_ERROR("copy_: src tensor must be broadcastable to this tensor but it is not.");
    return *this;
  }
  for (size_t i = 0; i < ratios.size(); ++i) {
    if (ratios[i] != 1) sstrides[i] = 0;
  }
  const int itemsize = itemsize_;
  forEachRun<2>(dshape, {IntArrayView(dstrides), IntArrayView(sstrides)},
                {data_ptr<char>(), src.data_ptr<char>()},
                [itemsize](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  copyRun(p[0], p[1], s[0], s[1], count, itemsize);
                });
  return *this;
}

Tensor& Tensor::fill_(double value) {
  if (!defined()) {
    SPDLOG_ERROR("Invalid dtype");
    return *this;
  }
  const Tensor scalar = scalarTensor(value, options_);
  if (scalar.defined()) copy_(scalar);
  return *this;
}

Tensor Tensor::clone() const {
  KESTREL_REFUSE_UNDEFINED("clone");
  Tensor out(shape_, options_);
  if (out.defined()) out.copy_(*this);
  return out;
}

Tensor Tensor::contiguous() const {
  if (is_contiguous()) return *this;
  return clone();
}

Tensor Tensor::flip(IntArrayView dims) const {
  KESTREL_REFUSE_UNDEFINED("flip");
  const int64_t n = dim();
  if (n == 0 || numel() == 1) return clone();
  std::vector<bool> flipped(n, false);
  for (int64_t d : dims) {
    if (d < -n || d > n - 1) {
      SPDLOG_ERROR("flip: dim ({}) in dims is out of range (ndim: {})", d, n);
      return Tensor();
    }
    const int64_t k = d < 0 ? d + n : d;
    flipped[k] = !flipped[k];  // listed twice: unflipped again
  }
  std::vector<int64_t> strides = strides_;
  int64_t offset = offset_;
  for (int64_t k = 0; k < n; ++k) {
    if (!flipped[k] || shape_[k] == 0) continue;
    // Start at the last element of the dimension and walk back. Measured
    // from the old stride, so a dimension that already ran backwards (an
    // as_strided view) is reversed correctly too.
    offset += strides_[k] * (shape_[k] - 1);
    strides[k] = -strides_[k];
  }
  return withLayout(shape_, std::move(strides), offset).clone();
}

Tensor Tensor::repeat(IntArrayView repeats) const {
  KESTREL_REFUSE_UNDEFINED("repeat");
  bool allOne = true;
  for (int64_t c : repeats) {
    if (c < 0) {
      SPDLOG_ERROR("repeat: Invalid repeat count ({}) in {}", c, shapeToString(repeats));
      return Tensor();
    }
    if (c != 1) allOne = false;
  }
  if (allOne) return *this;
  Tensor t = *this;
  std::vector<int64_t> counts = repeats.vec();
  if (counts.size() < shape_.size()) {
    counts.insert(counts.begin(), shape_.size() - counts.size(), 1);
  } else if (counts.size() > shape_.size()) {
    std::vector<int64_t> shape = shape_;
    shape.insert(shape.begin(), counts.size() - shape_.size(), 1);
    t = reshape(shape);
    if (!t.defined()) return t;
  }
  const size_t n = counts.size();
  std::vector<int64_t> outShape(n);
  for (size_t i = 0; i < n; ++i) {
    if (__builtin_mul_overflow(t.shape_[i], counts[i], &outShape[i])) {
      SPDLOG_ERROR("repeat: The repeated shape of {} by {} is too large.", shapeToString(t.shape_),
                   shapeToString(counts));
      return Tensor();
    }
  }
  Tensor out(outShape, options_);
  // A count of 0 leaves nothing to fill; writing the first tile would land
  // outside the empty block.
  if (!out.defined() || out.numel() == 0) return out;
  // The result seen as (count, size) pairs per dimension: tile j, element k
  // of dimension i sits at (j * size + k) * stride. One broadcast copy of t
  // over the count dimensions fills every tile.
  std::vector<int64_t> tiledShape;
  std::vector<int64_t> tiledStrides;
  std::vector<int64_t> srcShape;
  std::vector<int64_t> srcStrides;
  for (size_t i = 0; i < n; ++i) {
    tiledShape.insert(tiledShape.end(), {counts[i], t.shape_[i]});
    tiledStrides.insert(tiledStrides.end(), {out.strides_[i] * t.shape_[i], out.strides_[i]});
    srcShape.insert(srcShape.end(), {1, t.shape_[i]});
    srcStrides.insert(srcStrides.end(), {0, t.strides_[i]});
  }
  Tensor tiles = out.withLayout(std::move(tiledShape), std::move(tiledStrides), 0);
  tiles.copy_(t.withLayout(std::move(srcShape), std::move(srcStrides), t.offset_));
  return out;
}

}  // namespace quenlark::kestrel
