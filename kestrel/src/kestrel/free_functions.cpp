/*
 * Stores one scalar into a tensor, converted to the tensor's dtype, and builds scalar tensors on
 * top of that. Each assignValue overload runs a shared check, logs and returns if it refuses, and
 * otherwise converts from the type of its argument. The scalarTensor overloads insist on a valid
 * dtype, create the tensor and store through assignValue, so both routes convert alike.
 */
#include "kestrel/free_functions.h"

#include <cstring>

#include <spdlog/spdlog.h>

#include "element_convert.h"

namespace quenlark::kestrel {

namespace {

// S is the dtype matching the argument's C++ type; the switch turns the runtime dtype into the
// template argument D. Just one element is written, at data_ptr(), however many the tensor has.
template <ScalarType S>
void storeConverted(const Tensor& t, detail::Storage<S> value) {
  void* dst = t.data_ptr();
  switch (t.dtype()) {
#define KESTREL_STORE_CASE(D)                                              \
  case D: {                                                                \
    const detail::Storage<D> v = detail::convertElement<S, D>(value);      \
    std::memcpy(dst, &v, sizeof v);                                        \
    return;                                                                \
  }
    KESTREL_STORE_CASE(kU8)
    KESTREL_STORE_CASE(kI8)
    KESTREL_STORE_CASE(kI16)
    KESTREL_STORE_CASE(kI32)
    KESTREL_STORE_CASE(kI64)
    KESTREL_STORE_CASE(kF32)
    KESTREL_STORE_CASE(kF64)
    KESTREL_STORE_CASE(kBool)
#undef KESTREL_STORE_CASE
    default:
      // Not reached through assignValue, since checkStore turns invalid dtypes away first.
      return;
  }
}

// The refusals every assignValue form shares; logged under assignValue.
enum class StoreCheck { kOk, kInvalidDtype, kNoElement };

StoreCheck checkStore(const Tensor& t) {
  // Tested before the element count, so a tensor failing both tests is reported as an invalid
  // dtype.
  if (!isValidScalarType(t.dtype())) return StoreCheck::kInvalidDtype;
  // A tensor without elements owns no byte to write.
  if (t.numel() == 0) return StoreCheck::kNoElement;
  return StoreCheck::kOk;
}

}  // namespace

// A refusal leaves the tensor unchanged and shows only in the log, as nothing is returned.
void assignValue(const Tensor& t, double value) {
  switch (checkStore(t)) {
    case StoreCheck::kInvalidDtype:
      SPDLOG_ERROR("Invalid dtype");
      return;
    case StoreCheck::kNoElement:
      SPDLOG_ERROR("assignValue: The tensor has no elements.");
      return;
    case StoreCheck::kOk:
      break;
  }
  // Integer targets other than kI64 take the low bits of a 32-bit truncation: 300.7 into kU8
  // becomes 300, then 44.
  storeConverted<kF64>(t, value);
}

void assignValue(const Tensor& t, int value) {
  switch (checkStore(t)) {
    case StoreCheck::kInvalidDtype:
      SPDLOG_ERROR("Invalid dtype");
      return;
    case StoreCheck::kNoElement:
      SPDLOG_ERROR("assignValue: The tensor has no elements.");
      return;
    case StoreCheck::kOk:
      break;
  }
  storeConverted<kI32>(t, value);
}

void assignValue(const Tensor& t, uint8_t value) {
  switch (checkStore(t)) {
    case StoreCheck::kInvalidDtype:
      SPDLOG_ERROR("Invalid dtype");
      return;
    case StoreCheck::kNoElement:
      SPDLOG_ERROR("assignValue: The tensor has no elements.");
      return;
    case StoreCheck::kOk:
      break;
  }
  // A byte stored into kBool is kept as it is, not reduced to 0 or 1: all()
  // and any() hand their byte results through here.
  if (t.dtype() == kBool) {
    *t.data_ptr<uint8_t>() = value;
    return;
  }
  // Same-width signed targets reinterpret the byte: 200 into kI8 reads as -56.
  storeConverted<kU8>(t, value);
}

namespace {

// V selects the assignValue overload, so a uint8_t must not widen to int on the way: a byte 2
// meant for kBool would then be stored as 1.
template <typename V>
Tensor makeScalar(V value, const TensorOptions& options) {
  Tensor t(IntArrayView(), options);
  // An undefined tensor skips the store and is returned as it is.
  if (t.defined()) assignValue(t, value);
  return t;
}

}  // namespace

Tensor scalarTensor(double value, const TensorOptions& options) {
  // A missing dtype is refused rather than defaulted, and is tested first because the second test
  // dereferences it.
  if (!options.dtype || !isValidScalarType(*options.dtype)) {
    SPDLOG_ERROR("Invalid dtype");
    return Tensor();
  }
  return makeScalar(value, options);
}

Tensor scalarTensor(int value, const TensorOptions& options) {
  if (!options.dtype || !isValidScalarType(*options.dtype)) {
    SPDLOG_ERROR("Invalid dtype");
    return Tensor();
  }
  return makeScalar(value, options);
}

Tensor scalarTensor(uint8_t value, const TensorOptions& options) {
  if (!options.dtype || !isValidScalarType(*options.dtype)) {
    SPDLOG_ERROR("Invalid dtype");
    return Tensor();
  }
  return makeScalar(value, options);
}

}  // namespace quenlark::kestrel
