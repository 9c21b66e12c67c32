// The configurer of kernel mode: the kernel's WireGuard generic-netlink
// family, one control connection per operation.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "iface/configurer.hpp"

namespace sl::iface {

// One generic-netlink exchange with the WireGuard family. The transport
// fills in the family id and sequence numbers of the request and returns
// every answer message (all parts of a dump); a kernel error comes back as
// an errno error.
class WgGenlTransport {
 public:
  virtual ~WgGenlTransport() = default;
  virtual Result<std::vector<std::vector<uint8_t>>> Request(std::vector<uint8_t> msg) = 0;
};

// The real transport: resolves the "wireguard" family on a fresh socket.
Result<std::unique_ptr<WgGenlTransport>> OpenKernelWgTransport();

// Parses GET_DEVICE answers into statistics, merging peers split over
// several messages.
Result<Stats> ParseGenlDevice(const std::vector<std::vector<uint8_t>>& msgs);

class KernelConfigurer final : public WGConfigurer {
 public:
  using Opener = std::function<Result<std::unique_ptr<WgGenlTransport>>()>;
  KernelConfigurer(std::string deviceName, uint32_t controlPlaneMark, Opener open = OpenKernelWgTransport);

  Error ConfigureInterface(const std::string& privateKey, int port) override;
  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) override;
  Error RemoveEndpointAddress(const std::string& peerKey) override;
  Error RemovePeer(const std::string& peerKey) override;
  Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix) override;
  Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) override;
  Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) override;
  Result<std::map<std::string, WGStats>> GetStats() override { return cache_.Get(); }
  Result<Stats> FullStats() override;
  std::optional<std::map<std::string, Time>> LastActivities() override { return std::nullopt; }
  Error Close() override { return Error(); }

 private:
  Error Configure(const DeviceConfig& c);
  Result<PeerStats> GetPeer(const WgKey& key);

  std::string name_;
  uint32_t mark_;
  Opener open_;
  StatsCache<std::map<std::string, WGStats>> cache_;
};

// Builds the SET_DEVICE request for a change (exposed for tests).
std::vector<uint8_t> BuildSetDevice(const std::string& ifname, const DeviceConfig& c);

}  // namespace sl::iface
