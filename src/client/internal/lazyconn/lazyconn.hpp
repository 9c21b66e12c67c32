// Lazy connections: a peer's tunnel opens when traffic or the remote asks
// for it and closes again when it has been idle. What the pieces share: the
// per-peer record, the views of the WireGuard interface and of the peer
// store they work through, the constants, and the client-version gate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace sl::lazyconn {

// The WireGuard endpoint port of an idle peer in userspace-bind mode.
inline constexpr uint16_t kLazyBindPort = 17473;
// Where the kernel-mode activity listeners listen (port chosen by the system).
inline const IPAddr kListenIP = IPAddr::V4(127, 0, 1, 1);
inline constexpr Duration kCheckInterval = std::chrono::seconds(60);
inline constexpr Duration kDefaultInactivityThreshold = std::chrono::minutes(15);
inline constexpr Duration kMinimumInactivityThreshold = std::chrono::seconds(60);
// Datagrams up to the interface MTU plus WireGuard's overhead.
inline constexpr int kMTUOverhead = 220;

// One lazily managed peer.
struct PeerConfig {
  std::string PublicKey;
  std::vector<Prefix> AllowedIPs;
  std::string PeerConnID;  // identity of the peer's connection object
  log::Entry Log;
};

// Whether a remote client version takes part in lazy connections.
bool IsSupported(const std::string& agentVersion);

// The userspace bind's relayed endpoints: WireGuard datagrams sent to a
// registered address go to the writer instead of the network.
class EndpointManager {
 public:
  using Writer = std::function<Error(std::span<const uint8_t>)>;
  virtual ~EndpointManager() = default;
  virtual void SetEndpoint(const IPAddr& fakeIP, Writer w) = 0;
  virtual void RemoveEndpoint(const IPAddr& fakeIP) = 0;
};

// The WireGuard interface as the lazy connection manager uses it.
class WGIface {
 public:
  virtual ~WGIface() = default;
  virtual bool IsUserspaceBind() const = 0;
  // Null when the interface claims the userspace bind but offers none.
  virtual EndpointManager* GetBind() = 0;
  virtual Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                           const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) = 0;
  virtual Error RemovePeer(const std::string& peerKey) = 0;
  // Per peer key, when the peer last carried traffic; nullopt without
  // activity accounting (kernel mode).
  virtual std::optional<std::map<std::string, Time>> LastActivities() = 0;
  virtual Prefix Network() const = 0;
  virtual std::optional<Prefix> IPv6Network() const = 0;
  virtual int MTU() const = 0;
};

// The engine's peer store as the lazy manager drives it.
class PeerStore {
 public:
  virtual ~PeerStore() = default;
  virtual void PeerConnOpen(const Context& ctx, const std::string& key) const = 0;
  virtual void PeerConnOpenWithFirstPacket(const Context& ctx, const std::string& key,
                                           std::vector<uint8_t> packet) const = 0;
  // Closes and tells the remote we go idle.
  virtual void PeerConnIdle(const std::string& key) const = 0;
  virtual void PeerConnClose(const std::string& key) const = 0;
};

}  // namespace sl::lazyconn
