/*
 * Parses the health-check attempt threshold from the environment and runs a heartbeat watchdog on
 * its own thread. Heartbeat marks the link alive, and run checks it once per heartbeatTimeout
 * period, calling onTimeout after attemptThreshold missed periods in a row.
 */
#include "relay/healthcheck.hpp"

#include <charconv>

#include "core/env.hpp"

namespace sl::relay {

ReceiverOptions ReceiverOptionsFromEnv() {
  ReceiverOptions o;
  if (auto v = env::Lookup(kAttemptThresholdEnv)) {
    int n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Trailing characters are rejected: "3x" parses 3 but leaves p short of the end, so the
    // default stays.
    if (ec != std::errc() || p != v->data() + v->size()) {
      log::Errorf("Failed to parse attempt threshold from environment variable \"%s\" should be an integer. Using default value",
                  kAttemptThresholdEnv);
    } else {
      o.attemptThreshold = n;
    }
  }
  return o;
}

Receiver::Receiver(log::Entry lg, ReceiverOptions opts, std::function<void()> onTimeout)
    : log_(std::move(lg)), opts_(opts), onTimeout_(std::move(onTimeout)) {
  if (opts_.heartbeatTimeout <= Duration(0)) opts_.heartbeatTimeout = defaultHeartbeatTimeout;
  if (opts_.attemptThreshold <= 0) opts_.attemptThreshold = defaultAttemptThreshold;
  // Started only after the defaults are fixed, because run reads opts_ from the new thread.
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() {
  Stop();
  if (thread_.joinable()) {
    // The receiver may be destroyed on its own thread, from inside onTimeout; a thread cannot join
    // itself, so it is detached.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

void Receiver::Heartbeat() {
  std::lock_guard<std::mutex> lk(mu_);
  alive_ = true;
  failures_ = 0;
}

void Receiver::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Receiver::run() {
  std::unique_lock<std::mutex> lk(mu_);
  auto next = SteadyClock::now() + opts_.heartbeatTimeout;
  while (!stopped_) {
    if (cv_.wait_until(lk, next, [this] { return stopped_; })) return;
    // The next deadline advances from the previous one, not from now, so checks do not drift.
    next += opts_.heartbeatTimeout;
    if (alive_) {
      alive_ = false;
      continue;
    }
    ++failures_;
    // With a threshold of 3, the first two missed periods only log a warning and the third fires
    // the callback.
    if (failures_ < opts_.attemptThreshold) {
      log_.Warnf("healthcheck failed, attempt %d", failures_);
      continue;
    }
    stopped_ = true;
    // Unlocked first so the callback can call Heartbeat or Stop without deadlocking on mu_.
    lk.unlock();
    if (onTimeout_) onTimeout_();
    return;
  }
}

}  // namespace sl::relay
