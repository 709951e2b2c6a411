#pragma once

// Index lists: what one place of a list does to the dimensions of a tensor.
// Tensor::index, Tensor::index_put_, select and slice read them.

#include <cstdint>
#include <limits>

#include "kestrel/tensor.h"

namespace quenlark::kestrel {

enum class TensorIndexType : int32_t {
  None = 0,      // a new dimension of size 1; consumes nothing
  Ellipsis = 1,  // every dimension the later entries leave over, unchanged
  Integer = 2,   // one position; the dimension is removed
  Slice = 3,     // the range [start, stop); no step
  Tensor = 4,    // a kBool mask (first and only entry) or a one-element position
};

// A range of one dimension. Negative values count from the end; stop at the
// largest int64_t means up to the end. Ranges reaching past either end are
// cut to the dimension, and an empty range keeps nothing.
struct Slice {
  int64_t start = 0;
  int64_t stop = std::numeric_limits<int64_t>::max();
};

namespace indexing {
struct NoneType {};
struct EllipsisType {};
// Entries of a braced index list: {indexing::None, 0}, {indexing::Ellipsis, Slice{1, 3}}.
inline constexpr NoneType None{};
inline constexpr EllipsisType Ellipsis{};
}  // namespace indexing

class TensorIndex {
 public:
  int64_t integer = std::numeric_limits<int64_t>::max();
  kestrel::Slice slice;
  kestrel::Tensor tensor;
  TensorIndexType type = TensorIndexType::Slice;

  // The full range of a dimension.
  TensorIndex() = default;
  TensorIndex(int64_t i) : integer(i), type(TensorIndexType::Integer) {}  // NOLINT: list entries
  TensorIndex(int i) : TensorIndex(static_cast<int64_t>(i)) {}           // NOLINT
  TensorIndex(kestrel::Slice s) : slice(s) {}                             // NOLINT
  TensorIndex(indexing::NoneType) : type(TensorIndexType::None) {}       // NOLINT
  TensorIndex(indexing::EllipsisType) : type(TensorIndexType::Ellipsis) {}  // NOLINT
  // Shares t's storage. A non-bool tensor must hold exactly one element
  // (it is read as a position); any other is logged here and refused by the
  // operations.
  TensorIndex(const kestrel::Tensor& t);  // NOLINT

  // The first position an Integer, Slice or Tensor entry stands for (the
  // slice start, the integer, the tensor's element); 0 after a log for a
  // kBool tensor or an unknown type.
  int64_t asSlice() const;
};

// The view an index list without masks selects: the same storage with new
// shape, strides and offset. Positions outside their dimension, lists with
// more entries than dimensions and tensor entries that are not one
// position are refused (logged, undefined tensor).
Tensor indexShapeAndStrides(const Tensor& t, const TensorIndex* indices, int32_t count);

}  // namespace quenlark::kestrel
