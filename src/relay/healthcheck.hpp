// Client side of the relay health check: the server sends health checks;
// a full period without one (by default) ends the connection.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/duration.hpp"
#include "core/log.hpp"

namespace sl::relay {

inline constexpr Duration defaultHeartbeatTimeout = std::chrono::seconds(35);
inline constexpr int defaultAttemptThreshold = 1;
inline constexpr const char* kAttemptThresholdEnv = "SL_RELAY_HC_ATTEMPT_THRESHOLD";

struct ReceiverOptions {
  Duration heartbeatTimeout = defaultHeartbeatTimeout;
  int attemptThreshold = defaultAttemptThreshold;
};
// Defaults with the threshold from the environment.
ReceiverOptions ReceiverOptionsFromEnv();

class Receiver {
 public:
  // onTimeout runs on the receiver's thread, at most once, without locks.
  Receiver(log::Entry lg, ReceiverOptions opts, std::function<void()> onTimeout);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // A health check arrived.
  void Heartbeat();
  // Ends the ticker; no timeout is reported afterwards. Idempotent; must not
  // be called from onTimeout.
  void Stop();

 private:
  void run();
  log::Entry log_;
  ReceiverOptions opts_;
  std::function<void()> onTimeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool alive_ = false;
  bool stopped_ = false;
  int failures_ = 0;
  std::thread thread_;
};

}  // namespace sl::relay
