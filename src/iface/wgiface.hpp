// WGIface: this peer's one WireGuard interface, in one of three modes chosen
// at construction: kernel WireGuard through netlink when the module is
// usable, otherwise our userspace device over a TUN interface, or (when
// asked) our device over the in-process TCP/IP stack.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/wgkey.hpp"
#include "firewall/packet_filter.hpp"
#include "iface/address.hpp"
#include "iface/configurer.hpp"
#include "iface/kmod.hpp"

namespace sl::wg {
class Bind;
class Device;
}  // namespace sl::wg
namespace sl::ice {
class UdpMux;
}

namespace sl::iface {

class FilteredDevice;
namespace netstack {
class Net;
}

struct WGIFaceOpts {
  std::string IFaceName = "ov0";
  Address address;
  int WGPort = DefaultWgPort;
  std::string WGPrivKey;  // Base64
  int MTU = DefaultMTU;
  bool DisableDNS = false;
  // The firewall mark of the device's own sockets; 0 without policy routing.
  uint32_t ControlPlaneMark = 0;
  // Makes the WireGuard transport; the plain UDP bind when unset.
  std::function<std::unique_ptr<wg::Bind>()> BindFactory;
  // The bind's per-peer activity (userspace and netstack modes); none when
  // unset.
  std::shared_ptr<ActivityRecorder> Activity;
  // Where the UAPI socket goes (tests point it elsewhere).
  std::string UapiDir = "/var/run/wireguard";
  // The module-probing system; the real one when unset.
  std::optional<kmod::System> Modules;
  // Kernel mode: the addresses ICE offers as host candidates on the shared
  // WireGuard port (the interfaces' own when empty).
  std::vector<IPAddr> ICEHostIPs;
};

// The mode-specific device behind WGIface.
class WGTunDevice {
 public:
  virtual ~WGTunDevice() = default;
  virtual Result<std::shared_ptr<WGConfigurer>> Create() = 0;
  virtual Error Up() = 0;
  virtual Error UpdateAddr(const Address& a) = 0;
  virtual Address WgAddress() const = 0;
  virtual int MTU() const = 0;
  virtual std::string DeviceName() const = 0;
  virtual Error Close() = 0;
  virtual wg::Device* Device() = 0;
  virtual FilteredDevice* GetFilteredDevice() = 0;
  virtual netstack::Net* GetNet() { return nullptr; }
  // Kernel mode: the ICE multiplexer over the shared raw socket, from Up on.
  virtual std::shared_ptr<ice::UdpMux> UDPMux() { return nullptr; }
};

class WGIface {
 public:
  // Chooses the mode once; nothing is created on the system yet.
  static Result<std::unique_ptr<WGIface>> New(WGIFaceOpts opts);
  ~WGIface();

  Error Create();
  Error Up();
  Error UpdateAddr(const Address& a);
  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey);
  Error RemoveEndpointAddress(const std::string& peerKey);
  Error RemovePeer(const std::string& peerKey);
  Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix);
  Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix);
  Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly);
  Result<std::map<std::string, WGStats>> GetStats();
  Result<Stats> FullStats();
  std::optional<std::map<std::string, Time>> LastActivities();

  Error SetFilter(std::shared_ptr<firewall::PacketFilter> f);
  std::shared_ptr<firewall::PacketFilter> GetFilter();
  FilteredDevice* GetDevice();
  wg::Device* GetWGDevice();
  // The in-process stack in netstack mode, else null.
  netstack::Net* GetNet();
  bool IsUserspaceBind() const { return userspaceBind_; }
  // Kernel mode: the ICE multiplexer on the WireGuard port once the
  // interface is up; null before and in the userspace modes (whose bind
  // holds theirs).
  std::shared_ptr<ice::UdpMux> GetUDPMux();

  std::string Name() const;
  Address GetAddress() const;
  int MTU() const;

  // Closes the device and waits up to 5 s for the system interface to go,
  // deleting the link when it stays.
  Error Close();

 private:
  WGIface() = default;
  std::shared_ptr<WGConfigurer> Configurer();

  std::unique_ptr<WGTunDevice> tun_;
  bool userspaceBind_ = true;
  bool netstack_ = false;
  mutable std::mutex mu_;
  std::shared_ptr<WGConfigurer> configurer_;
  std::shared_ptr<firewall::PacketFilter> filter_;
};

}  // namespace sl::iface
