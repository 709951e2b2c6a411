#include <cstring>

#include <spdlog/spdlog.h>

#include "element_convert.h"
#include "kestrel/strided_loop.h"
#include "kestrel/tensor.h"

namespace quenlark::kestrel {

namespace {

using detail::Storage;

// One (source, target) pair: walks the source through its strides and the
// new contiguous result in index order. Each run is a plain loop with one
// fixed conversion per element, which the compiler vectorises when both
// sides are dense.
template <ScalarType S, ScalarType D>
void convertInto(const Tensor& src, const Tensor& dst) {
  using In = Storage<S>;
  using Out = Storage<D>;
  forEachRun<2>(src.sizes(), {src.strides(), dst.strides()}, {src.data_ptr<char>(), dst.data_ptr<char>()},
                [](const std::array<char*, 2>& p, const std::array<int64_t, 2>& s, int64_t count) {
                  const char* in = p[0];
                  char* out = p[1];
                  if (s[0] == static_cast<int64_t>(sizeof(In)) && s[1] == static_cast<int64_t>(sizeof(Out))) {
                    for (int64_t i = 0; i < count; ++i) {
                      In v;
                      std::memcpy(&v, in + i * sizeof(In), sizeof v);
                      const Out r = detail::convertElement<S, D>(v);
                      std::memcpy(out + i * sizeof(Out), &r, sizeof r);
                    }
                    return;
                  }
                  for (int64_t i = 0; i < count; ++i) {
                    In v;
                    std::memcpy(&v, in + i * s[0], sizeof v);
                    const Out r = detail::convertElement<S, D>(v);
                    std::memcpy(out + i * s[1], &r, sizeof r);
                  }
                });
}

using ConvertFn = void (*)(const Tensor&, const Tensor&);

// The second level of the selection: the target dtype.
template <ScalarType S>
ConvertFn selectTarget(ScalarType d) {
  switch (d) {
    case kU8: return convertInto<S, kU8>;
    case kI8: return convertInto<S, kI8>;
    case kI16: return convertInto<S, kI16>;
    case kI32: return convertInto<S, kI32>;
    case kI64: return convertInto<S, kI64>;
    case kF32: return convertInto<S, kF32>;
    case kF64: return convertInto<S, kF64>;
    case kBool: return convertInto<S, kBool>;
    default: return nullptr;
  }
}

// The first level: the source dtype.
ConvertFn selectKernel(ScalarType s, ScalarType d) {
  switch (s) {
    case kU8: return selectTarget<kU8>(d);
    case kI8: return selectTarget<kI8>(d);
    case kI16: return selectTarget<kI16>(d);
    case kI32: return selectTarget<kI32>(d);
    case kI64: return selectTarget<kI64>(d);
    case kF32: return selectTarget<kF32>(d);
    case kF64: return selectTarget<kF64>(d);
    case kBool: return selectTarget<kBool>(d);
    default: return nullptr;
  }
}

}  // namespace

Tensor Tensor::to(const TensorOptions& options) const {
  if (!options.dtype || *options.dtype == dtype()) return *this;
  const ConvertFn kernel = selectKernel(dtype(), *options.dtype);
  if (kernel == nullptr) {
    // The undefined tensor has no elements to convert, and kUndefined
    // holds none.
    SPDLOG_ERROR("to: Cannot convert from {} to {}.", scalarTypeName(dtype()), scalarTypeName(*options.dtype));
    return Tensor();
  }
  Tensor out(shape_, options);
  if (out.defined()) kernel(*this, out);
  return out;
}

}  // namespace quenlark::kestrel
