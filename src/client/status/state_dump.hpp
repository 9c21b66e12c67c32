// Per-connection event counters of one peer, logged periodically so a long
// running connection's history shows up in the logs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/duration.hpp"

namespace sl::peer {

class Status;

class StateDump {
 public:
  static constexpr Duration kDefaultInterval = std::chrono::minutes(10);

  // status must outlive the dump.
  StateDump(std::string peerKey, const Status& status, Duration interval = kDefaultInterval);
  // Stops the periodic dump; waits for a dump in progress.
  ~StateDump();
  StateDump(const StateDump&) = delete;
  StateDump& operator=(const StateDump&) = delete;

  // Logs the counters every interval until ctx ends or the dump is
  // destroyed. Returns at once; the dump runs on the shared timer thread.
  // Later calls are ignored.
  void Start(const Context& ctx);

  void SendOffer();
  void RemoteOffer();
  void RemoteAnswer();
  void RemoteCandidate();
  void P2PConnected();
  void SwitchToRelay();
  void WGcheckSuccess();
  void RelayConnected();
  void NewLocalProxy();

  // The line Start logs.
  std::string Message() const;

 private:
  struct Counters {
    uint64_t sentOffer = 0, remoteOffer = 0, remoteAnswer = 0, remoteCandidate = 0, p2pConnected = 0,
             switchToRelay = 0, wgCheckSuccess = 0, relayConnected = 0, localProxies = 0;
  };
  struct Timer;
  static void Tick(StateDump* self, const std::shared_ptr<Timer>& t);
  void Bump(uint64_t Counters::*field);

  const std::string peerKey_;
  const Status& status_;
  const Duration interval_;
  mutable std::mutex mu_;
  Counters c_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace sl::peer
