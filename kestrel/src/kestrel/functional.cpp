// Neural-network layer functions. Each computes in the element type of its
// (float) input, one rounded operation at a time, in the order the chain of
// tensor operations it stands for would: sums fold in increasing position,
// a double operand of a float32 tensor is rounded to float32 first.

#include "kestrel/functional.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <spdlog/spdlog.h>

#include "kestrel/free_functions.h"
#include "softmax_lines.h"

namespace quenlark::kestrel {

namespace {

// Integer and bool inputs compute in float32, the type exp, mean and the
// divisions by a double give them; float64 stays float64. The result is
// contiguous.
Tensor floatInput(const Tensor& t) {
  if (t.dtype() == kF32 || t.dtype() == kF64) return t.contiguous();
  return t.to(kF32);
}

// The dtype a product or sum of float operands promotes to.
ScalarType floatPromote(std::initializer_list<ScalarType> types) {
  for (ScalarType t : types) {
    if (t == kF64) return kF64;
  }
  return kF32;
}

template <typename T>
T asT(double v) {
  return static_cast<T>(v);  // rounds to float32 for T = float
}

// Normalises `rows` contiguous rows of m elements in place: biased
// variance, y = (x - mean) / sqrt(var + eps).
template <typename T>
void normaliseRows(T* data, int64_t rows, int64_t m, double eps) {
  const T count = asT<T>(static_cast<double>(m));
  const T e = asT<T>(eps);
  for (int64_t r = 0; r < rows; ++r) {
    T* row = data + r * m;
    T sum = 0;
    for (int64_t k = 0; k < m; ++k) sum += row[k];
    const T mean = sum / count;
    T sq = 0;
    for (int64_t k = 0; k < m; ++k) {
      row[k] = row[k] - mean;
      sq += row[k] * row[k];
    }
    const T denom = std::sqrt(sq / count + e);
    for (int64_t k = 0; k < m; ++k) row[k] = row[k] / denom;
  }
}

// x as a new contiguous float tensor, normalised in rows of m elements.
Tensor normalised(const Tensor& input, int64_t m, double eps) {
  Tensor x = floatInput(input);
  if (!x.defined()) return x;
  // floatInput may hand back the input itself; never write into it.
  if (x.tensorData().storage == input.tensorData().storage || x.tensorData().data == input.tensorData().data) {
    x = x.clone();
    if (!x.defined()) return x;
  }
  const int64_t rows = m == 0 ? 0 : x.numel() / m;
  if (x.dtype() == kF32) {
    normaliseRows(x.data_ptr<float>(), rows, m, eps);
  } else {
    normaliseRows(x.data_ptr<double>(), rows, m, eps);
  }
  return x;
}

// out[o, c, i] = y[o, c, i] * w[c] + b[c] over y seen as [outer, ch, inner];
// w or b may be absent (null). All of R.
template <typename R>
void affine(R* y, int64_t outer, int64_t ch, int64_t inner, const R* w, const R* b) {
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t c = 0; c < ch; ++c) {
      R* p = y + (o * ch + c) * inner;
      for (int64_t i = 0; i < inner; ++i) {
        R v = p[i];
        if (w != nullptr) v = v * w[c];
        if (b != nullptr) v = v + b[c];
        p[i] = v;
      }
    }
  }
}

