// Value types of a peer connection: offers and answers, ICE session ids,
// transport priorities, worker states and the connection's configuration.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace sl::peer {

namespace ice {
// The ICE settings shared by all connections; defined with the ICE worker.
struct Config;
}  // namespace ice

class WgInterface;
class NetWatcher;

// ---- ICE session ids

// 5 random bytes written as 10 lower-case hex characters.
using ICESessionID = std::string;

inline constexpr size_t kICESessionIDBytes = 5;

Result<ICESessionID> NewICESessionID();
// The 5 raw bytes carried on the wire.
Result<std::string> ICESessionIDBytes(const ICESessionID& id);
Result<ICESessionID> ICESessionIDFromBytes(const std::string& raw);

// ---- offers and answers

struct IceCredentials {
  std::string UFrag;
  std::string Pwd;
};

struct OfferAnswer {
  peer::IceCredentials IceCredentials;
  int WgListenPort = 0;
  std::string Version;
  std::string RosenpassPubKey;  // bytes; empty when the exchange is off
  std::string RosenpassAddr;
  std::string RelaySrvAddress;  // empty when the sender has no home relay
  std::optional<IPAddr> RelaySrvIP;
  std::optional<ICESessionID> SessionID;

  // The session id, or "unknown".
  std::string SessionIDString() const;
  // The sender offers ICE: both credentials are set.
  bool HasICECredentials() const { return !IceCredentials.UFrag.empty() && !IceCredentials.Pwd.empty(); }
};

// ---- priorities and worker states

// Which transport WireGuard uses; a higher value wins.
enum class ConnPriority : int { None = 0, Relay = 1, ICETurn = 2, ICEP2P = 3 };

// "None", "PriorityRelay", "PriorityICETurn", "PriorityICEP2P", else
// "ConnPriority(%d)".
std::string ToString(ConnPriority p);

enum class WorkerStatus : int32_t { Disconnected = 0, Connected = 1 };
// Named apart from the recorder's StatusConnected and friends, which share
// this namespace.
inline constexpr WorkerStatus WorkerStatusDisconnected = WorkerStatus::Disconnected;
inline constexpr WorkerStatus WorkerStatusConnected = WorkerStatus::Connected;

// "Disconnected", "Connected".
std::string ToString(WorkerStatus s);

// Read without the connection's lock (the guard's status check does).
class AtomicWorkerStatus {
 public:
  WorkerStatus Get() const { return static_cast<WorkerStatus>(v_.load()); }
  void Set(WorkerStatus s) { v_.store(static_cast<int32_t>(s)); }
  void SetConnected() { Set(WorkerStatusConnected); }
  void SetDisconnected() { Set(WorkerStatusDisconnected); }
  bool IsConnected() const { return Get() == WorkerStatusConnected; }
  std::string String() const { return ToString(Get()); }

 private:
  std::atomic<int32_t> v_{0};
};

// ---- configuration

struct WgConfig {
  int WgListenPort = 0;
  std::string RemoteKey;
  std::shared_ptr<peer::WgInterface> WgInterface;
  std::vector<Prefix> AllowedIps;  // the first one's address is the peer's overlay address
  std::optional<WgKey> PreSharedKey;
};

struct RosenpassConfig {
  std::string PubKey;  // bytes; empty when the post-quantum exchange is off
  std::string Addr;
  bool PermissiveMode = false;
};

struct ConnConfig {
  std::string Key;       // remote public key (Base64)
  std::string LocalKey;  // local public key (Base64)
  std::string AgentVersion;
  Duration Timeout{std::chrono::seconds(30)};  // the guard's maximum back-off interval
  peer::WgConfig WgConfig;
  int LocalWgPort = 0;
  peer::RosenpassConfig RosenpassConfig;
  std::shared_ptr<const ice::Config> ICEConfig;
  std::shared_ptr<NetWatcher> NetMgr;  // optional
};

// Whether the local key sorts after the remote one. Both are compared as
// their Base64 texts, byte by byte: this is the order both peers agree on.
inline bool LocalKeySortsAfter(const std::string& localKey, const std::string& remoteKey) {
  return localKey > remoteKey;
}

}  // namespace sl::peer
