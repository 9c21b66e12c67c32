/*
 * Implements the error values: plain, wrapping, status, system-call and combined errors, each an
 * ErrorImpl held by a shared pointer inside an Error handle. Equality and Is compare handle
 * identity, never text, and walk Unwrap depth-first. FindInChain gives As and CodeOf the same
 * order, so the outermost matching error is the one found.
 */
#include "core/error.hpp"

#include <cstring>
#include <functional>

#include "core/context.hpp"

namespace sl {

namespace {

class SimpleError final : public ErrorImpl {
 public:
  explicit SimpleError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappingError final : public ErrorImpl {
 public:
  WrappingError(std::string msg, std::vector<Error> wrapped)
      : msg_(std::move(msg)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Unwrap() const override { return wrapped_; }

 private:
  std::string msg_;
  std::vector<Error> wrapped_;
};

class StatusErrorImpl final : public ErrorImpl {
 public:
  StatusErrorImpl(StatusCode code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  std::string Message() const override {
    return "rpc error: code = " + std::string(StatusCodeName(code_)) + " desc = " + desc_;
  }
  // Returning the code from this override is what lets CodeOf find it anywhere in a chain.
  std::optional<StatusCode> Code() const override { return code_; }
  const std::string& Desc() const { return desc_; }

 private:
  StatusCode code_;
  std::string desc_;
};

}  // namespace

std::string_view StatusCodeName(StatusCode c) {
  switch (c) {
    case StatusCode::OK: return "OK";
    case StatusCode::Canceled: return "Canceled";
    case StatusCode::Unknown: return "Unknown";
    case StatusCode::InvalidArgument: return "InvalidArgument";
    case StatusCode::DeadlineExceeded: return "DeadlineExceeded";
    case StatusCode::NotFound: return "NotFound";
    case StatusCode::AlreadyExists: return "AlreadyExists";
    case StatusCode::PermissionDenied: return "PermissionDenied";
    case StatusCode::ResourceExhausted: return "ResourceExhausted";
    case StatusCode::FailedPrecondition: return "FailedPrecondition";
    case StatusCode::Aborted: return "Aborted";
    case StatusCode::OutOfRange: return "OutOfRange";
    case StatusCode::Unimplemented: return "Unimplemented";
    case StatusCode::Internal: return "Internal";
    case StatusCode::Unavailable: return "Unavailable";
    case StatusCode::DataLoss: return "DataLoss";
    case StatusCode::Unauthenticated: return "Unauthenticated";
  }
  // Reached only for values outside the enumerators, such as a code cast from a wire number above
  // 16.
  return "Unknown";
}

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }

std::string Error::Message() const { return impl_ ? impl_->Message() : "<nil>"; }

std::vector<Error> Error::Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

Error NewError(std::string message) {
  return Error(std::make_shared<SimpleError>(std::move(message)));
}

Error WrapError(std::string message, std::vector<Error> wrapped) {
  // Nil causes are dropped first. If none remain, the result is a plain error with no causes, so
  // its Unwrap yields nothing.
  std::erase_if(wrapped, [](const Error& e) { return e.IsNil(); });
  if (wrapped.empty()) return NewError(std::move(message));
  return Error(std::make_shared<WrappingError>(std::move(message), std::move(wrapped)));
}

namespace detail {

// Depth-first, outermost first, as errors.Is/As walk a tree of wrapped errors.
const ErrorImpl* FindInChain(const Error& err, bool (*pred)(const ErrorImpl*)) {
  if (!err) return nullptr;
  if (pred(err.impl())) return err.impl();
  for (const Error& inner : err.Unwrap()) {
    if (const ErrorImpl* f = FindInChain(inner, pred)) return f;
  }
  return nullptr;
}

}  // namespace detail

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err. Matching is by identity, so two NewError values with the
  // same text are not Is of each other.
  if (!target) return !err;
  std::function<bool(const Error&)> walk = [&](const Error& e) -> bool {
    if (!e) return false;
    if (e == target) return true;
    for (const Error& inner : e.Unwrap()) {
      if (walk(inner)) return true;
    }
    return false;
  };
  return walk(err);
}

SysError::SysError(int e) : errno_(e) {
  char buf[256];
  msg_ = strerror_r(e, buf, sizeof buf);
  // Lower-cases the first letter unless the second letter is also upper-case. "No such file"
  // becomes "no such file", while a word in all capitals keeps its form.
  if (!msg_.empty() && msg_[0] >= 'A' && msg_[0] <= 'Z' && !(msg_.size() > 1 && msg_[1] >= 'A' && msg_[1] <= 'Z')) {
    msg_[0] = static_cast<char>(msg_[0] - 'A' + 'a');
  }
}

Error ErrnoError(int e) { return Error(std::make_shared<SysError>(e)); }

Error PathError(std::string_view op, std::string_view path, int e) {
  Error inner = ErrnoError(e);
  // The inner errno error stays in the chain, so ErrnoOf on the result returns e.
  return WrapError(std::string(op) + " " + std::string(path) + ": " + inner.Message(), {inner});
}

int ErrnoOf(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s ? s->Errno() : 0;
}

Error StatusError(StatusCode code, std::string desc) {
  return Error(std::make_shared<StatusErrorImpl>(code, std::move(desc)));
}

StatusCode CodeOf(const Error& err) {
  if (!err) return StatusCode::OK;
  const ErrorImpl* carrier =
      detail::FindInChain(err, [](const ErrorImpl* e) { return e->Code().has_value(); });
  // A carried status code takes precedence over the context sentinels, so a status error that
  // wraps ErrCanceled reports its own code.
  if (carrier) return *carrier->Code();
  if (Is(err, ErrCanceled)) return StatusCode::Canceled;
  if (Is(err, ErrDeadlineExceeded)) return StatusCode::DeadlineExceeded;
  return StatusCode::Unknown;
}

std::string StatusDesc(const Error& err) {
  // Uses the first status error found anywhere in the chain, so text added by outer wrappers is
  // left out of the description.
  if (const auto* s = As<StatusErrorImpl>(err)) return s->Desc();
  return err.Message();
}

std::string MultiError::Message() const {
  // Two errors a and b print as "2 errors occurred:\n\t* a\n\t* b"; a single error uses the
  // singular heading.
  if (errs_.size() == 1) return "1 error occurred:\n\t* " + errs_[0].Message();
  std::string items;
  for (size_t i = 0; i < errs_.size(); ++i) {
    if (i) items += "\n\t";
    items += "* " + errs_[i].Message();
  }
  return std::to_string(errs_.size()) + " errors occurred:\n\t" + items;
}

Error AppendErrors(const Error& acc, std::initializer_list<Error> errs) {
  std::vector<Error> all;
  auto add = [&](const Error& e) {
    if (!e) return;
    // A combined error is replaced by its items, one level deep, so appending to an accumulated
    // result extends one flat list instead of nesting it.
    if (const auto* m = dynamic_cast<const MultiError*>(e.impl())) {
      for (const Error& inner : m->Errors()) all.push_back(inner);
    } else {
      all.push_back(e);
    }
  };
  add(acc);
  for (const Error& e : errs) add(e);
  return CombineErrors(all);
}

Error CombineErrors(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  // Returns nil rather than an empty combined error when every input was nil, so callers can test
  // the result directly.
  if (kept.empty()) return Error();
  return Error(std::make_shared<MultiError>(std::move(kept)));
}

}  // namespace sl