// y (contiguous float) scaled and shifted per channel by weight and bias,
// each optional (undefined), in the dtype the operands promote to.
Tensor applyAffine(const Tensor& y, int64_t outer, int64_t ch, int64_t inner, const Tensor& weight,
                   const Tensor& bias) {
  if (!weight.defined() && !bias.defined()) return y;
  const ScalarType r = floatPromote({y.dtype(), weight.defined() ? weight.dtype() : kF32,
                                     bias.defined() ? bias.dtype() : kF32});
  // y is a fresh tensor: the same dtype writes into it.
  Tensor out = y.to(r);
  const Tensor w = weight.defined() ? weight.to(r).contiguous() : Tensor();
  const Tensor b = bias.defined() ? bias.to(r).contiguous() : Tensor();
  if (!out.defined() || (weight.defined() && !w.defined()) || (bias.defined() && !b.defined())) return Tensor();
  if (r == kF32) {
    affine(out.data_ptr<float>(), outer, ch, inner, w.defined() ? w.data_ptr<float>() : nullptr,
           b.defined() ? b.data_ptr<float>() : nullptr);
  } else {
    affine(out.data_ptr<double>(), outer, ch, inner, w.defined() ? w.data_ptr<double>() : nullptr,
           b.defined() ? b.data_ptr<double>() : nullptr);
  }
  return out;
}

template <typename T>
void softplusAll(T* data, int64_t n) {
  for (int64_t k = 0; k < n; ++k) data[k] = std::log(std::exp(data[k]) + T(1));
}

// A writable contiguous float copy of the input.
Tensor floatCopy(const Tensor& input) {
  Tensor x = floatInput(input);
  if (x.defined() && x.tensorData().data == input.tensorData().data) x = x.clone();
  return x;
}

// Float32 group statistics and the per-channel multiply-then-add of one
// group of cg channels of hw elements each.
void groupNormF32Group(const float* x, float* out, int64_t cg, int64_t hw, const float* w, const float* b,
                       int64_t firstChannel, double eps) {
  const int64_t f = cg * hw;
  if (f == 0) return;
  const float m0 = x[0];
  float s1 = 0.0f;
  float s2 = 0.0f;
  // Shifting by the first element keeps the sums small for data far from 0.
  int64_t k = 0;
  for (; k + 4 <= f; k += 4) {
    const float d0 = x[k] - m0;
    const float d1 = x[k + 1] - m0;
    const float d2 = x[k + 2] - m0;
    const float d3 = x[k + 3] - m0;
    s1 += d0;
    s2 += d0 * d0;
    s1 += d1;
    s2 += d1 * d1;
    s1 += d2;
    s2 += d2 * d2;
    s1 += d3;
    s2 += d3 * d3;
  }
  for (; k < f; ++k) {
    const float d = x[k] - m0;
    s1 += d;
    s2 += d * d;
  }
  const float ff = static_cast<float>(f);
  const float var = (s2 - s1 * s1 / ff) / ff;
  const float mean = m0 + s1 / ff;
  // Rounding can leave the variance of a near-constant group slightly
  // negative; it counts as 0, so the scale stays 1 / sqrt(eps).
  const double v = var < 0.0f ? 0.0 : static_cast<double>(var);
  const float inv = static_cast<float>(1.0 / std::sqrt(eps + v));
  for (int64_t j = 0; j < cg; ++j) {
    const int64_t c = firstChannel + j;
    const float scale = w[c] * inv;
    const float shift = (-scale) * mean + b[c];
    const float* src = x + j * hw;
    float* dst = out + j * hw;
    int64_t i = 0;
    for (; i + 4 <= hw; i += 4) {
      const float p0 = src[i] * scale;
      const float p1 = src[i + 1] * scale;
      const float p2 = src[i + 2] * scale;
      const float p3 = src[i + 3] * scale;
      dst[i] = p0 + shift;
      dst[i + 1] = p1 + shift;
      dst[i + 2] = p2 + shift;
      dst[i + 3] = p3 + shift;
    }
    for (; i < hw; ++i) {
      const float p = src[i] * scale;
      dst[i] = p + shift;
    }
  }
}

