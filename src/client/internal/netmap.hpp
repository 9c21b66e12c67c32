// Applies management updates (network maps, configuration) to the running
// engine, and dispatches signal messages to the peer connections. Callers
// hold the engine's syncMsgMux around every call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/components.hpp"
#include "client/internal/conn_mgr.hpp"
#include "client/internal/peer_conn.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "dns/mgmt/cache.hpp"
#include "iface/address.hpp"

namespace management {
class SyncResponse;
class NetworkMap;
class DNSConfig;
class SkylaceConfig;
class RemotePeerConfig;
}  // namespace management
namespace sl::signal {
struct Message;
}
namespace sl::peer {
class Status;
}

namespace sl::internal {

// A STUN or TURN server from management; TURN ones carry credentials.
struct IceServer {
  std::string URI;
  std::string Username;
  std::string Password;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// ---- conversions

// Network masked; domain routes keep an empty network. Unparsable networks
// are dropped with an error log.
std::vector<Route> ToRoutes(const management::NetworkMap& nm);
dns::Config ToDNSConfig(const management::DNSConfig& cfg, const iface::Address& addr, uint16_t* forwarderPort);
// Adds the reverse zone of network to cfg when it can be named and does not
// exist yet.
void AddReverseZone(dns::Config& cfg, const Prefix& network);
// The reverse-zone name of a network: "64.100.in-addr.arpa."; empty when the
// mask length cannot form one.
std::string ReverseZoneName(const Prefix& network);
// "7.0.64.100.in-addr.arpa."
std::string ReverseRecordName(const IPAddr& ip);

// SL_HOME_RELAY_SERVERS split at ",", entries trimmed, empty ones dropped;
// absent when unset or nothing is left.
std::optional<std::vector<std::string>> OverrideRelayURLs();
// The infrastructure hosts a configuration names, for the DNS server's cache.
dns::ServerDomains ServerDomainsOf(const management::SkylaceConfig& cfg);

// Cancels the supervisor's attempt with "reset connection".
using RestartFunc = std::function<void()>;

struct NetworkMapDeps {
  Context ctx;  // the engine's
  std::shared_ptr<peer::Status> statusRecorder;
  // Absent before the interface exists.
  std::optional<iface::Address> ifaceAddress;
  bool kernelInterface = false;
  int wgPort = 0;
  std::string localPubKey;  // Base64
  std::optional<WgKey> preSharedKey;
  bool disableIPv6 = false;
  std::shared_ptr<DNSServer> dnsServer;
  std::shared_ptr<RouteManager> routeManager;
  std::shared_ptr<FirewallManager> firewall;  // may be null
  std::shared_ptr<ACLManager> acl;            // may be null
  std::shared_ptr<RelayManager> relayManager;
  std::shared_ptr<ConnMgr> connMgr;
  PeerConnFactory newPeerConn;
  RestartFunc restartClient;
  // Session expiry from management: absent changes nothing, zero clears.
  std::function<void(Time)> sessionExpiresAt;
  // Sends the posture-check results to management.
  std::function<Error(const std::vector<std::vector<std::string>>& checks)> syncMeta;
  // Keeps the last sync response when persistence is on.
  std::function<void(const management::SyncResponse&)> persist;
  // Checks a remote ICE candidate's text; null accepts every candidate.
  std::function<Error(const std::string&)> parseCandidate;
  // Checks a STUN or TURN URI; null uses the built-in scheme and host check.
  std::function<Error(const std::string&)> parseIceURI;
  // New STUN/TURN server lists (STUNs then TURNs) for the ICE settings.
  std::function<void(const std::vector<IceServer>&)> stunTurnChanged;
  // Handshake timeout jitter (0..14999 ms); injectable for tests.
  std::function<Duration()> timeoutJitter;
};

class NetworkMapApplier {
 public:
  explicit NetworkMapApplier(NetworkMapDeps deps);
  ~NetworkMapApplier();

  Error HandleSync(const management::SyncResponse& update);
  Error UpdateNetworkMap(const management::NetworkMap& nm);
  // lockWait: how long the caller waited for syncMsgMux.
  Error HandleSignalMessage(const signal::Message& msg, Duration lockWait = Duration::zero());
  // Removes every connection (engine stop).
  void RemoveAllPeers();
  // Stops the candidate dispatcher; idempotent.
  void Close();

  uint64_t NetworkSerial() const { return networkSerial_; }
  std::vector<IceServer> StunTurn() const;

  // Remote candidates waiting per connection at most; more are dropped.
  static constexpr size_t kCandidateQueueLimit = 64;

 private:
  Error UpdateSkylaceConfig(const management::SkylaceConfig& cfg);
  Error UpdateConfig(const management::NetworkMap& nm);
  Error ReconcilePeers(const management::NetworkMap& nm);
  Error AddNewPeer(const management::RemotePeerConfig& p);
  // The SSH host key management announces for the peer, for the recorder.
  void UpdateSSHHostKey(const management::RemotePeerConfig& p);
  void RemovePeer(const std::string& key);
  bool IfaceHasIPv6() const;
  void EnqueueCandidate(const std::shared_ptr<PeerConn>& conn, std::string candidate);
  void CandidateLoop();

  NetworkMapDeps d_;
  uint64_t networkSerial_ = 0;
  std::vector<IceServer> stuns_, turns_;
  mutable std::mutex stunTurnMu_;
  std::vector<IceServer> stunTurn_;
  std::vector<std::vector<std::string>> checks_;

  // One dispatcher for all remote candidates: no task per message, and a
  // flood from one peer cannot grow memory without bound.
  std::mutex candMu_;
  std::condition_variable candCv_;
  std::deque<std::pair<std::shared_ptr<PeerConn>, std::string>> candQueue_;
  std::map<PeerConn*, size_t> candPending_;
  bool candStop_ = false;
  std::thread candThread_;
};

}  // namespace sl::internal
