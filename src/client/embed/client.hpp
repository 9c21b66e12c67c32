// The mesh client as an embedding program (the agent) uses it: New, Start,
// Stop, Status, and sockets inside the overlay in netstack mode.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/embed/http_client.hpp"
#include "client/profilemanager/config.hpp"
#include "client/status/status.hpp"
#include "core/context.hpp"
#include "core/result.hpp"
#include "iface/address.hpp"
#include "iface/netstack/netstack.hpp"
#include "management/client/client.hpp"

namespace management {
class SyncResponse;
}
namespace sl::internal {
class ConnectClient;
class Engine;
struct ConnectOptions;
struct ClientNetwork;
class RouteManager;
class ExposeSession;
class PacketCapture;
struct CaptureOptions;
struct CaptureStats;
}  // namespace sl::internal

namespace sl::embed {

extern const Error ErrClientAlreadyStarted;  // "client already started"
extern const Error ErrClientNotStarted;      // "client not started"
extern const Error ErrEngineNotStarted;      // "engine not started"
extern const Error ErrConfigNotInitialized;  // "config not initialized"

// Tuning of the userspace WireGuard device; unset fields are left as they
// are.
struct Performance {
  // Packet buffers the device's pool keeps ready (allocated up front, and
  // the most it keeps once traffic hands them back); 0: none up front, every
  // buffer the traffic needed kept.
  std::optional<uint32_t> PreallocatedBuffersPerPool;
  // The most packets one read of the packet device or of the UDP sockets
  // takes; 0: their own batch sizes. Only at construction.
  std::optional<uint32_t> MaxBatchSize;
};

struct Options {
  std::string DeviceName;
  std::string SetupKey;
  std::string JWTToken;
  std::string PrivateKey;
  std::string ManagementURL;
  std::string PreSharedKey;
  // Receives each whole log line; unchanged when unset.
  std::function<void(std::string_view)> LogOutput;
  std::string LogLevel;
  // true: a real system interface; false: the in-process stack.
  bool NoUserspace = false;
  std::string ConfigPath;
  std::string StatePath;
  bool DisableClientRoutes = false;
  // Serve the routes management gives this peer (a routing peer). Off by
  // default: an embedded client only uses routes.
  bool ServeRoutes = false;
  bool DisableIPv6 = false;
  bool BlockInbound = false;
  bool EnableRosenpass = false;
  bool RosenpassPermissive = false;
  bool BlockLANAccess = false;
  std::optional<bool> LazyConnectionEnabled;
  std::optional<int> WireguardPort;
  std::optional<uint16_t> MTU;
  std::vector<std::string> DNSLabels;
  // Process-wide: every userspace device made from then on takes it.
  embed::Performance Performance;
  // Test seam: the supervisor's back-off and components.
  std::shared_ptr<internal::ConnectOptions> Connect;
};

// A published local port; it stays published while Wait runs.
class ExposeSession {
 public:
  ExposeSession() = default;
  explicit ExposeSession(std::shared_ptr<internal::ExposeSession> s) : s_(std::move(s)) {}
  // The service name, URL and domain management gave it (empty when not
  // initialised).
  mgmt::ExposeResponse Info() const;
  // Keeps the exposure alive until ctx or the client's engine ends, then
  // withdraws it.
  Error Wait(const Context& ctx);

 private:
  std::shared_ptr<internal::ExposeSession> s_;
};

// What a packet capture writes, and which packets.
struct CaptureOptions {
  // A pcap stream (raw IP link type), readable by tcpdump and Wireshark.
  std::function<Error(std::span<const uint8_t>)> Writer;
  // One text line per packet.
  std::function<Error(std::string_view)> TextWriter;
  // A pcap filter expression ("tcp port 80"); empty: every packet.
  std::string Filter;
  // Text: IP header fields and TCP sequence numbers too.
  bool Verbose = false;
  // Text: the payload as printable characters.
  bool ASCII = false;
};

struct CaptureStats {
  uint64_t Packets = 0;
  uint64_t Bytes = 0;
  uint64_t Dropped = 0;  // the writers fell behind
};

// A running packet capture.
class CaptureSession {
 public:
  CaptureSession() = default;
  explicit CaptureSession(std::shared_ptr<internal::PacketCapture> c) : c_(std::move(c)) {}
  // Writes what is queued and ends; the device stops offering packets once
  // the client's StopCapture runs or its engine ends.
  void Stop();
  CaptureStats Stats() const;
  // Done once the capture has ended (Stop, StopCapture, the engine's end,
  // or a writer that failed).
  Context Done() const;
  // The writer's error when one ended the capture; nil otherwise.
  Error Err() const;

