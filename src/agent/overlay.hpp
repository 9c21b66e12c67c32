// Whether this machine can really reach the overlay: the OS view of the
// WireGuard interface, and sockets inside the overlay for the echo service
// and /dial (kernel sockets in tun mode, the client's stack in netstack).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace sl::embed {
class Client;
}

namespace agent {

struct OSInterfaceState {
  std::string Name;
  bool Present = false;
  bool Up = false;
  std::optional<std::vector<std::string>> Addresses;  // null when not present
  bool CarriesOverlayIP = false;
  std::string OverlayIP;
  std::string Err;
  sl::json::Value ToJson() const;
};

struct LookupResult {
  std::vector<std::string> addresses;
  bool up = false;
  sl::Error err;
};
using InterfaceLookup = std::function<LookupResult(const std::string& name)>;
LookupResult realInterfaceLookup(const std::string& name);

std::string normalizeIP(const std::string& text);
OSInterfaceState inspectOSInterface(const std::string& name, const std::string& overlayIP, const InterfaceLookup& lookup);
std::pair<OSInterfaceState, sl::Error> awaitOSInterface(const std::string& name, const std::string& overlayIP,
                                                        sl::Duration budget, sl::Duration poll,
                                                        const InterfaceLookup& lookup,
                                                        const std::function<sl::SteadyTime()>& clock,
                                                        const std::function<void(sl::Duration)>& sleep);

// A stream connection inside the overlay.
class Conn {
 public:
  virtual ~Conn() = default;
  // 0 = end of stream.
  virtual sl::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual sl::Error Write(std::span<const uint8_t> buf) = 0;
  // Bounds every later read and write.
  virtual void SetDeadline(sl::Duration d) = 0;
  // Ends the connection; safe to call while another thread reads or writes
  // (they return with an error) and more than once.
  virtual void Close() = 0;
  // The remote address without its port; empty when unknown.
  virtual std::string RemoteIP() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // A failure that IsTransientAcceptError accepts leaves the listener usable.
  virtual sl::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual void Close() = 0;
};

// Accept failures that say the process or the system is short of something
// (descriptors, buffers, memory) rather than that the listener is gone.
bool IsTransientAcceptError(const sl::Error& err);

class OverlaySocket {
 public:
  virtual ~OverlaySocket() = default;
  virtual sl::Result<std::unique_ptr<Conn>> DialContext(const sl::Context& ctx, const std::string& network,
                                                        const std::string& address) = 0;
  virtual std::string How() const = 0;
  virtual sl::Result<std::unique_ptr<Listener>> Listen(int port) = 0;
};

// A host name to its addresses (the embedded client's LookupHost: the
// mesh's DNS first, then the host's).
using HostResolver =
    std::function<sl::Result<std::vector<sl::IPAddr>>(const sl::Context& ctx, const std::string& host)>;

// Dials names through resolve when given; address literals (and
// "localhost") need none.
std::unique_ptr<OverlaySocket> NewKernelOverlaySocket(std::string bindIP, HostResolver resolve = nullptr);
std::unique_ptr<OverlaySocket> NewNetstackOverlaySocket(sl::embed::Client* client);

// Kernel TCP listeners: as a Listener, or as the bound descriptor (for the
// control API's HTTP server). actual receives the bound host:port.
sl::Result<std::unique_ptr<Listener>> ListenKernelTCP(const std::string& hostport, std::string* actual = nullptr);
sl::Result<int> ListenKernelTCPFd(const std::string& hostport, std::string* actual = nullptr);

}  // namespace agent
