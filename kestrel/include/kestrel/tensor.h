#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrel/int_array_view.h"
#include "kestrel/scalar_type.h"
#include "kestrel/tensor_options.h"

namespace quenlark::kestrel {

class TensorIndex;  // kestrel/indexing.h

// Where a tensor's elements live: a malloc'ed block shared by every tensor
// that views it, or caller-owned memory (no storage, the caller keeps it
// alive).
struct TensorData {
  std::shared_ptr<void> storage;
  void* data = nullptr;

  TensorData() = default;
  // Over caller-owned memory: never freed here.
  explicit TensorData(void* external) : data(external) {}
  // A new block of byteSize bytes. On failure the message is logged and
  // data stays null; the tensor that asked then becomes the undefined tensor.
  explicit TensorData(int64_t byteSize);
};

// An n-dimensional array with byte strides. Copies share the storage; the
// operations that say they copy make new storage. Failing operations log one
// error and return the undefined tensor (test defined()).
//
// Sizes, strides and element counts are 64-bit throughout; a shape whose
// byte size does not fit in int64_t is refused when the tensor is made.
class Tensor {
 public:
  // The undefined tensor: dtype kUndefined, shape [0], no strides, no data.
  Tensor();
  // New, uninitialised, contiguous storage for the shape. Refused (logged,
  // undefined tensor) for a dtype without elements, a negative size, a byte
  // size beyond int64_t, or when the allocation fails.
  Tensor(IntArrayView shape, const TensorOptions& options);
  // Contiguous view of caller-owned memory large enough for the shape.
  Tensor(void* data, IntArrayView shape, const TensorOptions& options);
  // A 1-D kI64 tensor holding the values in order.
  explicit Tensor(const std::vector<int64_t>& values);

  int64_t dim() const { return static_cast<int64_t>(shape_.size()); }
  int64_t numel() const;
  IntArrayView sizes() const { return IntArrayView(shape_); }
  IntArrayView strides() const { return IntArrayView(strides_); }
  // Size and byte stride of one dimension; a negative dim counts from the
  // end. A dim out of range is logged and answers 0.
  int64_t size(int64_t dim) const;
  int64_t stride(int64_t dim) const;
  ScalarType dtype() const { return *options_.dtype; }
  int itemsize() const { return itemsize_; }
  int64_t offset() const { return offset_; }
  const TensorOptions& options() const { return options_; }
  const TensorData& tensorData() const { return data_; }
  bool defined() const { return dtype() != kUndefined; }

  // Address of the element at index (0, ..., 0).
  template <typename T = void>
  T* data_ptr() const {
    if (data_.data == nullptr) return nullptr;
    return reinterpret_cast<T*>(static_cast<char*>(data_.data) + offset_);
  }

  // Whether the strides are contiguous, ignoring dimensions of size 1.
  bool is_contiguous() const;

  // The first element in index order converted to T (int64_t, int, float),
  // for kF32, kBool and kI64 tensors. Other dtypes and tensors without
  // elements are logged and give 0.
  template <typename T>
  T item() const;

  // Views: share the storage, touch no element.
  Tensor reshape(IntArrayView shape) const;  // a copy when no view fits
  Tensor view(IntArrayView shape) const;
  Tensor squeeze() const;
  Tensor squeeze(int64_t dim) const;
  Tensor unsqueeze(int64_t dim) const;
  Tensor flatten(int64_t start_dim = 0, int64_t end_dim = -1) const;
  Tensor expand(IntArrayView sizes) const;
  Tensor transpose(int64_t dim0, int64_t dim1) const;
  Tensor permute(IntArrayView dims) const;
  // Exactly these sizes and byte strides over the same storage and offset;
  // the caller answers for staying inside the storage.
  Tensor as_strided(IntArrayView sizes, IntArrayView strides) const;

  // Copies: new contiguous storage.
  Tensor clone() const;
  Tensor contiguous() const;  // shallow copy when already contiguous
  Tensor flip(IntArrayView dims) const;
  Tensor repeat(IntArrayView repeats) const;
  // Conversion to another dtype (a shallow copy when nothing changes).
  Tensor to(const TensorOptions& options) const;

  // Writes src, broadcast one-sided, into this tensor's elements. Same dtype
  // only. Elements are moved in index order; a source overlapping this
  // tensor's storage is read after the earlier writes of the same copy.
  Tensor& copy_(const Tensor& src);
  // Writes value, converted to the dtype, into every element.
  Tensor& fill_(double value);

  // The values in nested brackets, optionally after a header line with the
  // shape, byte strides and options.
  std::string toString(bool header = false) const;

