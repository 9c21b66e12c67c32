// Programs one WireGuard interface (key, port, mark, peers) and reads it
// back for statistics.
#pragma once

#include <array>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace sl::wg {
class Device;
class UapiListener;
}  // namespace sl::wg

namespace sl::iface {

// "allowed IP not found"
extern const Error ErrAllowedIPNotFound;

struct WGStats {
  Time LastHandshake;  // zero when none
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
};

struct PeerStats {
  std::string PublicKey;  // Base64
  std::optional<IPAddrPort> Endpoint;
  std::vector<Prefix> AllowedIPs;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  Time LastHandshake;
  std::array<uint8_t, 32> PresharedKey{};
};

struct Stats {
  std::string DeviceName;
  std::string PublicKey;
  int ListenPort = 0;
  int FWMark = 0;
  std::vector<PeerStats> Peers;
};

// One change to a peer; a field that is not set is not sent.
struct PeerConfig {
  WgKey PublicKey;
  bool Remove = false;
  bool UpdateOnly = false;
  std::optional<WgKey> PresharedKey;
  std::optional<IPAddrPort> Endpoint;
  std::optional<Duration> PersistentKeepalive;
  bool ReplaceAllowedIPs = false;
  std::vector<Prefix> AllowedIPs;
};

struct DeviceConfig {
  std::optional<WgKey> PrivateKey;
  std::optional<int> ListenPort;
  bool ReplacePeers = false;
  std::optional<uint32_t> FirewallMark;
  std::vector<PeerConfig> Peers;
};

// The change each configurer operation makes: the same for both back ends.
namespace changes {
DeviceConfig Interface(const WgKey& privateKey, int port, uint32_t mark);
DeviceConfig UpdatePeer(const WgKey& peer, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                        const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey);
DeviceConfig RemovePeer(const WgKey& peer);
DeviceConfig AddAllowedIP(const WgKey& peer, const Prefix& prefix);
DeviceConfig ReplaceAllowedIPs(const WgKey& peer, std::vector<Prefix> allowedIps, bool updateOnly);
DeviceConfig PresharedKey(const WgKey& peer, const WgKey& psk, bool updateOnly);
}  // namespace changes

// The UAPI "set" text of a change, keys in their fixed order.
std::string ToUAPI(const DeviceConfig& c);
// Parses a UAPI "get" answer.
Stats ParseUAPIStats(const std::string& text);

// Per-peer last traffic times, kept by the userspace bind.
class ActivityRecorder {
 public:
  virtual ~ActivityRecorder() = default;
  virtual void UpsertAddress(const std::string& peerKey, const IPAddrPort& addr) = 0;
  virtual void Remove(const std::string& peerKey) = 0;
  virtual std::map<std::string, Time> GetLastActivities() = 0;
};

class WGConfigurer {
 public:
  virtual ~WGConfigurer() = default;
  virtual Error ConfigureInterface(const std::string& privateKey, int port) = 0;
  virtual Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                           const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) = 0;
  virtual Error RemoveEndpointAddress(const std::string& peerKey) = 0;
  virtual Error RemovePeer(const std::string& peerKey) = 0;
  virtual Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  virtual Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  virtual Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) = 0;
  // Cached for one second; concurrent misses share one read.
  virtual Result<std::map<std::string, WGStats>> GetStats() = 0;
  virtual Result<Stats> FullStats() = 0;
  virtual std::optional<std::map<std::string, Time>> LastActivities() = 0;
  virtual Error Close() = 0;
};

// A value fetched at most once per ttl, with concurrent misses sharing one
// fetch. A failed fetch is not cached.
template <class T>
class StatsCache {
 public:
  StatsCache(Duration ttl, std::function<Result<T>()> fetch) : ttl_(ttl), fetch_(std::move(fetch)) {}

  Result<T> Get() {
    {
      std::shared_lock lk(mu_);
      if (value_ && SteadyClock::now() < expireAt_) return *value_;
    }
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lk(flightMu_);
      if (!flight_) {
        // A flight may have landed since the check above: its value serves.
        {
          std::shared_lock vlk(mu_);
          if (value_ && SteadyClock::now() < expireAt_) return *value_;
        }
        flight_ = std::make_shared<Flight>();
        flight_->result = flight_->promise.get_future().share();
        leader = true;
      }
      flight = flight_;
    }
    if (leader) {
      Result<T> r = fetch_();
      if (r.ok()) {
        std::unique_lock lk(mu_);
        value_ = *r;
        expireAt_ = SteadyClock::now() + ttl_;
      }
      {
        std::lock_guard lk(flightMu_);
        flight_.reset();
      }
      flight->promise.set_value(std::move(r));
    }
    return flight->result.get();
  }

 private:
  struct Flight {
    std::promise<Result<T>> promise;
    std::shared_future<Result<T>> result;
  };
  const Duration ttl_;
  std::function<Result<T>()> fetch_;
  std::shared_mutex mu_;
  std::optional<T> value_;
  SteadyTime expireAt_{};
  std::mutex flightMu_;
  std::shared_ptr<Flight> flight_;
};

// The configurer of the userspace and netstack modes: UAPI text against our
// in-process device, and in userspace mode the UAPI socket for `wg`.
class WGUSPConfigurer final : public WGConfigurer {
 public:
  // controlPlaneMark: the firewall mark for the device's own sockets, 0 when
  // policy routing is not available. withUapiSocket: serve
  // /var/run/wireguard/<name>.sock (userspace mode).
  WGUSPConfigurer(wg::Device& device, std::string deviceName, std::shared_ptr<ActivityRecorder> activity,
                  uint32_t controlPlaneMark, bool withUapiSocket, std::string uapiDir = "/var/run/wireguard");
  // Over any UAPI set/get pair (tests record the text this way).
  using SetFn = std::function<Error(std::string_view)>;
  // The device's UAPI text; the private key only when asked for.
  using GetFn = std::function<std::string(bool withPrivateKey)>;
  WGUSPConfigurer(SetFn set, GetFn get, std::string deviceName, std::shared_ptr<ActivityRecorder> activity,
                  uint32_t controlPlaneMark);
  ~WGUSPConfigurer() override;

  Error ConfigureInterface(const std::string& privateKey, int port) override;
  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) override;
  Error RemoveEndpointAddress(const std::string& peerKey) override;
  Error RemovePeer(const std::string& peerKey) override;
  Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix) override;
  Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) override;
  Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) override;
  Result<std::map<std::string, WGStats>> GetStats() override;
  Result<Stats> FullStats() override;
  std::optional<std::map<std::string, Time>> LastActivities() override;
  Error Close() override;

  // Device reads so far, for tests of the cache.
  uint64_t StatsFetches() const { return fetches_.load(); }

 private:
  Error Set(const DeviceConfig& c);
  Result<std::map<std::string, WGStats>> FetchStats();

  SetFn set_;
  GetFn get_;
  std::string name_;
  std::shared_ptr<ActivityRecorder> activity_;
  uint32_t mark_;
  std::unique_ptr<wg::UapiListener> uapi_;
  StatsCache<std::map<std::string, WGStats>> cache_;
  std::atomic<uint64_t> fetches_{0};
  std::once_flag closeOnce_;
};

}  // namespace sl::iface