template <typename T>
void avgPool(const T* x, T* out, int64_t planes, int64_t h, int64_t w, int64_t kh, int64_t kw, int64_t sh, int64_t sw,
             int64_t oh, int64_t ow) {
  const T count = asT<T>(static_cast<double>(kh * kw));
  for (int64_t p = 0; p < planes; ++p) {
    const T* plane = x + p * h * w;
    for (int64_t i = 0; i < oh; ++i) {
      for (int64_t j = 0; j < ow; ++j) {
        const T* win = plane + i * sh * w + j * sw;
        // The sum over the window's columns first, then over its rows.
        T total = 0;
        for (int64_t r = 0; r < kh; ++r) {
          T row = 0;
          for (int64_t c = 0; c < kw; ++c) row += win[r * w + c];
          total = r == 0 ? row : total + row;
        }
        *out++ = total / count;
      }
    }
  }
}

int64_t clampIndex(int64_t v, int64_t size) { return std::clamp<int64_t>(v, 0, size - 1); }

// Source rows or columns of one output axis, computed once per output
// position and reused for every channel.
struct Axis {
  std::vector<int64_t> i0;
  std::vector<int64_t> i1;
  std::vector<float> weight;
};

float halfPixelSource(int64_t i, float scale) {
  const float a = static_cast<float>(i) + 0.5f;
  const float b = a * scale;
  return b - 0.5f;
}

Axis nearestAxis(int64_t in, int64_t out) {
  Axis a;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int64_t i = 0; i < out; ++i) {
    const float src = halfPixelSource(i, scale);
    // Truncated toward zero, not rounded; src lies in (-1, in).
    a.i0.push_back(clampIndex(static_cast<int64_t>(src), in));
  }
  return a;
}

Axis bilinearAxis(int64_t in, int64_t out) {
  Axis a;
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int64_t i = 0; i < out; ++i) {
    const float src = halfPixelSource(i, scale);
    const float fl = std::floor(src);
    const auto f = static_cast<int64_t>(fl);
    const int64_t lo = clampIndex(f, in);
    a.i0.push_back(lo);
    a.i1.push_back(clampIndex(f + 1, in));
    // Measured from the clamped neighbour: at the borders both neighbours
    // are one element and the weight has no effect.
    a.weight.push_back(src - static_cast<float>(lo));
  }
  return a;
}

// The source positions of every output row and column come precomputed
// in the axes, so each plane is written in order.
template <typename T>
void interpolateNearest(const T* x, T* out, int64_t planes, int64_t hin, int64_t win, const Axis& rows,
                        const Axis& cols) {
  const int64_t hout = static_cast<int64_t>(rows.i0.size());
  const int64_t wout = static_cast<int64_t>(cols.i0.size());
  for (int64_t p = 0; p < planes; ++p) {
    const T* plane = x + p * hin * win;
    for (int64_t i = 0; i < hout; ++i) {
      const T* src = plane + rows.i0[i] * win;
      for (int64_t j = 0; j < wout; ++j) *out++ = src[cols.i0[j]];
    }
  }
}

template <typename T>
void interpolateBilinear(const T* x, T* out, int64_t planes, int64_t hin, int64_t win, const Axis& rows,
                         const Axis& cols) {
  const int64_t hout = static_cast<int64_t>(rows.i0.size());
  const int64_t wout = static_cast<int64_t>(cols.i0.size());
  for (int64_t p = 0; p < planes; ++p) {
    const T* plane = x + p * hin * win;
    for (int64_t i = 0; i < hout; ++i) {
      const T* r0 = plane + rows.i0[i] * win;
      const T* r1 = plane + rows.i1[i] * win;
      const T ah = static_cast<T>(rows.weight[i]);
      for (int64_t j = 0; j < wout; ++j) {
        const int64_t w0 = cols.i0[j];
        const int64_t w1 = cols.i1[j];
        const T aw = static_cast<T>(cols.weight[j]);
        const T top = (r0[w1] - r0[w0]) * aw + r0[w0];
        const T bottom = (r1[w1] - r1[w0]) * aw + r1[w0];
        *out++ = (bottom - top) * ah + top;
      }
    }
  }
}

}  // namespace

