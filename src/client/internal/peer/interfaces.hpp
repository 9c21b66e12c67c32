// What a peer connection needs from the rest of the client: the datagram
// connections it carries, the WireGuard interface with its local proxies, the
// relay manager, the ICE worker and the network-events source. Each is kept
// to the operations the connection uses; the real components implement them
// (or are adapted to them), tests substitute fakes.
//
// Every call below may come from any thread. None of them may call back into
// the connection synchronously unless it says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/portforward/mapping.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"
#include "iface/configurer.hpp"

namespace sl::peer {

class Status;
class Signaler;
// The platform's interface discovery, used by ICE only; opaque here.
class IFaceDiscover;
// The NAT port-mapping manager as ICE reads it: the current mapping.
using PortForwardManager = portforward::MappingSource;

// ---- datagram connections

// One datagram connection: the path ICE selected, or a virtual connection
// through a relay server. Close is idempotent and ends a blocked Read.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Error Close() = 0;
  // Optional push delivery: from now on datagrams go to fn as they arrive,
  // in order, on the connection's own receiving thread, and Read only
  // reports the end of the connection. fn must not block (it may drop).
  // False when the connection offers Read alone.
  virtual bool SetReceiver(std::function<void(std::span<const uint8_t>)> fn) {
    (void)fn;
    return false;
  }
  // True when Write never waits for the network: it queues (bounded,
  // dropping beyond) for a writer of the connection's own. Such a
  // connection may be written from WireGuard's send path directly.
  virtual bool WriteNeverWaits() const { return false; }
  // "address:port" (IPv6 in square brackets) for UDP paths; the relay
  // address for relayed ones.
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// ---- the WireGuard interface and its proxies

// Feeds one relayed connection into WireGuard through a local UDP endpoint.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Binds the proxy to conn; endpoint is the peer's overlay address with the
  // local WireGuard port, from which the proxy derives its own endpoint.
  virtual Error AddRelayedConn(const Context& ctx, const IPAddrPort& endpoint,
                               std::shared_ptr<DatagramConn> conn) = 0;
  // The local UDP endpoint to give WireGuard as the peer's endpoint.
  virtual IPAddrPort EndpointAddr() = 0;
  // Starts or resumes forwarding in both directions, as the proxy's own
  // endpoint.
  virtual void Work() = 0;
  // Stops handing received datagrams to WireGuard; the connection stays open.
  // A proxy starts paused. What arrives meanwhile is kept (bounded) and
  // handed over, in order, when it resumes.
  virtual void Pause() = 0;
  // Hands received datagrams to WireGuard as if they came from endpoint
  // (resuming a paused proxy).
  virtual void RedirectAs(const IPAddrPort& endpoint) = 0;
  // Stops and closes the relayed connection. Idempotent. Must not call the
  // disconnect listener synchronously.
  virtual Error CloseConn() = 0;
  // fn is called once, on a thread of the proxy's, when the relayed
  // connection fails.
  virtual void SetDisconnectListener(std::function<void()> fn) = 0;
  // Sends one datagram to the remote peer through the relayed connection.
  virtual Error InjectPacket(std::span<const uint8_t> packet) = 0;
};

// The WireGuard interface as a peer connection uses it.
class WgInterface {
 public:
  virtual ~WgInterface() = default;
  virtual Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                           const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) = 0;
  virtual Error RemoveEndpointAddress(const std::string& peerKey) = 0;
  virtual Error RemovePeer(const std::string& peerKey) = 0;
  virtual Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) = 0;
  // Peer public key to its counters; read without the interface's lock.
  virtual Result<std::map<std::string, iface::WGStats>> GetStats() = 0;
  // A new proxy from the interface's proxy factory.
  virtual Result<std::shared_ptr<Proxy>> GetProxy() = 0;
  // Hands WireGuard once more the handshake initiation that came from
  // `from` a moment ago, before WireGuard knew the peer (and so ignored it);
  // true when there was one. Interfaces without a shared socket have none.
  virtual bool RedeliverInitiation(const IPAddrPort& from) {
    (void)from;
    return false;
  }
};


// ---- signal and relay readiness

// Something that comes back after losing its server: the signal client and
// the relay manager as the SRWatcher sees them.
class ReconnectNotifier {
 public:
  virtual ~ReconnectNotifier() = default;
  virtual bool Ready() = 0;
  // fn (or nothing, when empty) is called outside every lock each time the
  // connection to the server is established again.
  virtual void SetOnReconnectedListener(std::function<void()> fn) = 0;
};

// ---- the relay manager

