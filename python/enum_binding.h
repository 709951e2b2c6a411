#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace zkpy {

// Registers the native enumeration E as a Python enumeration of the binding
// library with `members` in the order given. Python sees its values as
// `Repr`: the native storage width, with the sign the Python interface
// gives it. Where that sign differs from the native storage, the members
// that read or make the integer (`E(value)`, `value`, `int()`, `index()`,
// pickling) are replaced, so that for instance a signed 32-bit `E(-1)` is
// accepted and reads back as -1, and 2**31 is refused; hash, equality, repr
// and `name` all go through `int()`.
template <typename E, typename Repr = std::underlying_type_t<E>>
pybind11::enum_<E> bindEnum(pybind11::module_& m, const char* name,
                            std::initializer_list<std::pair<const char*, E>> members) {
  namespace py = pybind11;
  using Native = std::underlying_type_t<E>;
  static_assert(sizeof(Repr) == sizeof(Native), "the Python value must have the native width");

  py::enum_<E> type(m, name);
  if constexpr (!std::is_same_v<Repr, typename py::enum_<E>::Scalar>) {
    const auto toRepr = [](E value) { return static_cast<Repr>(static_cast<Native>(value)); };
    const auto fromRepr = [](Repr value) { return static_cast<E>(static_cast<Native>(value)); };
    // Deleted first: defining a name again would add an overload after the
    // library's own, which would still be tried first.
    for (const char* member : {"__init__", "__int__", "__index__", "__getstate__", "__setstate__"}) {
      py::delattr(type, member);
    }
    type.def(py::init(fromRepr), py::arg("value"));
    type.def_property_readonly("value", toRepr);
    type.def("__int__", toRepr);
    type.def("__index__", toRepr);
    type.def(py::pickle(toRepr, fromRepr));
  }
  for (const auto& [memberName, value] : members) type.value(memberName, value);
  return type;
}

}  // namespace zkpy
