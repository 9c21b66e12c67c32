// ICE settings shared by every peer connection of an engine, the interface
// filter that keeps loopback, blacklisted and WireGuard interfaces out of the
// candidates, and the once-only, bounded closing of an agent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "ice/agent.hpp"
#include "ice/transport.hpp"
#include "ice/uri.hpp"

namespace sl::peer::ice {

// An atomically replaceable list of STUN and TURN servers (TURN entries carry
// their credentials). Readers get a snapshot that a later Store leaves alone.
class URIList {
 public:
  using List = std::vector<::sl::ice::URI>;
  std::shared_ptr<const List> Load() const {
    std::lock_guard lk(mu_);
    return list_;
  }
  void Store(List l) const {
    auto p = std::make_shared<const List>(std::move(l));
    std::lock_guard lk(mu_);
    list_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const List> list_ = std::make_shared<const List>();
};

struct Config {
  // Replaced by the engine when management sends new server lists; a const
  // Config may still be stored into.
  URIList StunTurn;
  // Interface-name prefixes whose addresses never become candidates.
  std::vector<std::string> InterfaceBlackList;
  bool DisableIPv6Discovery = false;
  // The shared WireGuard socket's multiplexer, for host candidates.
  std::shared_ptr<::sl::ice::PacketMux> UDPMux;
  // The multiplexer for server-reflexive candidates on the same socket; the
  // hole-punching datagram leaves through it.
  std::shared_ptr<::sl::ice::PacketMux> UDPMuxSrflx;
  // Announced instead of the host addresses (1:1 NAT).
  std::vector<IPAddr> NATExternalIPs;
};

// Whether the named interface is a WireGuard device: nullopt when no
// WireGuard control client could be opened at all.
using WgDeviceQuery = std::function<std::optional<bool>(const std::string& ifname)>;

// Asks the kernel's WireGuard family, then looks for a userspace device's
// control socket in uapiDir.
WgDeviceQuery SystemWgDeviceQuery(std::string uapiDir = "/var/run/wireguard");

// Admits an interface unless its name begins with "lo" or a blacklisted
// prefix, or it is a WireGuard device. Unknown (no control client): admitted.
std::function<bool(const std::string&)> NewInterfaceFilter(std::vector<std::string> blackList,
                                                           WgDeviceQuery isWireGuard = SystemWgDeviceQuery());

// The multiplexer as the agent sees it: host addresses that sit on an
// interface the filter refuses are not offered, nor IPv6 ones when ipv4Only.
// Loopback addresses are kept: they are only ever offered when whoever built
// the multiplexer bound it there on purpose.
std::shared_ptr<::sl::ice::PacketMux> FilteredMux(std::shared_ptr<::sl::ice::PacketMux> inner,
                                                  std::function<bool(const std::string&)> filter, bool ipv4Only);

// Timing of the agent's liveness and acceptance rules.
struct Timings {
  Duration keepAlive = std::chrono::seconds(4);
  Duration disconnectedTimeout = std::chrono::seconds(6);
  Duration failedTimeout = std::chrono::seconds(6);
  Duration relayAcceptanceMinWait = std::chrono::seconds(2);
};

inline constexpr const char* kEnvKeepAlive = "SL_ICE_KEEP_ALIVE_INTERVAL_SEC";
inline constexpr const char* kEnvDisconnectedTimeout = "SL_ICE_DISCONNECTED_TIMEOUT_SEC";
inline constexpr const char* kEnvFailedTimeout = "SL_ICE_FAILED_TIMEOUT_SEC";
inline constexpr const char* kEnvRelayAcceptanceMinWait = "SL_ICE_RELAY_ACCEPTANCE_MIN_WAIT_SEC";
inline constexpr const char* kEnvForceRelayConn = "SL_ICE_FORCE_RELAY_CONN";

// The defaults with the SL_ICE_*_SEC overrides (whole positive seconds).
Timings TimingsFromEnv(const log::Entry& log);
// SL_ICE_FORCE_RELAY_CONN, lower-cased, is "true".
bool ForceRelayFromEnv();

inline constexpr Duration kAgentCloseTimeout = std::chrono::seconds(3);

// An agent closed at most once, on a task of its own that is awaited for a
// bounded time: a hanging close cannot hold up the caller.
class ClosableAgent {
 public:
  // closeFn replaces the agent's own Close (for tests of a hanging close).
  ClosableAgent(std::shared_ptr<::sl::ice::Agent> agent, log::Entry log, Duration bound = kAgentCloseTimeout,
                std::function<Error()> closeFn = {});
  ~ClosableAgent() = default;
  ClosableAgent(const ClosableAgent&) = delete;
  ClosableAgent& operator=(const ClosableAgent&) = delete;

  // May be null.
  ::sl::ice::Agent* get() const { return agent_.get(); }
  const std::shared_ptr<::sl::ice::Agent>& shared() const { return agent_; }
  // The first call closes; later ones return at once with no error. A close
  // that outlasts the bound is left running and reported as success.
  Error Close();
  bool Closed() const { return closed_.load(); }

 private:
  std::shared_ptr<::sl::ice::Agent> agent_;
  log::Entry log_;
  Duration bound_;
  std::function<Error()> closeFn_;
  std::atomic<bool> closed_{false};
};

// Makes an agent for one negotiation on the configured multiplexer with the
// server list as it is now.
struct AgentParams {
  std::vector<::sl::ice::CandidateType> candidateTypes;
  std::string ufrag;
  std::string pwd;
  Timings timings;
};
Result<std::shared_ptr<::sl::ice::Agent>> NewAgent(const Config& cfg, const AgentParams& p, const log::Entry& log);

}  // namespace sl::peer::ice