// An open of a virtual connection to a peer that already has one reports an
// error for which Is(err, ErrRelayConnAlreadyExists) holds.
extern const Error ErrRelayConnAlreadyExists;  // "connection already exists"

struct RelayInstance {
  std::string Address;  // the home server's instance address
  std::optional<IPAddr> IP;
};

class RelayManager : public ReconnectNotifier {
 public:
  // A virtual connection to the peer with public key peerKey through the
  // server at serverAddress; serverIP, when set, is a dial hint.
  virtual Result<std::shared_ptr<DatagramConn>> OpenConn(const Context& ctx, const std::string& serverAddress,
                                                         const std::string& peerKey,
                                                         const std::optional<IPAddr>& serverIP) = 0;
  // fn runs once, on a task of its own, when the connection to that server
  // is lost. The id removes it again.
  virtual Result<uint64_t> AddCloseListener(const std::string& serverAddress, std::function<void()> fn) = 0;
  // Idempotent; an unknown id is ignored.
  virtual void RemoveCloseListener(uint64_t id) = 0;
  virtual Result<RelayInstance> RelayInstanceAddress() = 0;
  // The server list is non-empty: relaying is possible locally.
  virtual bool HasRelayAddress() = 0;
};

// ---- network events (optional)

class NetWatcher {
 public:
  virtual ~NetWatcher() = default;
  virtual bool IsOnline() = 0;
  // fn is called (outside every lock, never blocking) on each network
  // change until removed.
  virtual uint64_t OnChanged(std::function<void()> fn) = 0;
  virtual void RemoveOnChanged(uint64_t id) = 0;
};

// ---- the ICE worker

struct ICEConnInfo {
  std::shared_ptr<DatagramConn> RemoteConn;
  std::string RosenpassPubKey;
  std::string RosenpassAddr;
  std::string LocalIceCandidateType;   // "host", "srflx", "prflx" or "relay"
  std::string RemoteIceCandidateType;
  std::string RemoteIceCandidateEndpoint;  // "address:port"
  std::string LocalIceCandidateEndpoint;
  bool Relayed = false;         // either selected candidate is a relay candidate
  bool RelayedOnLocal = false;  // the local one is
};

class ICEWorker {
 public:
  virtual ~ICEWorker() = default;
  // The handshaker's ICE listener; returns quickly, the work runs on the
  // worker's own tasks.
  virtual void OnNewOffer(const OfferAnswer& remote) = 0;
  // A remote candidate in its text form.
  virtual void OnRemoteCandidate(const std::string& candidate) = 0;
  // The local credentials put into every offer and answer.
  virtual IceCredentials GetLocalUserCredentials() = 0;
  virtual ICESessionID SessionID() = 0;
  // An agent has been made and has not yet succeeded or been discarded.
  virtual bool InProgress() = 0;
  // Around answering a remote offer: the local candidates of the agent the
  // offer makes wait and follow the answer. The remote makes its agent from
  // the answer and drops candidates that come before it. Calls nest.
  virtual void HoldLocalCandidates() = 0;
  virtual void ReleaseLocalCandidates() = 0;
  // Closes the current agent. Called outside the connection's lock; it may
  // make the worker report a lost connection, but must not wait for a task
  // that is calling into the connection.
  virtual void Close() = 0;
};

// How the ICE worker reaches its connection. Both may be called from any
// thread; each takes the connection's lock itself.
struct ICEWorkerCallbacks {
  std::function<void(ConnPriority, const ICEConnInfo&)> OnConnectionReady;
  // The flag: the remote session changed.
  std::function<void(bool)> OnStateDisconnected;
};

struct ICEWorkerParams {
  Context ctx;  // the connection's
  log::Entry log;
  ICEWorkerCallbacks conn;
  std::shared_ptr<Signaler> signaler;
  std::shared_ptr<IFaceDiscover> iFaceDiscover;
  std::shared_ptr<Status> statusRecorder;
  bool hasRelayOnLocally = false;
  ConnConfig config;
  std::shared_ptr<PortForwardManager> portForwardManager;
};

// Makes the ICE worker of one connection. Runs under the connection's lock:
// it must not call back into the connection.
using ICEWorkerFactory = std::function<Result<std::shared_ptr<ICEWorker>>(const ICEWorkerParams&)>;

// The post-quantum exchange's seed: a deterministic initial pre-shared key
// for the pair of public keys.
using RosenpassSeedFunc = std::function<Result<WgKey>(const std::string& localKey, const std::string& remoteKey)>;

}  // namespace sl::peer
