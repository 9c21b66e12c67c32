// Records the status recorder keeps and hands out, and the small interfaces
// through which the rest of the client feeds it. Everything here is plain
// data: copies are independent of the recorder's own state. They sit beneath
// the client so that the interface and DNS libraries can use them; the
// recorder itself lives in client/status.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.hpp"
#include "core/error.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::peer {

// "peer not found": the recorder's GetPeer and the WireGuard configurers
// report a missing peer with this one value, so callers test either with one
// Is().
extern const Error ErrPeerNotFound;

// State of one peer connection.
enum class ConnStatus : int {
  Idle = 0,
  Connecting = 1,
  Connected = 2,
};

inline constexpr ConnStatus StatusIdle = ConnStatus::Idle;
inline constexpr ConnStatus StatusConnecting = ConnStatus::Connecting;
inline constexpr ConnStatus StatusConnected = ConnStatus::Connected;

// "Idle", "Connecting", "Connected"; any other value gives
// "INVALID_PEER_CONNECTION_STATUS" and an error log line.
std::string ToString(ConnStatus s);

// One remote peer.
struct State {
  std::string IP;    // overlay IPv4 address, no prefix length
  std::string IPv6;  // may be empty
  std::string PubKey;
  std::string FQDN;
  peer::ConnStatus ConnStatus = StatusIdle;
  Time ConnStatusUpdate;
  bool Relayed = false;
  std::string LocalIceCandidateType;
  std::string RemoteIceCandidateType;
  std::string LocalIceCandidateEndpoint;
  std::string RemoteIceCandidateEndpoint;
  std::string RelayServerAddress;
  Time LastWireguardHandshake;  // zero when there was none
  int64_t BytesTx = 0;
  int64_t BytesRx = 0;
  Duration Latency{0};
  bool RosenpassEnabled = false;
  std::vector<uint8_t> SSHHostKey;
  // Networks (text form) this peer routes for us. A copy owns its set, so no
  // lock is needed to read it; the recorder's stored set is guarded by the
  // recorder's own lock.
  std::set<std::string> Routes;
};

struct LocalPeerState {
  std::string IP;  // with prefix length, e.g. 100.64.0.7/16
  std::string IPv6;
  std::string PubKey;
  bool KernelInterface = false;
  std::string FQDN;
  int WgPort = 0;
  std::set<std::string> Routes;  // networks this peer serves to others
};

struct ManagementState {
  std::string URL;
  bool Connected = false;
  Error Err;
};

struct SignalState {
  std::string URL;
  bool Connected = false;
  Error Err;
};

struct RosenpassState {
  bool Enabled = false;
  bool Permissive = false;
};

// One DNS name-server group.
struct NSGroupState {
  std::string ID;
  std::vector<std::string> Servers;  // address:port
  std::vector<std::string> Domains;
  bool Enabled = false;
  Error Err;
};

// One relay, STUN or TURN server.
struct ProbeResult {
  std::string URI;
  Error Err;  // nil when healthy
  std::string Addr;
  std::string Transport;
};

struct ResolvedDomainInfo {
  std::vector<Prefix> Prefixes;
  std::string ParentDomain;
};

// What route watchers receive per peer.
struct RouterState {
  ConnStatus Status = StatusIdle;
  bool Relayed = false;
  Duration Latency{0};

  friend bool operator==(const RouterState&, const RouterState&) = default;
};

// Peer key to its router state.
using RouterStates = std::map<std::string, RouterState>;

enum class EventSeverity : int { INFO = 0, WARNING = 1, ERROR = 2, CRITICAL = 3 };
enum class EventCategory : int { NETWORK = 0, DNS = 1, AUTHENTICATION = 2, CONNECTIVITY = 3, SYSTEM = 4 };
std::string ToString(EventSeverity s);
std::string ToString(EventCategory c);

struct SystemEvent {
  std::string Id;  // random UUID, 36 characters
  EventSeverity Severity = EventSeverity::INFO;
  EventCategory Category = EventCategory::NETWORK;
  std::string Message;
  std::string UserMessage;
  Time Timestamp;
  std::map<std::string, std::string> Metadata;

  // One line in the message's text form, for logs.
  std::string String() const;
};

// The snapshot, fields in the order the control API reports them.
struct FullStatus {
  std::vector<State> Peers;  // connected peers, then offline peers
  peer::ManagementState ManagementState;
  peer::SignalState SignalState;
  peer::LocalPeerState LocalPeerState;
  peer::RosenpassState RosenpassState;
  std::vector<ProbeResult> Relays;
  std::vector<NSGroupState> NSGroupStates;
  int NumOfForwardingRules = 0;
  bool LazyConnectionEnabled = false;
  std::vector<SystemEvent> Events;  // oldest first
};

// ---- what other subsystems hand the recorder

// Counters of one WireGuard peer as the device reports them.
struct WGPeerStats {
  std::string PublicKey;  // Base64
  IPAddrPort Endpoint;    // invalid when none
  std::vector<Prefix> AllowedIPs;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  Time LastHandshake;  // zero when there was none
};

// The device's full statistics.
struct WGDeviceStats {
  std::string DeviceName;
  std::string PublicKey;
  int ListenPort = 0;
  int FWMark = 0;
  std::vector<WGPeerStats> Peers;  // in the device's order
};

// The WireGuard interface as the recorder sees it. FullStats is called
// without any recorder lock held and may block on the device.
class WGIfaceStatus {
 public:
  virtual ~WGIfaceStatus() = default;
  virtual Result<WGDeviceStats> FullStats() = 0;
};

// One relay server connection as the relay manager reports it.
struct RelayConnState {
  std::string URL;
  std::string Transport;
  Error Err;
};

// The relay manager as the recorder sees it; called without recorder locks.
class RelayStatusSource {
 public:
  virtual ~RelayStatusSource() = default;
  virtual std::vector<RelayConnState> RelayStates() = 0;
  virtual Error RelayConnectError() = 0;
  virtual std::vector<std::string> ServerURLs() = 0;
};

// One port forward of the ingress gateway.
struct ForwardRuleInfo {
  std::string Protocol;
  std::string DestinationPort;
  std::string TranslatedAddress;
  std::string TranslatedPort;
};

// The ingress-gateway manager as the recorder sees it; called without
// recorder locks.
class IngressGwStatus {
 public:
  virtual ~IngressGwStatus() = default;
  virtual std::vector<ForwardRuleInfo> ForwardingRules() = 0;
};

// ---- client-state listener

enum class ClientState : int {
  Disconnected = 0,
  Connected = 1,
  Connecting = 2,
  Disconnecting = 3,
  NoNetwork = 4,
};
inline constexpr ClientState ClientStateDisconnected = ClientState::Disconnected;
inline constexpr ClientState ClientStateConnected = ClientState::Connected;
inline constexpr ClientState ClientStateConnecting = ClientState::Connecting;
inline constexpr ClientState ClientStateDisconnecting = ClientState::Disconnecting;
inline constexpr ClientState ClientStateNoNetwork = ClientState::NoNetwork;

// Supplied by a front end. Every call comes from the recorder's notification
// thread, one at a time and in the order the changes happened, with no
// recorder lock held: a listener may call back into the recorder.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnAddressChanged(const std::string& fqdn, const std::string& address) = 0;
  virtual void OnConnected() = 0;
  virtual void OnConnecting() = 0;
  virtual void OnDisconnected() = 0;
  virtual void OnDisconnecting() = 0;
  virtual void OnPeersListChanged(int count) = 0;
  virtual void OnStateChanged(ClientState state) = 0;
};

}  // namespace sl::peer
