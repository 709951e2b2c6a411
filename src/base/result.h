#pragma once

// The one way a fallible step inside the runtime reports: a step with no
// value returns its StatusCode; a step with a value returns a Result, which
// holds the value or the status that explains its absence. Both are
// [[nodiscard]], and the build makes an ignored one an error, so a failure
// cannot be dropped silently.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>

#include "quenlark/status_code.h"

namespace quenlark {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, StatusCode>, "a StatusCode is returned as itself");
  static_assert(!std::is_reference_v<T>, "return a pointer or a std::reference_wrapper");

 public:
  using value_type = T;

  // A value means success.
  Result(const T& value) : value_(value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A failure; OK is no failure and is kept out of this form.
  Result(StatusCode status) : status_(status) {  // NOLINT(google-explicit-constructor)
    assert(status != StatusCode::OK);
    if (status_ == StatusCode::OK) status_ = StatusCode::InternalError;
  }
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args) : value_(std::in_place, std::forward<Args>(args)...) {}

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // OK when there is a value.
  StatusCode status() const noexcept { return status_; }

  // The value; only after ok() said there is one.
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The value, or the fallback on failure.
  template <typename U>
  T valueOr(U&& fallback) const& {
    return ok() ? *value_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T valueOr(U&& fallback) && {
    return ok() ? std::move(*value_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  StatusCode status_ = StatusCode::OK;
  std::optional<T> value_;
};

}  // namespace quenlark
