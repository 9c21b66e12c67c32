// Protected sockets: every socket the client opens for its own control
// traffic comes from here, so that traffic never enters the tunnel. With
// advanced (policy) routing each socket carries ControlPlaneMark; with legacy
// routing each destination is reported to hooks that add exclusion routes;
// with custom routing disabled the sockets are plain.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::net {

// ---- firewall marks

inline constexpr uint32_t kDefaultFwmarkBase = 0x1BD00;
inline constexpr const char* kEnvFwmarkBase = "SL_FWMARK_BASE";

// Parses a mark base: decimal, or hex/octal by prefix; non-zero with a free
// low byte.
Result<uint32_t> ParseFwmarkBase(std::string_view text);
// The process's base, read from SL_FWMARK_BASE on first use (before any
// socket exists) and fixed afterwards.
uint32_t FwmarkBase();

uint32_t ControlPlaneMark();
uint32_t DataPlaneMarkIn();
uint32_t DataPlaneMarkOut();
uint32_t DataPlaneMarkLower();
uint32_t DataPlaneMarkUpper();
uint32_t PreroutingFwmarkRedirected();
uint32_t PreroutingFwmarkMasquerade();
uint32_t PreroutingFwmarkMasqueradeReturn();

// ---- routing strategy

// True when SL_USE_NETSTACK_MODE is "true" or SL_DISABLE_CUSTOM_ROUTING holds
// a true boolean.
bool CustomRoutingDisabled();
// The process-wide advanced-routing flag (off until detected or set).
bool AdvancedRouting();
void SetAdvancedRouting(bool on);
// Tests the system (marked socket, policy rule add/delete) and sets the flag;
// returns the new value. Called once at the start of every supervisor run.
bool DetectAdvancedRouting();

// ---- hooks of the legacy strategy

using WriteHook = std::function<Error(const std::string& connID, const Prefix& host)>;
using CloseHook = std::function<Error(const std::string& connID)>;
using AddressRemoveHook = std::function<Error(const std::string& connID, const Prefix& host)>;

void AddWriteHook(WriteHook h);
void AddCloseHook(CloseHook h);
void AddAddressRemoveHook(AddressRemoveHook h);
void RemoveWriteHooks();
void RemoveCloseHooks();
void RemoveAddressRemoveHooks();
std::vector<WriteHook> GetWriteHooks();
std::vector<CloseHook> GetCloseHooks();
std::vector<AddressRemoveHook> GetAddressRemoveHooks();

// The host prefix of an address: /32 for IPv4 (also IPv4-mapped), /128 for IPv6.
Prefix HostPrefix(const IPAddr& ip);

// ---- sockets

// Sets SO_MARK to ControlPlaneMark when advanced routing is on; nothing
// otherwise.
Error SetSocketMark(int fd);

// A connected stream or datagram socket. Close runs the close hooks when the
// connection has an id (legacy strategy). Close is idempotent.
class Conn {
 public:
  Conn(int fd, std::string network, std::string id);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  // "tcp" or "udp".
  const std::string& Network() const { return network_; }
  // The connection id; empty unless the legacy strategy is in force.
  const std::string& ID() const { return id_; }
  Result<IPAddrPort> LocalAddr() const;
  Result<IPAddrPort> RemoteAddr() const;
  Error Close();

 private:
  int fd_;
  std::string network_;
  std::string id_;
  std::once_flag closed_;
};

// An unconnected UDP socket.
class PacketConn {
 public:
  PacketConn(int fd, std::string id);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  int fd() const { return fd_; }
  const std::string& ID() const { return id_; }
  Result<IPAddrPort> LocalAddr() const;
  // Sends one datagram. In the legacy strategy the first send to a
  // destination reports it to the write hooks.
  Result<size_t> WriteTo(const void* data, size_t n, const IPAddrPort& to);
  Result<size_t> ReadFrom(void* buf, size_t n, IPAddrPort* from);
  // Forgets a destination ("ip:port") and reports it to the address-remove
  // hooks.
  void RemoveAddress(const std::string& addr);
  Error Close();

 private:
  int fd_;
  std::string id_;
  std::mutex mu_;
  std::set<std::string> seen_;
  std::once_flag closed_;
};

using Resolver = std::function<Result<std::vector<IPAddr>>(const Context& ctx, const std::string& host)>;

// The system resolver (getaddrinfo).
Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, const std::string& host);

class Dialer {
 public:
  // 0: no limit beyond the context's.
  Duration timeout{0};
  // nullptr: the system resolver.
  Resolver resolver;

  // network: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"; address:
  // "host:port". Blocks until connected, failed, or ctx/timeout ends.
  Result<std::unique_ptr<Conn>> DialContext(const Context& ctx, std::string_view network,
                                            std::string_view address) const;
};

// Protected dials that wrap errors as "dialing TCP %s: %w" / "dialing UDP %s: %w".
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address);
Result<std::unique_ptr<Conn>> DialUDP(const Context& ctx, std::string_view address);

class ListenerConfig {
 public:
  // network: "udp", "udp4", "udp6"; address "ip:port" (":0" for any).
  Result<std::unique_ptr<PacketConn>> ListenPacket(const Context& ctx, std::string_view network,
                                                   std::string_view address) const;
};

// "listen UDP: %w" around ListenerConfig.
Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address);

}  // namespace sl::net
