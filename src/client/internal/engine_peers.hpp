// What every peer connection of one engine shares: the ICE settings on the
// interface's shared socket, the signaler, the signal/relay watcher, and the
// factory that makes each peer's connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/internal/engine_config.hpp"
#include "client/internal/netmap.hpp"
#include "client/internal/peer_conn.hpp"
#include "client/internal/portforward/mapping.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::ice {
class ICEBind;
class UdpMux;
}  // namespace sl::ice
namespace sl::signal {
class Client;
}
namespace sl::iface {
class WGIface;
}
namespace sl::peer {
class Status;
class RelayManager;
class Proxy;
}  // namespace sl::peer

namespace sl::internal {

// The addresses ICE offers as host candidates on the WireGuard port: those of
// every interface the filter admits. With none admitted (an isolated
// machine), loopback, so that peers on the same machine still meet.
std::vector<IPAddr> HostCandidateIPs(const std::vector<std::string>& blackList, bool ipv4Only);

struct PeerMachineryDeps {
  EngineConfig config;
  iface::WGIface* wgInterface = nullptr;
  ice::ICEBind* iceBind = nullptr;  // null: no shared socket in this mode
  // Kernel mode: the multiplexer over the raw shared socket (iceBind null).
  std::shared_ptr<ice::UdpMux> udpMux;
  std::shared_ptr<signal::Client> signalClient;
  std::shared_ptr<peer::Status> statusRecorder;
  std::shared_ptr<peer::RelayManager> relayManager;  // null: no relayed paths
  std::function<Result<std::shared_ptr<peer::Proxy>>()> proxyFactory;
  // Called (outside every lock of the connection) when a peer's connection
  // is up: its WireGuard entry may have been re-created.
  std::function<void(const std::string& peerKey)> onPeerConnected;
  std::shared_ptr<portforward::MappingSource> portForwardManager;  // null: no port-forwarded candidates
};

class PeerMachinery {
 public:
  static Result<std::unique_ptr<PeerMachinery>> Build(PeerMachineryDeps deps);
  ~PeerMachinery();
  PeerConnFactory Factory() const { return factory_; }
  // New STUN/TURN servers from management; entries that do not parse are
  // skipped with a warning.
  void UpdateStunTurn(const std::vector<IceServer>& servers);
  // Stops the watcher; idempotent.
  void Close();

  struct Impl;

 private:
  explicit PeerMachinery(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  PeerConnFactory factory_;
};

// Checks a remote candidate's text.
Error ParseRemoteCandidate(const std::string& text);
// Checks a STUN or TURN URI.
Error ParseIceServerURI(const std::string& text);

}  // namespace sl::internal
