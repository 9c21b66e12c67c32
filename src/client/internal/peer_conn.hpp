// How the engine sees one remote peer's connection. The connection itself
// (transports, handshakes, WireGuard programming) lives in its own library;
// the engine only creates, opens, closes and feeds it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace sl::internal {

// An offer or answer as the connection takes it.
struct OfferAnswer {
  std::string Ufrag;
  std::string Pwd;
  int WgListenPort = 0;
  std::string Version;
  std::string RosenpassPubKey;  // bytes
  std::string RosenpassAddr;
  std::string RelaySrvAddress;
  std::optional<IPAddr> RelaySrvIP;
  std::optional<std::string> SessionID;  // "0123456789" hex text
};

struct PeerConnConfig {
  std::string Key;       // remote public key (Base64)
  std::string LocalKey;  // local public key (Base64)
  std::string AgentVersion;
  Duration Timeout{0};
  struct {
    int WgListenPort = 0;
    std::string RemoteKey;
    std::vector<Prefix> AllowedIps;
    std::optional<WgKey> PreSharedKey;
  } WgConfig;
  int LocalWgPort = 0;
  struct {
    std::string PubKey;  // empty: the post-quantum exchange is off
    std::string Addr;
    bool PermissiveMode = false;
  } RosenpassConfig;
};

class PeerConn {
 public:
  virtual ~PeerConn() = default;
  virtual const PeerConnConfig& Config() const = 0;
  // Unique per connection object (the lazy manager tells rebuilt
  // connections of the same key apart by it).
  virtual std::string ConnID() const = 0;
  // Starts the connection's work under engineCtx.
  virtual Error Open(const Context& engineCtx) = 0;
  // Opens and re-sends packet (the one that woke an idle peer) once a
  // transport is up.
  virtual Error OpenWithFirstPacket(const Context& engineCtx, std::vector<uint8_t> packet) {
    (void)packet;
    return Open(engineCtx);
  }
  // Idempotent. signalToRemote: tell the remote we go idle.
  virtual void Close(bool signalToRemote) = 0;
  virtual void OnRemoteOffer(const OfferAnswer& offer) = 0;
  virtual void OnRemoteAnswer(const OfferAnswer& answer) = 0;
  virtual void OnRemoteCandidate(const std::string& candidate) = 0;
};

using PeerConnFactory = std::function<Result<std::shared_ptr<PeerConn>>(const PeerConnConfig&)>;

}  // namespace sl::internal