 private:
  std::shared_ptr<internal::PacketCapture> c_;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options opts);
  ~Client();

  // Logs in (registering when needed), runs the supervisor, and returns
  // once the first engine runs. A failed Start leaves nothing running.
  Error Start(const Context& ctx);
  // Stops the supervisor; waits until it has ended or ctx ends.
  Error Stop(const Context& ctx);

  Result<profilemanager::Config> GetConfig() const;
  peer::FullStatus Status();
  // TCP through the overlay (netstack mode).
  Result<std::unique_ptr<iface::netstack::Conn>> Dial(const Context& ctx, const std::string& network,
                                                      const std::string& address);
  Result<std::unique_ptr<iface::netstack::UDPConn>> DialUDP(const std::string& address);
  // The addresses of host (a name or an address literal) as Dial finds
  // them: the mesh's DNS first, then the host's resolver; in tun mode too,
  // for programs that open kernel sockets into the overlay.
  Result<std::vector<IPAddr>> LookupHost(const Context& ctx, const std::string& host);
  // An HTTP client whose connections are opened with Dial; it must not
  // outlive this client.
  std::unique_ptr<HTTPClient> NewHTTPClient();
  // Binds the overlay address with the port of address (its host part is
  // ignored).
  Result<std::unique_ptr<iface::netstack::Listener>> ListenTCP(const std::string& address);
  Result<std::unique_ptr<iface::netstack::UDPConn>> ListenUDP(const std::string& address);
  Error SetLogLevel(const std::string& level);
  // Changes PreallocatedBuffersPerPool process-wide and on the running
  // device; MaxBatchSize is refused.
  Error SetPerformance(const embed::Performance& p);
  // Captures the packets of the userspace WireGuard device (not in kernel
  // mode); one capture at a time.
  Result<CaptureSession> StartCapture(CaptureOptions opts);
  // Ends the running capture.
  Error StopCapture();
  // Publishes a local port through the mesh's expose service.
  Result<ExposeSession> Expose(const Context& ctx, const mgmt::ExposeRequest& req);
  Result<std::shared_ptr<management::SyncResponse>> GetLatestSyncResponse();
  // Checks key, the SSH host key the peer at peerAddress (an overlay
  // address, with or without a port) presented, in SSH wire form or as an
  // authorized-keys line, against the one management announced for it.
  Error VerifySSHHostKey(const std::string& peerAddress, std::span<const uint8_t> key) const;
  // The peer owning an overlay address: its public key and FQDN.
  std::optional<std::pair<std::string, std::string>> IdentityForIP(const std::string& ip) const;
  // Whether the connection supervisor is running.
  bool Running() const;

  // The networks reached through other peers, and the user's selection of
  // them (by NetID; "all" selects or deselects every one).
  Result<std::vector<internal::ClientNetwork>> Networks();
  Error SelectNetworks(const std::vector<std::string>& ids, bool append);
  Error DeselectNetworks(const std::vector<std::string>& ids);

 private:
  Client() = default;
  struct RunState;
  Result<iface::netstack::Net*> Net(iface::Address* addr = nullptr);
  Result<std::shared_ptr<internal::RouteManager>> Routes();
  // The connect client now (null before Start and after Stop).
  std::shared_ptr<internal::ConnectClient> Connected() const;
  // Its engine, or ErrClientNotStarted / ErrEngineNotStarted.
  Result<std::shared_ptr<internal::Engine>> RunningEngine() const;

  std::string deviceName_;
  std::string setupKey_, jwtToken_;
  profilemanager::Config config_;
  std::shared_ptr<peer::Status> recorder_;
  std::shared_ptr<internal::ConnectOptions> connectOpts_;

  mutable std::mutex mu_;
  CancelFunc cancel_;
  std::shared_ptr<internal::ConnectClient> connect_;
  std::shared_ptr<RunState> run_;
  std::thread runThread_;
};

}  // namespace sl::embed
