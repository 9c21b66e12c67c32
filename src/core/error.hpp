// Errors as values: a nil-able, cheaply copied handle with identity, wrapping
// (Is/As through the chain), gRPC-style status codes and the combined error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sl {

// gRPC status codes; numbering matches the wire.
enum class StatusCode : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

std::string_view StatusCodeName(StatusCode c);

class Error;

// Base of every error value. Subclasses carry extra data and are reached
// through As<T>().
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // Errors this one wraps, outermost first.
  virtual std::vector<Error> Unwrap() const;
  // A status code carried by this error itself (not its causes).
  virtual std::optional<StatusCode> Code() const { return std::nullopt; }
};

class Error {
 public:
  Error() = default;  // nil: no error
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }
  // "<nil>" for the nil error, as %v prints it.
  std::string Message() const;
  std::vector<Error> Unwrap() const;
  const ErrorImpl* impl() const { return impl_.get(); }

  // Identity: two handles are equal when they share the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A new error value with its own identity (use for sentinels).
Error NewError(std::string message);

// Whether target is err or appears anywhere in err's wrap chain.
bool Is(const Error& err, const Error& target);

// The first error in the chain whose implementation is a T.
template <class T>
const T* As(const Error& err);

// An error whose text is given and which wraps the listed errors (what
// Errorf's %w produces).
Error WrapError(std::string message, std::vector<Error> wrapped);

// gRPC-style status: "rpc error: code = %s desc = %s".
Error StatusError(StatusCode code, std::string desc);
// The code of the first error in the chain that carries one; OK for nil and
// Unknown when none does. Context errors map to Canceled/DeadlineExceeded.
StatusCode CodeOf(const Error& err);
// The status description, or the whole message when no status is in the chain.
std::string StatusDesc(const Error& err);

// System call failures. The text is the C library's, lower-cased at the
// start ("no such file or directory"); ErrnoOf finds the number in a chain.
class SysError final : public ErrorImpl {
 public:
  explicit SysError(int e);
  std::string Message() const override { return msg_; }
  int Errno() const { return errno_; }

 private:
  int errno_;
  std::string msg_;
};
Error ErrnoError(int e);
// "op path: text", wrapping ErrnoError(e).
Error PathError(std::string_view op, std::string_view path, int e);
int ErrnoOf(const Error& err);

// Combined error: several errors reported as one.
class MultiError final : public ErrorImpl {
 public:
  explicit MultiError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return errs_; }
  const std::vector<Error>& Errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Appends errs to acc (flattening combined errors, skipping nil ones).
Error AppendErrors(const Error& acc, std::initializer_list<Error> errs);
// Builds a combined error from a list; nil when the list holds no error.
Error CombineErrors(const std::vector<Error>& errs);

// ---- implementation of templates

namespace detail {
const ErrorImpl* FindInChain(const Error& err, bool (*pred)(const ErrorImpl*));
}

template <class T>
const T* As(const Error& err) {
  const ErrorImpl* found = detail::FindInChain(
      err, [](const ErrorImpl* e) { return dynamic_cast<const T*>(e) != nullptr; });
  return found ? dynamic_cast<const T*>(found) : nullptr;
}

}  // namespace sl