  // --- Element-wise, reductions over all elements -------------------------
  // In place: each element plus the matching element of other, written
  // through this tensor's strides. other must have this shape and dtype.
  Tensor& operator+=(const Tensor& other);
  // kBool: true where the element is NaN.
  Tensor isnan() const;
  // 0-dim results accumulated in the element type (kBool sums as kI64).
  // max, min and argmax need at least one element; argmax refuses kBool.
  Tensor sum() const;
  Tensor prod() const;
  Tensor max() const;
  Tensor min() const;
  Tensor argmax() const;  // kI64 flat position of the first greatest element
  Tensor mean() const;    // float32 unless the tensor is float64
  Tensor all() const;     // kBool; true for no elements
  Tensor any() const;     // kBool; false for no elements

  // Matrix product over the last dim of this tensor and the first of other
  // (1 or 2 dims), in the promoted dtype; float32 and float64 only. Each
  // output element is the left-to-right sum over k, rounded at every step.
  Tensor matmul(Tensor other) const;

  // --- Selection and closeness --------------------------------------------
  // The element-wise maximum with zero (a 0-dim tensor gives shape [1]).
  Tensor relu() const;
  // This element where the kBool cond is true, other's elsewhere; the three
  // broadcast together and this and other promote to one dtype.
  Tensor where(const Tensor& cond, const Tensor& other) const;
  // Bounded below by min first, then above by max (min above max gives
  // max). int bounds are kI32, double bounds kF32, promoted with this.
  Tensor clamp(const Tensor& min, const Tensor& max) const;
  Tensor clamp(int min, int max) const;
  Tensor clamp(double min, double max) const;
  // kBool: neither infinite nor NaN (always true for integers and bools).
  Tensor isfinite() const;
  // kBool: |this - other| <= atol + |other * rtol| where finite, or equal
  // (NaN equal to NaN when equal_nan). The dtypes must match.
  Tensor isclose(const Tensor& other, double rtol, double atol, bool equal_nan) const;
  // Whether every element is close; false when isclose refuses.
  bool allclose(const Tensor& other, double rtol, double atol, bool equal_nan) const;

  // --- Reductions along dimensions, statistics, scan ------------------------
  // The dim is removed from the shape, or kept as size 1 with keepdim. Sums
  // and products accumulate in the element type (kBool as kI64) in order of
  // position; a 0-dim input comes back as a copy. A dim out of range is
  // refused.
  Tensor sum(int64_t dim, bool keepdim) const;
  Tensor prod(int64_t dim, bool keepdim) const;
  // Reduces the listed dims from the last entry to the first; an empty list
  // gives a shallow copy.
  Tensor sum(IntArrayView dims, bool keepdim) const;
  // (values, kI64 positions) of the first extreme along dim. kBool and a dim
  // of size 0 (with other elements) are refused.
  std::tuple<Tensor, Tensor> max(int64_t dim, bool keepdim) const;
  std::tuple<Tensor, Tensor> min(int64_t dim, bool keepdim) const;
  Tensor argmax(int64_t dim, bool keepdim) const;
  // float32 unless the tensor is float64.
  Tensor mean(int64_t dim, bool keepdim) const;
  Tensor mean(IntArrayView dims, bool keepdim) const;
  // The variance divides by N - 1 over all elements; along a dim by
  // size - 1 when unbiased, else by size. var_mean gives (variance, mean).
  Tensor var() const;
  Tensor var(int64_t dim, bool unbiased, bool keepdim) const;
  std::tuple<Tensor, Tensor> var_mean() const;
  std::tuple<Tensor, Tensor> var_mean(int64_t dim, bool unbiased, bool keepdim) const;
  // Inclusive prefix sums along dim in the element type (kBool as kI64).
  Tensor cumsum(int64_t dim) const;

  // --- Index lists (kestrel/indexing.h) -----------------------------------
  // A view of the same storage, or, when the list is one kBool mask, a new
  // tensor of the selected elements. Positions outside a dimension and
  // lists that leave the tensor are refused.
  Tensor index(const TensorIndex* indices, int32_t count) const;
  Tensor index(std::initializer_list<TensorIndex> indices) const;
  // Writes rhs (or value, held as a 0-dim kF32) through the same roads.
  Tensor& index_put_(const TensorIndex* indices, int32_t count, const Tensor& rhs);
  Tensor& index_put_(std::initializer_list<TensorIndex> indices, const Tensor& rhs);
  Tensor& index_put_(const TensorIndex* indices, int32_t count, double value);
  Tensor& index_put_(std::initializer_list<TensorIndex> indices, double value);
  // Views: position i of dim (the dimension removed), or [start, end) of it.
  Tensor select(int64_t dim, int64_t i) const;
  Tensor slice(int64_t dim, std::optional<int64_t> start = std::nullopt,
               std::optional<int64_t> end = std::nullopt) const;

