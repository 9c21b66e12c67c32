// meshlab: a local control plane that serves what a peer needs from the
// mesh's own services, for tests and local meshes. It hosts the management
// and signal services on one gRPC server (relays get listeners of their own)
// and an admin surface over HTTP on loopback. Light header: no gRPC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"
#include "tools/meshlab/relay_service.hpp"

namespace sl::meshlab {

struct SetupKeySpec {
  std::string key;  // empty: a new random UUID
  std::string name;
  bool reusable = false;
  std::optional<Time> expiresAt;
};

// Who may reach whom. Selectors are "*" (every peer), a peer's public key or
// its overlay address.
struct PolicySpec {
  std::string id;
  std::vector<std::string> sources{"*"};
  std::vector<std::string> destinations{"*"};
  std::string protocol = "all";  // all, tcp, udp, icmp
  std::vector<std::string> ports;
  std::string action = "accept";  // accept, drop
  bool bidirectional = true;
};

// An injected fault: calls of method ("Login", "Sync", "GetServerKey",
// "SyncMeta", "Logout", "isHealthy" or "*") wait delay (unary calls only, at
// most 30 s) and then, when code is not 0, fail with that gRPC status code.
// count < 0: until cleared.
struct Fault {
  std::string method = "*";
  int code = 0;
  std::string message = "injected fault";
  Duration delay{0};
  int count = -1;
};

// An injected signal fault, for what matches peer ("*": any; else a public
// key). Actions:
//   "drop"      messages to peer are swallowed; the sender hears success
//   "delay"     messages to peer are held for delay (at most 30 s) before
//               they are routed; a Send call answers only then
//   "fail"      Send calls to peer fail with code (after delay, if any)
//   "refuse"    streams opened by peer end at once with code
//   "no-header" streams opened by peer get no registration header
// count < 0: until cleared.
struct SignalFault {
  std::string action;
  std::string peer = "*";
  int code = 14;  // Unavailable
  std::string message = "injected fault";
  Duration delay{0};
  int count = -1;
};

struct SignalStreamView {
  std::string peer;
  bool stalled = false;
  size_t queued = 0;
  uint64_t delivered = 0;
};

struct PeerView {
  std::string key;
  std::string ip;
  std::string fqdn;
  std::string hostname;
  int streams = 0;
  uint64_t logins = 0;
  std::string version;  // as other peers get it
};

// A service a peer published through the expose calls.
struct ExposureView {
  std::string peer;  // Base64 key
  std::string domain;
  std::string url;
  int protocol = 0;
  uint32_t port = 0;
  uint32_t listenPort = 0;
  uint64_t renewals = 0;
};

// What the lab's device authorization endpoint hands a device.
struct DeviceCode {
  std::string deviceCode;
  std::string userCode;
};

struct LabOptions {
  // Management (gRPC) listen address.
  std::string listen = "127.0.0.1:0";
  // TLS for the gRPC server when both are set (PEM files).
  std::string tlsCertFile, tlsKeyFile;
  // Admin HTTP listen address; empty: no admin HTTP (library API only).
  std::string adminListen;
  // When set, admin requests must carry "Authorization: Bearer <token>".
  std::string adminToken;
  // Persisted server key, peers and setup keys; empty: memory only.
  std::string stateFile;
  std::optional<WgKey> serverKey;
  std::vector<SetupKeySpec> setupKeys;
  std::string dnsDomain = "meshlab.internal";
  // Handed to peers in their configuration; empty: this lab's own signal
  // service.
  std::string signalURI;
  bool signalTLS = false;
  std::vector<std::string> relayURLs;
  std::vector<std::string> stunURIs;
  struct TurnServer {
    std::string uri, user, password;
  };
  std::vector<TurnServer> turnServers;
  // Relay services started with the lab (on loopback) and handed to peers,
  // with a token for each peer; the secret signs the tokens (empty: random).
  // Their URLs are "rel://" (plain WebSocket); QUIC runs on the same port
  // number over UDP with the TLS certificate above when given, else with a
  // throwaway one from a CA made at start (RelayCAPEM).
  int relayServices = 0;
  // Address the relay services listen on (port chosen by the system).
  std::string relayHost = "127.0.0.1";
  std::string relaySecret;
  Duration relayHealthCheckInterval = std::chrono::seconds(25);
  // Sync updates carry the account's compact components (Version 1), from
  // which each peer computes its map, instead of ready maps.
  bool components = false;
  // How long a login session granted by the lab's identity provider lasts
  // (also the extension ExtendAuthSession grants).
  Duration sessionLifetime = std::chrono::hours(24);
};

class Lab {
 public:
  static Result<std::unique_ptr<Lab>> Start(LabOptions opts);
  ~Lab();
  // Ends every stream and stops serving. Idempotent.
  void Stop();

  // Stops only the gRPC server (peers see it go away) and starts it again on
  // the same address, keeping every peer and key.
  void StopServer();
  Error StartServer();

