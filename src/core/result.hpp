// Result<T>: a value or an error, returned by fallible functions.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace sl {

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function returning Result<T> can return a T or an Error
  // directly. The error form must carry a non-nil Error, because ok() only tests for the absence
  // of an error.
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    assert(err_ && "Result built from a nil error");
  }

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  // Returns a copy of the value when ok, else other, so unlike value() it is usable on a failed
  // result.
  T value_or(T other) const { return ok() ? *value_ : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  // Each constructor sets only one of value_ and err_.
  std::optional<T> value_;
  Error err_;
};

}  // namespace sl