Tensor softmax(const Tensor& input, int64_t dim) {
  if (!input.defined()) {
    SPDLOG_ERROR("softmax: The tensor is undefined.");
    return Tensor();
  }
  if (input.dtype() == kBool) {
    SPDLOG_ERROR("softmax is not implemented for dtype \"bool\".");
    return Tensor();
  }
  const int64_t n = std::max<int64_t>(input.dim(), 1);
  if (dim < -n || dim >= n) {
    SPDLOG_ERROR("softmax: dim ({}) is out of range (ndim: {})", dim, input.dim());
    return Tensor();
  }
  const int64_t d = dim < 0 ? dim + n : dim;
  // Read in place when the input already is a contiguous float tensor.
  const Tensor x = floatInput(input);
  if (!x.defined()) return x;
  Tensor out(x.sizes(), x.options());
  if (!out.defined() || out.numel() == 0) return out;
  int64_t pre = 1;
  int64_t post = 1;
  const int64_t s = input.dim() == 0 ? 1 : input.size(d);
  for (int64_t k = 0; k < input.dim(); ++k) {
    if (k < d) pre *= input.size(k);
    if (k > d) post *= input.size(k);
  }
  if (x.dtype() == kF32) {
    detail::softmaxLines(x.data_ptr<const float>(), out.data_ptr<float>(), pre, s, post);
  } else {
    detail::softmaxLines(x.data_ptr<const double>(), out.data_ptr<double>(), pre, s, post);
  }
  return out;
}

Tensor softplus(const Tensor& input) {
  if (!input.defined()) {
    SPDLOG_ERROR("softplus: The tensor is undefined.");
    return Tensor();
  }
  Tensor x = floatCopy(input);
  if (!x.defined()) return x;
  if (x.dtype() == kF32) {
    softplusAll(x.data_ptr<float>(), x.numel());
  } else {
    softplusAll(x.data_ptr<double>(), x.numel());
  }
  return x;
}

Tensor pad(const Tensor& input, IntArrayView pad, enumtype mode, double value) {
  if (mode != enumtype::kConstant) {
    SPDLOG_ERROR("Currently, pad supports enumtype::kConstant only.");
    return Tensor();
  }
  return constant_pad_nd(input, pad, value);
}

Tensor ConstantPad2d::forward(const Tensor& input) const {
  return pad(input, IntArrayView(padding), enumtype::kConstant, value);
}

Tensor layer_norm(const Tensor& input, const LayerNormOptions& options) {
  if (!input.defined()) {
    SPDLOG_ERROR("layer_norm: The tensor is undefined.");
    return Tensor();
  }
  const auto& norm = options.normalized_shape;
  const int64_t k = static_cast<int64_t>(norm.size());
  const int64_t n = input.dim();
  bool matches = k <= n;
  for (int64_t i = 0; matches && i < k; ++i) matches = input.size(n - k + i) == norm[static_cast<size_t>(i)];
  if (!matches) {
    SPDLOG_ERROR("Input tensor shape doesn't match normalized shape option.");
    return Tensor();
  }
  int64_t m = 1;
  for (int64_t s : norm) m *= s;
  const bool affine = options.weight.numel() != 0;
  if (affine) {
    if (!options.bias.defined()) {
      SPDLOG_ERROR("layer_norm: A weight needs a bias.");
      return Tensor();
    }
    if (options.weight.numel() != m || options.bias.numel() != m) {
      SPDLOG_ERROR("layer_norm: weight ({} elements) and bias ({} elements) must have the normalized shape {}.",
                   options.weight.numel(), options.bias.numel(), shapeToString(norm));
      return Tensor();
    }
  }
  Tensor y = normalised(input, m, options.eps);
  if (!y.defined() || !affine) return y;
  return applyAffine(y, m == 0 ? 0 : y.numel() / m, m, 1, options.weight, options.bias);
}

