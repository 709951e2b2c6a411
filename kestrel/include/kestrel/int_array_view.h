#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quenlark::kestrel {

// A non-owning list of int64_t values: shapes, dimension lists, sizes, pads.
// The caller keeps the values alive during the call.
class IntArrayView {
 public:
  constexpr IntArrayView() = default;
  constexpr IntArrayView(const int64_t* data, int32_t size) : data_(data), size_(size) {}
  IntArrayView(const std::vector<int64_t>& v) : data_(v.data()), size_(static_cast<int32_t>(v.size())) {}
  // Lets a braced list be passed directly as an argument; it lives until the
  // end of the full expression, which covers the call. Never keep such a
  // view in a variable.
#if !defined(__clang__)  // GCC's warning; clang has no such group
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  constexpr IntArrayView(std::initializer_list<int64_t> list)
      : data_(list.begin()), size_(static_cast<int32_t>(list.size())) {}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  template <size_t N>
  constexpr IntArrayView(const std::array<int64_t, N>& a) : data_(a.data()), size_(static_cast<int32_t>(N)) {}

  constexpr const int64_t* data() const { return data_; }
  constexpr int32_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const int64_t* begin() const { return data_; }
  constexpr const int64_t* end() const { return data_ + size_; }
  constexpr int64_t operator[](int32_t i) const { return data_[i]; }
  constexpr int64_t back() const { return data_[size_ - 1]; }
  std::vector<int64_t> vec() const { return std::vector<int64_t>(begin(), end()); }

  friend bool operator==(IntArrayView a, IntArrayView b) {
    if (a.size_ != b.size_) return false;
    for (int32_t i = 0; i < a.size_; ++i) {
      if (a.data_[i] != b.data_[i]) return false;
    }
    return true;
  }

 private:
  const int64_t* data_ = nullptr;
  int32_t size_ = 0;
};

}  // namespace quenlark::kestrel
