// EndpointUpdater: programs one WireGuard peer on the local interface. The
// initiator (the side whose key sorts after the other) gives WireGuard the
// remote endpoint at once; the responder first lets WireGuard learn it from
// the initiator's handshake and sets it itself only after fallbackDelay, so
// the two sides do not race each other's endpoint roaming.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/sync.hpp"
#include "core/log.hpp"

namespace sl::peer {

inline constexpr Duration defaultWgKeepAlive = std::chrono::seconds(25);
inline constexpr Duration fallbackDelay = std::chrono::seconds(5);

class EndpointUpdater {
 public:
  EndpointUpdater(log::Entry log, WgConfig wgConfig, bool initiator, std::shared_ptr<Clock> clock = nullptr);
  // Cancels a pending delayed update and waits for it.
  ~EndpointUpdater();
  EndpointUpdater(const EndpointUpdater&) = delete;
  EndpointUpdater& operator=(const EndpointUpdater&) = delete;

  Error ConfigureWGEndpoint(const IPAddrPort& endpoint, const std::optional<WgKey>& preSharedKey);
  // Sets the endpoint at once, whatever the role.
  Error SwitchWGEndpoint(const IPAddrPort& endpoint, const std::optional<WgKey>& preSharedKey);
  Error RemoveWgPeer();
  Error RemoveEndpointAddress();

  bool Initiator() const { return initiator_; }

 private:
  // Under mu_.
  void cancelPending();
  Error updatePeer(const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& psk);

  log::Entry log_;
  WgConfig wgConfig_;
  const bool initiator_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  CancelFunc cancelFunc_;
  std::thread updateWg_;
};

}  // namespace sl::peer