Tensor instance_norm(const Tensor& input, const InstanceNormOptions& options) {
  if (!input.defined()) {
    SPDLOG_ERROR("instance_norm: The tensor is undefined.");
    return Tensor();
  }
  if (input.dim() < 2) {
    SPDLOG_ERROR("instance_norm: The input must have at least 2 dimensions [N, Ch, ...], got {}.",
                 shapeToString(input.sizes()));
    return Tensor();
  }
  const int64_t batch = input.size(0);
  const int64_t ch = input.size(1);
  for (const Tensor* t : {&options.weight, &options.bias}) {
    if (t->defined() && t->numel() != ch) {
      SPDLOG_ERROR("instance_norm: weight and bias must hold {} elements, one per channel, got {}.", ch, t->numel());
      return Tensor();
    }
  }
  const int64_t m = batch * ch == 0 ? 0 : input.numel() / (batch * ch);
  Tensor y = normalised(input, m, options.eps);
  if (!y.defined()) return y;
  return applyAffine(y, batch, ch, m, options.weight, options.bias);
}

Tensor group_norm(const Tensor& input, const GroupNormOptions& options) {
  if (!input.defined()) {
    SPDLOG_ERROR("group_norm: The tensor is undefined.");
    return Tensor();
  }
  if (input.dim() < 2) {
    SPDLOG_ERROR("group_norm: The input must have at least 2 dimensions [N, Ch, ...], got {}.",
                 shapeToString(input.sizes()));
    return Tensor();
  }
  const int64_t batch = input.size(0);
  const int64_t ch = input.size(1);
  const int64_t g = options.num_groups;
  if (g <= 0 || ch % g != 0) {
    SPDLOG_ERROR("group_norm: The number of groups ({}) must be positive and divide the number of channels ({}).", g,
                 ch);
    return Tensor();
  }
  const Tensor& weight = options.weight;
  const Tensor& bias = options.bias;
  if (!weight.defined() || !bias.defined() || weight.numel() != ch || bias.numel() != ch) {
    SPDLOG_ERROR("group_norm: weight and bias must both hold {} elements, one per channel.", ch);
    return Tensor();
  }
  const int64_t spatial = batch * ch == 0 ? 0 : input.numel() / (batch * ch);
  if (input.dtype() == kF32 && weight.dtype() == kF32 && bias.dtype() == kF32 && input.dim() == 4) {
    const Tensor x = input.contiguous();
    const Tensor w = weight.contiguous();
    const Tensor b = bias.contiguous();
    Tensor out(input.sizes(), TensorOptions(kF32));
    if (!x.defined() || !w.defined() || !b.defined() || !out.defined()) return Tensor();
    const int64_t cg = ch / g;
    const int64_t f = cg * spatial;
    for (int64_t grp = 0; grp < batch * g; ++grp) {
      groupNormF32Group(x.data_ptr<float>() + grp * f, out.data_ptr<float>() + grp * f, cg, spatial,
                        w.data_ptr<float>(), b.data_ptr<float>(), (grp % g) * cg, options.eps);
    }
    return out;
  }
  const int64_t m = batch * g == 0 ? 0 : input.numel() / (batch * g);
  Tensor y = normalised(input, m, options.eps);
  if (!y.defined()) return y;
  return applyAffine(y, batch, ch, spatial, weight, bias);
}

