// Warns before the login session ends, so the user can log in again before
// the peer drops off the mesh.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"

namespace sl::peer {
class Status;
}

namespace sl::internal {

class SessionWatcher {
 public:
  // Runs once per lead time, that long before the expiry, off every lock.
  using Warn = std::function<void(Duration lead, Time expiresAt)>;

  static constexpr Duration kFirstWarning = std::chrono::seconds(600);
  static constexpr Duration kLastWarning = std::chrono::seconds(120);

  SessionWatcher(std::vector<Duration> leads, Warn warn);
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  // The new expiry; the zero time clears it. Re-arms every lead time that is
  // still ahead; of the ones already passed only the shortest warns, at once.
  void SetExpiresAt(Time t);
  // No warning runs after Close returns, except one already running.
  void Close();

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& st, Time t);

  // Shared with the timers, which may fire while the watcher goes away.
  std::shared_ptr<State> st_;
};

// Warnings as the status recorder's events (and the log).
SessionWatcher::Warn RecorderSessionWarning(std::shared_ptr<peer::Status> recorder);

}  // namespace sl::internal