  // --- Ordering, gathering and masks ---------------------------------------
  // (values, indices): values in this tensor's dtype, positions along dim as
  // kI64. Both return new storage.
  //
  // Every line along dim sorted ascending or descending. Lines of at most 16
  // elements keep equal values in input order; NaN sorts after every number
  // ascending and before every number descending.
  std::tuple<Tensor, Tensor> sort(int64_t dim, bool descending) const;
  // The k largest (or smallest) elements of every line along dim, ordered
  // when sorted is set. k outside [0, size(dim)] and kBool are refused.
  std::tuple<Tensor, Tensor> topk(int64_t k, int64_t dim, bool largest, bool sorted) const;

  // Whole slabs along dim at the positions of a 1-D index (any dtype, a
  // negative position counts from the end). Positions out of range refuse.
  Tensor index_select(int64_t dim, const Tensor& index) const;
  // out[p] = this[p with dim replaced by index[p]]; index is kI64 of this
  // tensor's rank. Positions out of range refuse.
  Tensor gather(int64_t dim, const Tensor& index) const;
  // [count, ndim] kI64 coordinates of the non-zero elements in index order.
  Tensor nonzero() const;
  // The elements where the kBool mask (broadcast both ways) is true, 1-D.
  Tensor masked_select(const Tensor& mask) const;
  // In place where the mask, broadcast to this shape, is true.
  Tensor& masked_fill_(const Tensor& mask, double value);
  // In place: the source's elements in its index order, one per true
  // position; a source with too few elements is refused.
  Tensor& masked_scatter_(const Tensor& mask, const Tensor& source);

 private:
  friend Tensor indexShapeAndStrides(const Tensor& t, const TensorIndex* indices, int32_t count);
  // A shallow copy with another layout.
  Tensor withLayout(std::vector<int64_t> shape, std::vector<int64_t> strides, int64_t offset) const;
  void becomeUndefined();

  TensorData data_;
  std::vector<int64_t> shape_{0};
  std::vector<int64_t> strides_;
  int64_t offset_ = 0;
  TensorOptions options_{kUndefined};
  uint8_t itemsize_ = 0;
};

extern template int64_t Tensor::item<int64_t>() const;
extern template int Tensor::item<int>() const;
extern template float Tensor::item<float>() const;

// Byte strides of a contiguous layout; a size of 0 counts as 1. An empty
// shape gives no strides.
std::vector<int64_t> contiguousStrides(IntArrayView shape, int64_t itemsize);

// True when the elements cannot be read as one gap-free block in any order
// of the dimensions (stride 0, gaps, overlaps).
bool hasGapsOrOverlaps(const Tensor& t);

// Resolves a single -1 in shape from the element count. Two or more -1 are
// logged and leave the shape unchanged; so does a -1 beside a size of 0,
// where nothing can be inferred (callers then refuse the negative size).
void fillMinusOneDim(std::vector<int64_t>& shape, int64_t numel);

// "[2, 3]"; "[]" for an empty list.
std::string shapeToString(IntArrayView shape);

// Byte strides under which the elements of (shape, strides) can be seen with
// the target shape without copying, or an empty list when none exist. The
// caller makes sure both shapes hold the same element count.
std::vector<int64_t> viewStrides(IntArrayView target, IntArrayView shape, IntArrayView strides);

// The broadcasting rule for shapes of one rank: at every dimension each
// size is 1 or the one common size. Gives the result shape and, per operand,
// the repeat ratio of every dimension (the result size where the operand's
// size is 1 and the result's is not, else 1). False when the ranks differ or
// a dimension does not fit; a size of 0 is an ordinary size.
bool broadcastShapes(IntArrayView a, IntArrayView b, std::vector<int64_t>& shape, std::vector<int64_t>& ratiosA,
                     std::vector<int64_t>& ratiosB);
bool broadcastShapes(IntArrayView a, IntArrayView b, IntArrayView c, std::vector<int64_t>& shape,
                     std::vector<int64_t>& ratiosA, std::vector<int64_t>& ratiosB, std::vector<int64_t>& ratiosC);

// The promotion rule: kBool loses to every other type, otherwise the larger
// value wins (kUndefined beats everything).
ScalarType promoteTypes(ScalarType a, ScalarType b);

// Element count of a shape; false for a negative size or a count beyond
// int64_t.
bool checkedNumel(IntArrayView shape, int64_t* numel);

}  // namespace quenlark::kestrel

#include "kestrel/iter.h"
