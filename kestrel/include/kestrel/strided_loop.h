#pragma once

// Multi-operand strided loop: walks several tensors of one logical shape
// together and hands the callback whole inner runs, so the per-element work
// is a plain loop the compiler can vectorise.

#include <array>
#include <cstdint>
#include <vector>

#include "kestrel/int_array_view.h"

namespace quenlark::kestrel {

namespace detail {
// Two's-complement product without undefined behaviour: strides from
// as_strided are arbitrary, and a wrapped value merely fails a comparison.
inline int64_t loopWrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
}  // namespace detail

template <size_t N>
struct LoopPlan {
  // Outermost first; size-1 dimensions dropped and neighbours merged where
  // every operand steps evenly across them.
  std::vector<int64_t> sizes;
  std::vector<std::array<int64_t, N>> strides;
};

// shape is the common logical shape; strides[k] are operand k's byte
// strides for it (0 on broadcast dimensions).
template <size_t N>
LoopPlan<N> planLoop(IntArrayView shape, const std::array<IntArrayView, N>& strides) {
  LoopPlan<N> plan;
  // Built innermost first, reversed at the end.
  for (int32_t i = shape.size() - 1; i >= 0; --i) {
    const int64_t size = shape[i];
    if (size == 1) continue;
    std::array<int64_t, N> s;
    for (size_t k = 0; k < N; ++k) s[k] = strides[k][i];
    if (!plan.sizes.empty()) {
      bool merges = true;
      for (size_t k = 0; k < N; ++k) {
        if (s[k] != detail::loopWrapMul(plan.strides.back()[k], plan.sizes.back())) merges = false;
      }
      if (merges) {
        plan.sizes.back() *= size;
        continue;
      }
    }
    plan.sizes.push_back(size);
    plan.strides.push_back(s);
  }
  std::vector<int64_t> sizes(plan.sizes.rbegin(), plan.sizes.rend());
  std::vector<std::array<int64_t, N>> st(plan.strides.rbegin(), plan.strides.rend());
  plan.sizes = std::move(sizes);
  plan.strides = std::move(st);
  return plan;
}

// Calls fn(ptrs, innerStrides, count) once per inner run, in index order;
// ptrs[k] is operand k's first element of the run. Nothing is called for a
// shape without elements; a shape of one element gives one run of count 1.
template <size_t N, typename F>
void forEachRun(IntArrayView shape, const std::array<IntArrayView, N>& strides, std::array<char*, N> ptrs, F&& fn) {
  for (int64_t s : shape) {
    if (s == 0) return;
  }
  const LoopPlan<N> plan = planLoop<N>(shape, strides);
  if (plan.sizes.empty()) {
    fn(ptrs, std::array<int64_t, N>{}, int64_t{1});
    return;
  }
  const int32_t outer = static_cast<int32_t>(plan.sizes.size()) - 1;
  const int64_t innerSize = plan.sizes[outer];
  const std::array<int64_t, N> innerStrides = plan.strides[outer];
  std::vector<int64_t> index(outer, 0);
  while (true) {
    fn(ptrs, innerStrides, innerSize);
    int32_t d = outer - 1;
    for (; d >= 0; --d) {
      if (++index[d] < plan.sizes[d]) {
        for (size_t k = 0; k < N; ++k) ptrs[k] += plan.strides[d][k];
        break;
      }
      index[d] = 0;
      for (size_t k = 0; k < N; ++k) ptrs[k] -= detail::loopWrapMul(plan.strides[d][k], plan.sizes[d] - 1);
    }
    if (d < 0) return;
  }
}

}  // namespace quenlark::kestrel
