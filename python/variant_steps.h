#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "array_arguments.h"
#include "quenlark/npu_data.h"
#include "quenlark/type.h"

// The conversions that the methods of Model (for variant 0) and of
// ModelVariantHandle (for its own variant) share.
namespace zkpy {

// One tuple of dimensions per input (output), in order.
pybind11::list shapeTuples(const std::vector<std::vector<int64_t>>& shapes);

using Seqlens = std::vector<std::vector<int32_t>>;
template <typename T>
using Arrays = std::vector<ArrayArgument<T>>;

// The user elements the conversion of entry `index` covers: the entry's
// size scaled by its seqlens triple. Nothing when the seqlens are not the
// native call's to accept; it refuses them itself.
std::optional<uint64_t> coveredElements(const quenlark::BufferInfo& info, const Seqlens& seqlens, size_t index);

// The native conversions take bare addresses and read or write as many
// elements as the model's sizes and the seqlens give: each array must hold
// them, densely (ValueError otherwise), or the conversion would run past
// it. Needs no interpreter lock.
template <typename T>
std::vector<T*> addressesOf(const Arrays<T>& arrays, const std::vector<quenlark::BufferInfo>& infos,
                            const Seqlens& seqlens) {
  std::vector<T*> addresses;
  addresses.reserve(arrays.size());
  for (size_t i = 0; i < arrays.size(); ++i) {
    const quenlark::NDArray<T> view = viewOf<T>(arrays[i]);
    if (i < infos.size()) {
      const std::optional<uint64_t> covered = coveredElements(infos[i], seqlens, i);
      if (covered && static_cast<uint64_t>(view.size()) < *covered) {
        throw std::domain_error("array " + std::to_string(i) + " holds " + std::to_string(view.size()) +
                                " elements; the conversion covers " + std::to_string(*covered));
      }
    }
    addresses.push_back(view.data());
  }
  return addresses;
}

// The buffers come back as new records, each remembered with its memory
// and the model `owner` whose pool it came from.
pybind11::list handedOut(const void* owner, std::vector<quenlark::Buffer>&& buffers);

// The data, or ZkRuntimeError for the status of its acquisition.
quenlark::NPUData acquired(quenlark::NPUData&& data, quenlark::StatusCode status);

}  // namespace zkpy
