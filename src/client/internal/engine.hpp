// The engine: one logged-in session. It builds the WireGuard interface and
// the managers in a fixed order, runs the signal receive loop, the
// management sync and job loops and the interface monitor, and asks the
// supervisor for a fresh session ("reset connection") when something
// becomes unusable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/internal/components.hpp"
#include "client/internal/conn_mgr.hpp"
#include "client/internal/peer_conn.hpp"
#include "client/internal/engine_config.hpp"
#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace management {
class SkylaceConfig;
class SyncResponse;
}  // namespace management
namespace sl::mgmt {
class Client;
}
namespace sl::signal {
class Client;
}
namespace sl::peer {
class Status;
}
namespace sl::statemanager {
class Manager;
}
namespace sl::portforward {
class Manager;
}
namespace sl::iface {
class WGIface;
namespace netstack {
class Net;
}
}  // namespace sl::iface

namespace sl::internal {

struct EngineServices {
  std::shared_ptr<signal::Client> SignalClient;
  std::shared_ptr<mgmt::Client> MgmClient;
  std::shared_ptr<RelayManager> RelayMgr;
  std::shared_ptr<peer::Status> StatusRecorder;
  std::shared_ptr<statemanager::Manager> StateManager;
};

// Components the engine builds; tests and later subsystems replace them.
struct EngineComponents {
  std::function<std::shared_ptr<DNSServer>()> NewDNSServer;
  std::function<std::shared_ptr<RouteManager>()> NewRouteManager;
  std::function<std::shared_ptr<FirewallManager>()> NewFirewall;
  std::function<std::shared_ptr<ACLManager>(std::shared_ptr<FirewallManager>)> NewACLManager;
  // The relay manager of one attempt (context, relay URLs, local public key,
  // MTU); null builds the real one.
  std::function<std::shared_ptr<RelayManager>(const Context&, const std::vector<std::string>&, const std::string&,
                                              int)>
      NewRelayManager;
  // The host-candidate addresses ICE offers; null enumerates the interfaces.
  std::function<std::vector<IPAddr>()> HostCandidateIPs;
  // One connection per remote peer.
  PeerConnFactory NewPeerConn;
  LazyConnManagerFactory NewLazyConnManager;
  // How often a held exposure is renewed; zero: every 30 s.
  Duration ExposeRenewInterval{0};
  // Checks remote candidates and STUN/TURN URIs; null keeps the built-in checks.
  std::function<Error(const std::string&)> ParseCandidate;
  std::function<Error(const std::string&)> ParseIceURI;
  // Registers further record kinds before the previous run's state is
  // cleaned up (the built-in kinds are always registered).
  std::function<void(statemanager::Manager&)> RegisterStates;
  // The router port-mapping manager; null builds the real one.
  std::function<std::shared_ptr<portforward::Manager>()> NewPortForwardManager;
};

class ExposeManager;
class PacketCapture;

class Engine {
 public:
  // Opens nothing. clientCtx carries the shared connection state.
  Engine(Context clientCtx, CancelFunc clientCancel, EngineConfig config, EngineServices services,
         EngineComponents components = {});
  ~Engine();

  Error Start(const management::SkylaceConfig* skylaceConfig, const std::string& managementURL);
  // Stops everything and waits (bounded) for the background tasks.
  void Stop();

  bool RunHealthProbes(const Context& ctx, bool waitForResult);
  // Asks the supervisor for a fresh engine.
  void TriggerClientRestart();

  iface::Address GetWgAddr() const;
  // The in-process stack in netstack mode; errors otherwise.
  Result<iface::netstack::Net*> GetNet() const;
  // Where the mesh's DNS server answers on a host socket (tun mode); none
  // before it listens, in netstack mode (it answers inside the stack) and
  // when a test replaced it.
  std::optional<IPAddrPort> DNSServiceAddr() const;
  // Null before Start and without a management client.
  std::shared_ptr<ExposeManager> GetExposeManager() const;
  Result<std::shared_ptr<management::SyncResponse>> GetLatestSyncResponse() const;
  void SetSyncResponsePersistence(bool enabled);
  // Passed on to the firewall, now or when it is made.
  void SetLogLevel(log::Level level);
  // The userspace device's buffer reserve; the interface's name when there
  // is such a device to take it (kernel mode has none).
  std::optional<std::string> SetPreallocatedBuffersPerPool(uint32_t n);
  // Attaches a capture to the userspace device (one at a time; one that
  // has stopped may be replaced). Closing the engine stops it.
  Error StartCapture(std::shared_ptr<PacketCapture> capture);
  // Detaches the attached capture and stops it.
  Error StopCapture();
  // The serial of the last network map applied in full.
  uint64_t NetworkSerial() const;
  std::shared_ptr<PeerStore> GetPeerStore() const;
  // Null before Start built it.
  std::shared_ptr<RouteManager> GetRouteManager() const;
  // The wait limit of Stop for n known peers.
  static Duration StopWaitLimit(size_t peers);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl::internal
