// The connection state the supervisor and the engine share through the
// client's context: a status text plus the last error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.hpp"

namespace sl::internal {

inline constexpr const char* kStatusIdle = "Idle";
inline constexpr const char* kStatusConnecting = "Connecting";
inline constexpr const char* kStatusConnected = "Connected";
inline constexpr const char* kStatusNeedsLogin = "NeedsLogin";

// "reset connection": the engine asks the supervisor for a fresh attempt.
extern const Error ErrResetConnection;

class ContextState {
 public:
  // Stores the status, clears the error, and calls the change callback
  // (outside the lock).
  void Set(const std::string& status);
  // Stores err and returns it unchanged.
  Error Wrap(const Error& err);
  // The stored error when there is one, else nil; and the status text.
  Error Err() const;
  std::string CurrentStatus() const;
  // The status text, "Idle" when an error is stored.
  std::string Status() const;
  void SetOnChange(std::function<void(const std::string&)> f);

 private:
  mutable std::mutex mu_;
  std::string status_ = kStatusIdle;
  Error err_;
  std::function<void(const std::string&)> onChange_;
};

extern const ContextKey<std::shared_ptr<ContextState>> kContextStateKey;

// A context carrying a fresh state ("Idle").
Context WithNewState(const Context& parent);
// The state in ctx; null when there is none.
std::shared_ptr<ContextState> StateFrom(const Context& ctx);

}  // namespace sl::internal
