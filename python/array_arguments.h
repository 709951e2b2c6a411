#pragma once

// How numpy arrays given to native calls become native arrays: loaded by
// the binding library with the element type T of the argument, held by the
// call's argument list for the duration of the call, and handed on as
// non-owning views of the caller's memory, never copied.

#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quenlark/ndarray.h"

namespace zkpy {

// An array argument that reaches the native call in place, so that what the
// call writes into it is the caller's: registered with noconvert(), only an
// array of a dtype numpy deems equivalent to T matches. Any memory order is
// loaded; the view refuses what it cannot hand on in place.
template <typename T>
using ArrayArgument = pybind11::array_t<T, pybind11::array::forcecast>;

// An input array argument that allows conversion. The first overload pass
// takes arrays of T as they are, and makes a C-ordered copy only of one
// whose elements are not laid out densely; the second pass takes whatever
// numpy can force-cast to a new C-ordered array of T. Each item is held by
// the argument for the call.
template <typename T>
struct ConvertibleArray {
  pybind11::array_t<T, pybind11::array::forcecast | pybind11::array::c_style> array;
};

// The view of `array`, whose dtype is T: its data address and dimensions,
// no owner. Reads only the array's fields, so it may run while the
// interpreter lock is released, as long as the argument list holds the
// array. A read-only array, or one whose elements are not dense in
// row-major order (the view has no strides: a transposed, strided or
// reversed array would be read and written past its elements), throws
// std::domain_error, which Python receives as ValueError.
template <typename T>
quenlark::NDArray<T> viewOf(const pybind11::array& array) {
  if (!array.writeable()) throw std::domain_error("array is not writeable");
  if ((array.flags() & pybind11::array::c_style) == 0) throw std::domain_error("array is not C-contiguous");
  const auto* dims = array.shape();
  return quenlark::NDArray<T>(static_cast<T*>(const_cast<void*>(array.data())),
                              std::vector<int64_t>(dims, dims + array.ndim()));
}

// The views of the items, in order: all or none.
template <typename T, typename Item>
std::vector<quenlark::NDArray<T>> viewsOf(const std::vector<Item>& items) {
  std::vector<quenlark::NDArray<T>> views;
  views.reserve(items.size());
  for (const Item& item : items) {
    if constexpr (std::is_same_v<Item, ConvertibleArray<T>>) views.push_back(viewOf<T>(item.array));
    else views.push_back(viewOf<T>(item));
  }
  return views;
}

}  // namespace zkpy

namespace pybind11::detail {

template <typename T>
struct type_caster<zkpy::ConvertibleArray<T>> {
  using Loose = array_t<T, array::forcecast>;
  using Dense = array_t<T, array::forcecast | array::c_style>;
  PYBIND11_TYPE_CASTER(zkpy::ConvertibleArray<T>, handle_type_name<Loose>::name);

  bool load(handle src, bool convert) {
    if (!convert && !Loose::check_(src)) return false;
    value.array = Dense::ensure(src);
    return static_cast<bool>(value.array);
  }
};

}  // namespace pybind11::detail