  std::string ManagementAddr() const;  // host:port
  std::string SignalAddr() const;      // host:port (the same gRPC server)
  std::string AdminAddr() const;       // host:port, empty without admin HTTP
  WgKey ServerPublicKey() const;

  // ---- admin
  Result<std::string> AddSetupKey(SetupKeySpec spec);
  Error RemovePeer(const std::string& peerKey);
  Error SetPolicies(std::vector<PolicySpec> policies);
  // The DNS configuration and routes, in the protocol's JSON form
  // (a DNSConfig object; an array of Route objects).
  Error SetDNSJson(const std::string& json);
  // Routes name their routing peer ("peer") by key or overlay address and
  // may leave "networkType" out (it follows the network or the domains).
  // Several routes with one netID and network form an HA group; "metric"
  // orders them (lower wins); 0.0.0.0/0 and ::/0 are exit nodes
  // ("skipAutoApply": not chosen automatically).
  Error SetRoutesJson(const std::string& json);
  // The peers' RoutingPeerDnsResolutionEnabled (domain routes through DNS
  // interception).
  void SetRoutingPeerDnsResolution(bool on);
  bool RoutingPeerDnsResolution() const;
  // The account's lazy-connection flag, handed to every peer.
  void SetLazyConnectionEnabled(bool on);
  bool LazyConnectionEnabled() const;
  // The client version other peers see for peer (a key or an overlay
  // address); empty: the one the peer reports again.
  Error SetPeerVersion(const std::string& peer, const std::string& version);
  // Registers count peers with fresh keys and no agent behind them (they
  // appear in every map like real peers), reporting version. Returns them.
  Result<std::vector<PeerView>> EnrolPeers(int count, const std::string& version);
  void AddFault(Fault f);
  void ClearFaults();
  // Ends every open Sync stream with the status; returns how many.
  int EndStreams(int code, const std::string& message);
  // The next n updates carry a body that will not open.
  void CorruptNextUpdates(int n);
  // Switches between compact components and ready maps; every open stream
  // gets a new update in the new form.
  void SetComponentsMode(bool on);
  bool ComponentsMode() const;

  // ---- signal service
  Error AddSignalFault(SignalFault f);
  // Removes every signal fault and resumes stalled streams.
  void ClearSignalFaults();
  // Stops delivering to the open streams of peer ("*": all): messages wait
  // in their queues, heartbeats included. Returns how many.
  int StallSignalStreams(const std::string& peer);
  // Ends the open streams of peer ("*": all) with the status.
  int EndSignalStreams(const std::string& peer, int code, const std::string& message);
  std::vector<SignalStreamView> SignalStreams() const;

  // ---- relay services
  // Starts one more relay service on loopback; announce: peers get its URL
  // with the lab's others. Returns its URL.
  Result<std::string> StartRelay(bool announce);
  size_t RelayCount() const;
  // nullptr when out of range or stopped.
  RelayService* Relay(size_t i) const;
  void StopRelay(size_t i);
  RelayToken IssueRelayToken(const std::string& peerKey) const;
  // PEM of the throwaway CA behind the relays' QUIC certificate, for clients
  // to trust (SL_RELAY_EXTRA_ROOTS); empty before the first relay starts or
  // when the lab's own certificate is used.
  std::string RelayCAPEM() const;

  // ---- identity provider (the device flow) and exposures
  // Starts a device grant, as the device authorization endpoint does.
  DeviceCode StartDeviceGrant();
  // The user's approval of a pending grant (what the verification page would
  // do): false for an unknown, expired or already approved code.
  bool ApproveDevice(const std::string& userCode, const std::string& user);
  // Redeems an approved grant for a session token: the OAuth error text
  // ("authorization_pending", "expired_token", "invalid_grant") otherwise.
  Result<std::string> RedeemDeviceGrant(const std::string& deviceCode);
  std::vector<ExposureView> Exposures() const;

  // ---- inspection
  std::vector<PeerView> Peers() const;
  uint64_t Serial() const;
  int OpenStreams() const;
  // How many calls of a method ("Login", "Sync", ...) reached the service.
  uint64_t Calls(const std::string& method) const;
  // The same for the signal service ("Send", "ConnectStream"), and how many
  // messages it routed, delivered and dropped ("routed", "delivered",
  // "dropped").
  uint64_t SignalCount(const std::string& name) const;
  // Signal messages sender ("*": anyone) sent to other peers.
  uint64_t SignalPeerMessages(const std::string& sender) const;
  // JSON text of the admin "state" document.
  std::string StateJson() const;
  // The serialised SyncResponse peerKey would get now, with components or a
  // ready map; nullopt for a peer the lab does not know.
  std::optional<std::string> UpdateFor(const std::string& peerKey, bool components) const;

  struct Impl;

 private:
  explicit Lab(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads setup keys from a JSON file: an array of
// {"key", "name", "reusable", "expires_in" | "expires_at"}.
Result<std::vector<SetupKeySpec>> LoadSetupKeysFile(const std::string& path);

}  // namespace sl::meshlab
