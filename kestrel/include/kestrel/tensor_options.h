#pragma once

#include <optional>
#include <string>

#include "kestrel/scalar_type.h"

namespace quenlark::kestrel {

// The options of a tensor or of a request. A disengaged dtype requests
// nothing: operations then keep or promote the input dtypes.
struct TensorOptions {
  std::optional<ScalarType> dtype;

  TensorOptions() = default;
  TensorOptions(ScalarType t) : dtype(t) {}  // NOLINT: a dtype is a request
  TensorOptions(std::optional<ScalarType> t) : dtype(t) {}  // NOLINT

  friend bool operator==(const TensorOptions&, const TensorOptions&) = default;
};

// "TensorOptions(dtype=float32)"; a disengaged dtype prints as "none".
std::string toString(const TensorOptions& options);

}  // namespace quenlark::kestrel
