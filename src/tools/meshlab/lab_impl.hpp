// Internals of the lab shared by its gRPC service and admin HTTP.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "core/netip.hpp"
#include "management/proto/management.grpc.pb.h"
#include "tools/meshlab/lab.hpp"

namespace sl::meshlab {

// The overlay network peers get their addresses from.
inline const Prefix kOverlayNet{IPAddr::V4(100, 64, 0, 0), 16};

class SyncStream;
class AdminHttp;
class SignalHub;

struct PeerRec {
  WgKey key;
  IPAddr ip;
  std::string hostname;
  std::string label;
  uint64_t logins = 0;
  // The client version the peer reports, and one set by the admin, which
  // wins.
  std::string version;
  std::optional<std::string> versionOverride;
  std::string AgentVersion() const { return versionOverride.value_or(version); }
  // The SSH public key the peer logged in with (authorized-keys form); the
  // others learn it as the peer's SSH host key.
  std::string sshPubKey;
};

struct KeyRec {
  std::string name;
  bool reusable = false;
  std::optional<Time> expiresAt;
  uint64_t uses = 0;
};

struct Lab::Impl {
  LabOptions opts;
  WgKey serverPriv, serverPub;

  // Account state.
  mutable std::mutex mu;
  std::map<std::string, PeerRec> peers;  // by Base64 key
  std::map<std::string, KeyRec> keys;    // by hash of the key text
  std::vector<PolicySpec> policies;
  management::DNSConfig dns;
  std::vector<management::Route> routes;
  // Routing peers answer DNS for domain routes (the peer configuration's
  // RoutingPeerDnsResolutionEnabled).
  bool routingPeerDnsResolution = false;
  // The account's lazy-connection switch (PeerConfig.LazyConnectionEnabled).
  bool lazyConnectionEnabled = false;
  uint64_t serial = 1;
  // Updates carry the account's compact components instead of ready maps.
  bool components = false;
  std::vector<Fault> faults;
  int corrupt = 0;
  std::map<std::string, uint64_t> calls;

  // Replies held back by a delay fault, by id; flushed when the server stops
  // so that shutdown never waits for them.
  struct Delayed {
    std::mutex mu;
    uint64_t next = 0;
    std::map<uint64_t, std::function<void()>> runs;
  };
  std::shared_ptr<Delayed> delayed = std::make_shared<Delayed>();
  void Delay(Duration d, std::function<void()> run);
  void FlushDelayed();

  // Open Sync streams. Recursive: a stream may finish (and unregister) from
  // inside a push on the same thread.
  mutable std::recursive_mutex streamsMu;
  std::set<SyncStream*> streams;

  // Serving.
  std::mutex serverMu;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<grpc::Service> service;
  // Further services on the same gRPC server (the signal service joins
  // here). Each start of the server makes fresh objects: gRPC binds a
  // service to one server.
  std::vector<std::function<std::unique_ptr<grpc::Service>(Lab::Impl*)>> serviceFactories;
  std::vector<std::unique_ptr<grpc::Service>> extraServices;
  std::string boundAddr;
  std::unique_ptr<AdminHttp> admin;
  bool stopped = false;
  // Relay services (relaysMu; never taken with mu held).
  std::string relaySecret;
  mutable std::mutex relaysMu;
  std::vector<std::unique_ptr<RelayService>> relays;
  // The relays' QUIC certificate and, when the lab made it, its CA (relaysMu).
  std::string relayCertPEM, relayKeyPEM, relayCAPEM;
  Error LoadRelayCertLocked();
  Result<std::string> StartRelay(bool announce);
  void StopRelays();
  // The signal service's state; its service object is made per server start.
  std::shared_ptr<SignalHub> signalHub;

  // The lab's own identity provider: device grants by device code, session
  // tokens by their hash, and the exposed services by domain (authMu; never
  // taken with mu held).
  struct DeviceGrant {
    std::string userCode;
    Time expiresAt;
    std::string user;  // set by the admin's approval
    bool redeemed = false;
  };
  struct Session {
    std::string user;
    Time expiresAt;
  };
  mutable std::mutex authMu;
  std::map<std::string, DeviceGrant> deviceGrants;
  std::map<std::string, Session> sessions;
  std::map<std::string, ExposureView> exposures;
  uint32_t nextExposePort = 20000;

  // ---- used by the service (each takes the locks it needs)
  std::optional<Fault> TakeFault(const std::string& method);
  // Opens a request envelope; the sender's key on success.
  grpc::Status Open(const management::EncryptedMessage& in, google::protobuf::MessageLite* msg, WgKey* sender);
  grpc::Status Seal(const WgKey& to, const google::protobuf::MessageLite& msg, management::EncryptedMessage* out);
  grpc::Status Login(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status SyncMeta(const management::EncryptedMessage& in);
  grpc::Status Logout(const management::EncryptedMessage& in);
  // Interactive login and service exposure (login_expose.cpp).
  grpc::Status ExtendAuthSession(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status DeviceFlow(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status PKCEFlow(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status CreateExpose(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status RenewExpose(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  grpc::Status StopExpose(const management::EncryptedMessage& in, management::EncryptedMessage* out);
  // The user a valid session token belongs to (authMu).
  std::optional<std::string> TokenUser(const std::string& token) const;
  void OpenStream(SyncStream* s);
  void CloseStream(SyncStream* s);
  // Sends every open stream its current map.
  void Broadcast();
  // Ends the streams of one peer (all when key is empty).
  int EndStreamsOf(const std::string& key, const grpc::Status& st);

  // ---- account (mu held)
  // components: as the compact components (Version 1), else a ready map.
  management::SyncResponse BuildUpdateLocked(const PeerRec& p, bool components) const;
  management::SyncResponse BuildUpdateLocked(const PeerRec& p) const { return BuildUpdateLocked(p, components); }
  // The whole account encoded for p (components.cpp).
  management::NetworkMapEnvelope BuildEnvelopeLocked(const PeerRec& p) const;
  // One A record per peer, in the lab's DNS domain.
  std::vector<management::SimpleRecord> PeerRecordsLocked() const;
  management::PeerConfig PeerConfigLocked(const PeerRec& p) const;
  management::SkylaceConfig SkylaceConfigLocked() const;
  // The relay token for p, when relays are handed out.
  void AddRelayTokenLocked(management::SkylaceConfig& c, const PeerRec& p) const;
  IPAddr AllocateLocked() const;
  std::string LabelLocked(const std::string& hostname) const;
  bool MatchesLocked(const std::string& selector, const PeerRec& p) const;
  // The routes as peers get them: each route's peer given by key or overlay
  // address becomes the peer's key.
  std::vector<management::Route> RoutesLocked() const;
  void SaveLocked() const;
  Error LoadState();
  Result<std::string> AddSetupKeyLocked(SetupKeySpec spec);
  // The peer a selector (key or overlay address) names; null for none.
  PeerRec* FindPeerLocked(const std::string& selector);

  Error StartServer();
  void StopServer();
};

// Secrets (setup keys, login tokens) are kept by this hash, so a dump of the
// lab's memory or state file holds none of them in usable form.
std::string HashKey(const std::string& key);

}  // namespace sl::meshlab
