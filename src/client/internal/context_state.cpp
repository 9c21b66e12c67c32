/*
 * Implements the connection state shared through a context. Every accessor takes the one mutex.
 * Set clears any stored error, so a new status replaces an earlier failure. The process-wide key
 * is what lets StateFrom find the object that WithNewState put into a context.
 */
#include "client/internal/context_state.hpp"

namespace sl::internal {

const Error ErrResetConnection = NewError("reset connection");
const ContextKey<std::shared_ptr<ContextState>> kContextStateKey{"connection state"};

void ContextState::Set(const std::string& status) {
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lk(mu_);
    status_ = status;
    err_ = Error();
    cb = onChange_;
  }
  // The callback is called after the lock is released, so it may call back into this object
  // without deadlocking.
  if (cb) cb(status);
}

Error ContextState::Wrap(const Error& err) {
  std::lock_guard lk(mu_);
  err_ = err;
  return err;
}

Error ContextState::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::string ContextState::CurrentStatus() const {
  std::lock_guard lk(mu_);
  return status_;
}

std::string ContextState::Status() const {
  std::lock_guard lk(mu_);
  return err_ ? kStatusIdle : status_;
}

void ContextState::SetOnChange(std::function<void(const std::string&)> f) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(f);
}

Context WithNewState(const Context& parent) {
  return WithValue(parent, kContextStateKey, std::make_shared<ContextState>());
}

std::shared_ptr<ContextState> StateFrom(const Context& ctx) {
  const auto* s = ctx.Value(kContextStateKey);
  return s ? *s : nullptr;
}

}  // namespace sl::internal