Tensor avg_pool2d(const Tensor& input, const AvgPool2dOptions& options) {
  if (!input.defined()) {
    SPDLOG_ERROR("avg_pool2d: The tensor is undefined.");
    return Tensor();
  }
  const int64_t n = input.dim();
  if (n < 2) {
    SPDLOG_ERROR("avg_pool2d: The input must have at least 2 dimensions, got {}.", shapeToString(input.sizes()));
    return Tensor();
  }
  const int64_t h = input.size(n - 2);
  const int64_t w = input.size(n - 1);
  const auto [kh, kw] = options.kernel_size;
  const auto [sh, sw] = options.stride;
  // Windows must lie inside the input: a stride of 0 would divide by 0 and
  // a kernel larger than the input would read past it.
  if (kh < 1 || kw < 1 || sh < 1 || sw < 1 || kh > h || kw > w) {
    SPDLOG_ERROR("avg_pool2d: kernel ({}, {}) and stride ({}, {}) do not fit an input of {} x {}.", kh, kw, sh, sw, h,
                 w);
    return Tensor();
  }
  const int64_t oh = (h - kh) / sh + 1;
  const int64_t ow = (w - kw) / sw + 1;
  std::vector<int64_t> shape = input.sizes().vec();
  shape[static_cast<size_t>(n - 2)] = oh;
  shape[static_cast<size_t>(n - 1)] = ow;
  const Tensor x = floatInput(input);
  if (!x.defined()) return x;
  Tensor out(shape, x.options());
  if (!out.defined() || out.numel() == 0) return out;
  const int64_t planes = x.numel() / (h * w);
  if (x.dtype() == kF32) {
    avgPool(x.data_ptr<float>(), out.data_ptr<float>(), planes, h, w, kh, kw, sh, sw, oh, ow);
  } else {
    avgPool(x.data_ptr<double>(), out.data_ptr<double>(), planes, h, w, kh, kw, sh, sw, oh, ow);
  }
  return out;
}

Tensor interpolate(const Tensor& input, const InterpolateOptions& options) {
  if (input.dtype() != kF32 && input.dtype() != kF64) {
    SPDLOG_ERROR("`interpolate` is implemented for floating type only.");
    return Tensor();
  }
  if (input.dim() != static_cast<int64_t>(options.size.size()) + 2) {
    SPDLOG_ERROR("Input and output must have the same number of spatial dimensions: option size: {}, tensor shape "
                 "size: {}",
                 options.size.size(), input.dim());
    return Tensor();
  }
  if (input.dim() != 4) {
    SPDLOG_ERROR("`interpolate` expects 4D input only.");
    return Tensor();
  }
  if (options.mode != enumtype::kNearest && options.mode != enumtype::kBilinear) {
    SPDLOG_ERROR("Interpolation mode, {}, is not implemented yet.", static_cast<int>(options.mode));
    return Tensor();
  }
  const int64_t batch = input.size(0);
  const int64_t ch = input.size(1);
  const int64_t hin = input.size(2);
  const int64_t win = input.size(3);
  const int64_t hout = options.size[0];
  const int64_t wout = options.size[1];
  // Clamping into an empty axis would give index -1.
  if (hout < 0 || wout < 0 || ((hin == 0 || win == 0) && hout * wout != 0)) {
    SPDLOG_ERROR("interpolate: Cannot resize {} x {} to {} x {}.", hin, win, hout, wout);
    return Tensor();
  }
  Tensor out({batch, ch, hout, wout}, input.options());
  if (!out.defined() || out.numel() == 0) return out;
  const Tensor x = input.contiguous();
  if (!x.defined()) return x;
  const bool nearest = options.mode == enumtype::kNearest;
  const Axis rows = nearest ? nearestAxis(hin, hout) : bilinearAxis(hin, hout);
  const Axis cols = nearest ? nearestAxis(win, wout) : bilinearAxis(win, wout);
  if (input.dtype() == kF32) {
    if (nearest) {
      interpolateNearest(x.data_ptr<float>(), out.data_ptr<float>(), batch * ch, hin, win, rows, cols);
    } else {
      interpolateBilinear(x.data_ptr<float>(), out.data_ptr<float>(), batch * ch, hin, win, rows, cols);
    }
  } else {
    if (nearest) {
      interpolateNearest(x.data_ptr<double>(), out.data_ptr<double>(), batch * ch, hin, win, rows, cols);
    } else {
      interpolateBilinear(x.data_ptr<double>(), out.data_ptr<double>(), batch * ch, hin, win, rows, cols);
    }
  }
  return out;
}

}  // namespace quenlark::kestrel
