#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "quenlark/accelerator.h"
#include "quenlark/pinned_memory.h"

namespace zkpy {

// What a Python PinnedMemoryFloat or PinnedMemoryUint8 holds: one handle of
// the memory and a weak reference to the Python Accelerator it was
// allocated on. The accelerator unmaps the memory when it goes, so a buffer
// exported from the object keeps that accelerator alive for as long as the
// buffer lives; the object itself keeps nothing alive but its handle.
template <typename T>
struct PinnedObject {
  quenlark::PinnedMemory<T> memory;
  pybind11::weakref accelerator;
};

// Accelerator.allocate_pinned_memory: a new PinnedMemoryFloat or
// PinnedMemoryUint8 of `shape`, the class chosen by the identity of
// `dtype` with numpy's own float32 or uint8 descriptor.
pybind11::object allocatePinnedMemory(quenlark::Accelerator& acc, const std::vector<int64_t>& shape,
                                      const pybind11::dtype& dtype);

}  // namespace zkpy
