/*
 * Builds and runs this peer's WireGuard interface in one of three modes, which WGIface::New picks
 * once: kernel WireGuard managed over netlink, our userspace device over a system TUN link, or our
 * userspace device over an in-process TCP/IP stack. Each mode is a WGTunDevice whose Create makes
 * the link or stack, assigns addresses and returns a configurer. WGIface stores that configurer
 * and sends every peer and statistics call through it under mu_, so Create must succeed before Up
 * or any peer call, which otherwise return ErrIfaceNotFound. Close drops the configurer first,
 * closes the device and, outside netstack mode, waits for the system interface to disappear.
 */
#include "iface/wgiface.hpp"
#include "iface/wg_logger.hpp"

#include <net/if.h>
#include <sys/stat.h>

#include <thread>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "ice/shared_socket.hpp"
#include "ice/stun.hpp"
#include "ice/udp_mux.hpp"
#include "iface/filtered_device.hpp"
#include "iface/kernel_configurer.hpp"
#include "iface/netstack/netstack.hpp"
#include "iface/netstack/resolve.hpp"
#include "iface/netstack/socks5.hpp"
#include "iface/rtnl.hpp"
#include "wireguard/device.hpp"

namespace sl::iface {

namespace {

// Links of these kinds are ours to replace; anything else of the same name
// (a physical NIC, a bridge) is never touched.
Error CheckReplaceable(const std::string& name) {
  // A lookup error other than not-found aborts; not-found is success, since there is nothing to
  // replace.
  auto kind = rtnl::LinkKind(name);
  if (!kind) {
    if (Is(kind.error(), rtnl::ErrLinkNotFound)) return Error();
    return Errorf("link by name: %w", kind.error());
  }
  if (*kind == "wireguard" || *kind == "tun") return Error();
  // An empty link kind is reported as "system" in the message.
  return Errorf("interface %s already exists and is a %s link, not a WireGuard or TUN one; refusing to replace it",
                name, kind->empty() ? std::string("system") : *kind);
}

// Replaces the link's addresses with the overlay ones and brings it up. A
// failing IPv6 address is not fatal: the address loses its IPv6 part.
Error AssignAddr(const std::string& name, Address& addr) {
  // Every existing address is deleted first, so the link ends up holding only the overlay
  // addresses; the first failing delete aborts before anything is added.
  auto list = rtnl::AddrList(name);
  if (!list) return Errorf("list addr: %w", list.error());
  for (const auto& p : *list) {
    if (auto err = rtnl::AddrDel(name, p)) return Errorf("del addr: %w", err);
  }
  log::Debugf("adding address %s to interface: %s", addr.String(), name);
  if (auto err = rtnl::AddrAdd(name, addr.AsPrefix())) {
    // EEXIST counts as success; any other IPv4 error aborts before the IPv6 step and before the
    // link is brought up.
    if (ErrnoOf(err) == EEXIST) {
      log::Infof("interface %s already has the address: %s", name, addr.String());
    } else {
      return Errorf("add addr %s: %w", addr.String(), err);
    }
  }
  // addr is taken by reference, so on a failed IPv6 add the caller's stored Address loses its IPv6
  // part, and WgAddress reports v4 only from then on.
  if (auto v6 = addr.IPv6Prefix()) {
    if (auto err = rtnl::AddrAdd(name, *v6); err && ErrnoOf(err) != EEXIST) {
      log::Warnf("failed to assign IPv6 address %s to %s, continuing v4-only: %v", v6->String(), name, err);
      addr.ClearIPv6();
    }
  }
  // The link is brought up last, so it only comes up once the addresses are in place.
  if (auto err = rtnl::LinkSetUp(name)) return Errorf("link setup: %w", err);
  return Error();
}

// Userspace mode: Create checks the name, makes the TUN link, wraps it in a FilteredDevice, builds
// the WireGuard device over it, assigns the addresses, then configures keys and port.
class UserspaceTunDevice final : public WGTunDevice {
 public:
  explicit UserspaceTunDevice(WGIFaceOpts o) : opts_(std::move(o)), address_(opts_.address) {}
  ~UserspaceTunDevice() override { Close(); }

  Result<std::shared_ptr<WGConfigurer>> Create() override {
    log::Infof("create tun interface");
    if (auto err = CheckReplaceable(opts_.IFaceName)) return Errorf("error creating tun device: %s", err);
    auto tun = wg::CreateLinuxTun(opts_.IFaceName, opts_.MTU);
    if (!tun) {
      log::Debugf("failed to create tun interface (%s, %d): %s", opts_.IFaceName, opts_.MTU, tun.error());
      return Errorf("error creating tun device: %s", tun.error());
    }
    auto filtered = std::make_unique<FilteredDevice>(std::move(*tun));
    // A raw pointer into the object device_ is about to own; it is only valid while device_ lives,
    // which is why Close clears it before resetting device_.
    filtered_ = filtered.get();
    wg::DeviceOptions dopts;
    dopts.logger = WireGuardLogger().WithField("iface", opts_.IFaceName);
    // The fault hook captures the raw FilteredDevice pointer, which lives as long as the device
    // that calls the hook.
    dopts.onFault = [fd = filtered_](const Error& err) { fd->NotifyFault(err); };
    // An injected transport when BindFactory is set, the plain UDP bind otherwise.
    auto bind = opts_.BindFactory ? opts_.BindFactory() : wg::NewStdBind();
    device_ = std::make_unique<wg::Device>(std::move(filtered), std::move(bind), dopts);
    // CreateLinuxTun has already made the system link, so addresses can be set now; on failure the
    // device is closed before returning.
    if (auto err = AssignAddr(opts_.IFaceName, address_)) {
      device_->Close();
      return Errorf("error assigning ip: %s", err);
    }
    auto cfg = std::make_shared<WGUSPConfigurer>(*device_, opts_.IFaceName, opts_.Activity, opts_.ControlPlaneMark, true,
                                                 opts_.UapiDir);
    // On failure the configurer is closed before the device it was built on.
    if (auto err = cfg->ConfigureInterface(opts_.WGPrivKey, opts_.WGPort)) {
      cfg->Close();
      device_->Close();
      return Errorf("error configuring interface: %s", err);
    }
    // Kept so Close can close the configurer before destroying the device it wraps.
    configurer_ = cfg;
    return std::shared_ptr<WGConfigurer>(cfg);
  }

  // Fails until Create has built the device.
  Error Up() override {
    if (!device_) return NewError("device is not ready yet");
    if (auto err = device_->Up()) return err;
    log::Debugf("device is ready to use: %s", opts_.IFaceName);
    return Error();
  }

  // The new address replaces every address on the link; if its IPv6 part fails, address_ is stored
  // without it.
  Error UpdateAddr(const Address& a) override {
    address_ = a;
    return AssignAddr(opts_.IFaceName, address_);
  }

  Address WgAddress() const override { return address_; }
  int MTU() const override { return opts_.MTU; }
  std::string DeviceName() const override { return opts_.IFaceName; }

  // Safe to call repeatedly, as from the destructor after WGIface::Close: each step only resets
  // what is still held. The order is configurer, then the borrowed filter pointer, then the device
  // that owns it.
  Error Close() override {
    if (configurer_) configurer_->Close();
    configurer_.reset();
    filtered_ = nullptr;
    // Destroying the device joins its threads and releases the TUN, which
    // removes the system interface.
    device_.reset();
    return Error();
  }

  wg::Device* Device() override { return device_.get(); }
  FilteredDevice* GetFilteredDevice() override { return filtered_; }

 private:
  WGIFaceOpts opts_;
  Address address_;
  std::unique_ptr<wg::Device> device_;
  FilteredDevice* filtered_ = nullptr;  // owned by device_
  std::shared_ptr<WGConfigurer> configurer_;
};

// Kernel mode: the kernel runs WireGuard, so there is no userspace device or packet filter. Up
// also opens a raw socket on the WireGuard port and feeds its STUN traffic to an ICE multiplexer.
class KernelTunDevice final : public WGTunDevice {
 public:
  explicit KernelTunDevice(WGIFaceOpts o) : opts_(std::move(o)), address_(opts_.address) {}
  ~KernelTunDevice() override { Close(); }

  Result<std::shared_ptr<WGConfigurer>> Create() override {
    // linked_ is set as soon as the link exists, so Close deletes it even when the address, MTU or
    // key steps below fail.
    if (auto err = Recreate()) return Errorf("recreate: %w", err);
    linked_ = true;
    if (auto err = AssignAddr(opts_.IFaceName, address_)) return Errorf("assign addr: %w", err);
    log::Debugf("setting MTU: %d interface: %s", opts_.MTU, opts_.IFaceName);
    if (auto err = rtnl::LinkSetMTU(opts_.IFaceName, opts_.MTU)) {
      log::Errorf("error setting MTU on interface: %s", opts_.IFaceName);
      return Errorf("set mtu: %w", Errorf("link set mtu: %w", err));
    }
    // The configurer is not stored here; WGIface holds it.
    auto cfg = std::make_shared<KernelConfigurer>(opts_.IFaceName, opts_.ControlPlaneMark);
    if (auto err = cfg->ConfigureInterface(opts_.WGPrivKey, opts_.WGPort)) {
      return Errorf("error configuring interface: %s", err);
    }
    return std::shared_ptr<WGConfigurer>(cfg);
  }

  // Idempotent: a second call finds the multiplexer and opens nothing.
  Error Up() override {
    // Checked before linked_, so a second Up returns success without opening another socket.
    if (udpMux_) return Error();
    if (!linked_) return NewError("device is not ready yet");
    log::Debugf("bringing up interface: %s", opts_.IFaceName);
    if (auto err = rtnl::LinkSetUp(opts_.IFaceName)) {
      log::Errorf("error bringing up interface: %s", opts_.IFaceName);
      return Errorf("link setup: %w", err);
    }
    // The kernel owns the WireGuard port: ICE reads the STUN messages that
    // arrive there through raw sockets and sends with that source port.
    auto sock = ice::SharedSocket::Listen(uint16_t(opts_.WGPort), ice::IncomingSTUNFilter{}, uint16_t(opts_.MTU),
                                          opts_.ControlPlaneMark);
    if (!sock) return sock.error();
    // Shared by the write hook, the reader thread and the member, so none of them depends on the
    // others' lifetimes.
    std::shared_ptr<ice::SharedSocket> shared = std::move(*sock);
    ice::UdpMux::Options mo;
    // ICE is given the IPv4 overlay network and, when present, the IPv6 one.
    mo.overlay.push_back(address_.Network);
    if (address_.IPv6Net) mo.overlay.push_back(*address_.IPv6Net);
    mo.hostIPs = opts_.ICEHostIPs;
    // The socket outlives the multiplexer's users: a late write after Close
    // finds it stopped instead of gone.
    auto mux = ice::UdpMux::Over(
        [shared](std::span<const uint8_t> d, const IPAddrPort& to) { return shared->WriteTo(d, to); },
        shared->LocalAddr(), std::move(mo));
    // Members are only set after the socket and multiplexer both exist, so a failed Up leaves
    // nothing half-open.
    udpMuxConn_ = shared;
    udpMux_ = mux;
    // The thread holds its own shared pointers, so the socket and multiplexer stay valid until it
    // exits, even after Close resets the members.
    reader_ = std::thread([shared, mux, mtu = opts_.MTU] { ReadLoop(*shared, *mux, mtu); });
    log::Debugf("device is ready to use: %s", opts_.IFaceName);
    return Error();
  }

  Error UpdateAddr(const Address& a) override {
    address_ = a;
    return AssignAddr(opts_.IFaceName, address_);
  }
  Address WgAddress() const override { return address_; }
  int MTU() const override { return opts_.MTU; }
  std::string DeviceName() const override { return opts_.IFaceName; }

  // Does nothing when Create never made the link or Close already ran. A link-delete error is
  // remembered but does not stop the rest. The multiplexer closes before the socket. A
  // socket-close error is returned in place of the link error.
  Error Close() override {
    if (!linked_) return Error();
    linked_ = false;
    Error result;
    if (auto err = rtnl::LinkDelete(opts_.IFaceName)) {
      log::Debugf("failed to close link: %s", err);
      result = err;
    }
    if (udpMux_) {
      udpMux_->Close();
      udpMux_.reset();
    }
    if (udpMuxConn_) {
      Error err = udpMuxConn_->Close();
      // The reader leaves once the socket has stopped.
      if (reader_.joinable()) reader_.join();
      udpMuxConn_.reset();
      if (err) {
        log::Errorf("failed to close udp mux connection: %s", err);
        return err;
      }
    }
    return result;
  }

  std::shared_ptr<ice::UdpMux> UDPMux() override { return udpMux_; }

  wg::Device* Device() override { return nullptr; }
  FilteredDevice* GetFilteredDevice() override { return nullptr; }

 private:
  // Always starts from a fresh link; a link of the same name that is not
  // WireGuard (or TUN) is never touched.
  Error Recreate() {
    // An existing WireGuard or TUN link is deleted, so the kernel device always starts fresh;
    // EEXIST on add covers a link that reappears between the delete and the add, and that link is
    // reused.
    const std::string& name = opts_.IFaceName;
    if (auto err = CheckReplaceable(name)) return err;
    if (rtnl::LinkIndex(name).ok()) {
      if (auto err = rtnl::LinkDelete(name)) return err;
    }
    log::Debugf("adding device: %s", name);
    if (auto err = rtnl::LinkAdd(name, "wireguard")) {
      if (ErrnoOf(err) != EEXIST) return Errorf("link add: %w", err);
      log::Infof("interface %s already exists. Will reuse.", name);
    }
    return Error();
  }

  // Hands every STUN message arriving at the WireGuard port to ICE until
  // the socket stops.
  static void ReadLoop(ice::SharedSocket& sock, ice::UdpMux& mux, int mtu) {
    // Leaves headroom above the MTU; for example, MTU 1280 gives a 1500-byte buffer.
    std::vector<uint8_t> buf(uint16_t(mtu + 220));
    for (;;) {
      IPAddrPort from;
      auto n = sock.ReadFrom(buf, from);
      if (!n) {
        // Only the stopped error ends the loop. Any other read error is logged and reading goes
        // on.
        if (Is(n.error(), ice::ErrSharedSockStopped)) break;
        log::Errorf("error while reading packet: %s", n.error());
        continue;
      }
      std::span<const uint8_t> msg(buf.data(), *n);
      // Decoding only validates the message; HandleSTUN gets the raw bytes together with the
      // sender.
      if (auto m = ice::stun::Decode(msg); !m) {
        log::Warnf("error while parsing STUN message. The packet doesn't seem to be a STUN packet: %s", m.error());
        continue;
      }
      if (auto err = mux.HandleSTUN(msg, from)) log::Errorf("error while handling STUn message: %s", err);
    }
    log::Debugf("stopped reading from the UDPConn due to finished context");
  }

  WGIFaceOpts opts_;
  Address address_;
  bool linked_ = false;
  std::shared_ptr<ice::SharedSocket> udpMuxConn_;
  std::shared_ptr<ice::UdpMux> udpMux_;
  std::thread reader_;
};

// Lets the WireGuard device own a TUN end that the stack handle shares.
class SharedTun final : public wg::TunDevice {
 public:
  explicit SharedTun(std::shared_ptr<netstack::NetStackTun> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<wg::PacketBuf> b, std::span<size_t> s, size_t o) override { return t_->Read(b, s, o); }
  Error Write(std::span<const wg::PacketBuf> b, std::span<const size_t> s, size_t o) override { return t_->Write(b, s, o); }
  size_t BatchSize() const override { return t_->BatchSize(); }
  std::string Name() const override { return t_->Name(); }
  int MTU() const override { return t_->MTU(); }
  Error Close() override { return t_->Close(); }

 private:
  std::shared_ptr<netstack::NetStackTun> t_;
};

// Netstack mode: no system link. An in-process stack takes the overlay addresses and a DNS
// address, the userspace device runs over it, and a SOCKS5 proxy lets local programs dial into the
// mesh.
class NetstackTunDevice final : public WGTunDevice {
 public:
  explicit NetstackTunDevice(WGIFaceOpts o)
      : opts_(std::move(o)), address_(opts_.address), listenAddr_(netstack::Socks5ListenAddr()) {}
  ~NetstackTunDevice() override { Close(); }

  Result<std::shared_ptr<WGConfigurer>> Create() override {
    log::Infof("create slnetstack tun interface");
    // The DNS address inside the stack is the overlay network's last usable address.
    auto dns = netstack::LastUsableIP(address_.Network);
    if (!dns) return Errorf("last ip: %w", dns.error());
    std::vector<IPAddr> addrs = {address_.IP};
    if (address_.IPv6) addrs.push_back(*address_.IPv6);
    log::Debugf("netstack using addresses: %v", addrs);
    log::Debugf("netstack using dns address: %s", dns->String());
    auto stack = netstack::NetStackTun::Create(addrs, *dns, opts_.MTU);
    if (!stack) return Errorf("error creating tun device: %s", stack.error());
    stack_ = *stack;
    // The proxy starts before the device exists; its dialer holds only a weak pointer, so it fails
    // with "netstack is closed" once the stack is gone.
    StartProxy(*dns);
    auto filtered = std::make_unique<FilteredDevice>(std::make_unique<SharedTun>(stack_));
    filtered_ = filtered.get();
    wg::DeviceOptions dopts;
    dopts.logger = WireGuardLogger().WithField("iface", opts_.IFaceName);
    dopts.onFault = [fd = filtered_](const Error& err) { fd->NotifyFault(err); };
    auto bind = opts_.BindFactory ? opts_.BindFactory() : wg::NewStdBind();
    device_ = std::make_unique<wg::Device>(std::move(filtered), std::move(bind), dopts);
    // Unlike userspace mode, the configurer gets false and no UAPI directory.
    auto cfg = std::make_shared<WGUSPConfigurer>(*device_, opts_.IFaceName, opts_.Activity, opts_.ControlPlaneMark, false);
    if (auto err = cfg->ConfigureInterface(opts_.WGPrivKey, opts_.WGPort)) {
      // On failure only the stack's TUN end is closed here; the proxy and the device are released
      // by Close or the destructor.
      if (auto cerr = stack_->Close()) log::Debugf("failed to close tun device: %v", cerr);
      return Errorf("error configuring interface: %s", err);
    }
    configurer_ = cfg;
    log::Debugf("device has been created: %s", opts_.IFaceName);
    return std::shared_ptr<WGConfigurer>(cfg);
  }

  Error Up() override {
    if (!device_) return NewError("device is not ready yet");
    if (auto err = device_->Up()) return err;
    log::Debugf("netstack device is ready to use");
    return Error();
  }

  // The stack's addresses are fixed for its life.
  Error UpdateAddr(const Address&) override { return Error(); }
  Address WgAddress() const override { return address_; }
  int MTU() const override { return opts_.MTU; }
  std::string DeviceName() const override { return opts_.IFaceName; }

  // The proxy closes first so no new dials start. Then the configurer and the device go, the
  // device closing the stack's TUN end through SharedTun, and finally the stack reference. Repeat
  // calls find everything already reset.
  Error Close() override {
    if (proxy_) (void)proxy_->Close();
    proxy_.reset();
    if (configurer_) configurer_->Close();
    configurer_.reset();
    filtered_ = nullptr;
    device_.reset();  // closes the stack's TUN end and removes its interface
    stack_.reset();
    return Error();
  }

  wg::Device* Device() override { return device_.get(); }
  FilteredDevice* GetFilteredDevice() override { return filtered_; }
  netstack::Net* GetNet() override { return stack_.get(); }

 private:
  // The SOCKS5 front door, unless SL_NETSTACK_SKIP_PROXY says not to. Names
  // go to the mesh's DNS inside the stack first.
  void StartProxy(const IPAddr& dns) {
    // Unset: the proxy starts. Unparsable: logged, and the proxy still starts. Parsed true:
    // skipped. Parsed false: starts.
    if (auto skip = env::Lookup("SL_NETSTACK_SKIP_PROXY")) {
      auto b = env::ParseBool(*skip);
      if (!b) {
        log::Errorf("failed to parse %s: %s", "SL_NETSTACK_SKIP_PROXY", b.error());
      } else if (*b) {
        return;
      }
    }
    // Weak, so the running proxy never keeps a closed stack alive.
    std::weak_ptr<netstack::NetStackTun> weak = stack_;
    proxy_ = netstack::Socks5Proxy::Start(
        listenAddr_,
        [weak, dns](const Context& ctx, const std::string& host,
                    uint16_t port) -> Result<std::unique_ptr<netstack::Conn>> {
          auto stack = weak.lock();
          if (!stack) return NewError("netstack is closed");
          // The host is resolved through the mesh DNS inside the stack. Each address is dialed in
          // order, and the first connection is returned. Otherwise the last dial error is
          // returned; the loop stops early once ctx is done.
          auto ips = netstack::ResolveHost(ctx, *stack, dns, host);
          if (!ips) return ips.error();
          Error last;
          for (const auto& ip : *ips) {
            auto c = stack->DialTCP(ctx, IPAddrPort(ip, port));
            if (c) return c;
            last = c.error();
            if (ctx.Done()) break;
          }
          return last;
        });
  }

  WGIFaceOpts opts_;
  Address address_;
  IPAddrPort listenAddr_;
  std::unique_ptr<netstack::Socks5Proxy> proxy_;
  std::shared_ptr<netstack::NetStackTun> stack_;
  std::unique_ptr<wg::Device> device_;
  FilteredDevice* filtered_ = nullptr;
  std::shared_ptr<WGConfigurer> configurer_;
};

}  // namespace

// SL_USE_NETSTACK_MODE exactly "true" selects netstack mode without probing. Otherwise a loaded
// WireGuard module selects kernel mode, a loaded tun module selects userspace mode, and neither is
// an error. userspaceBind_ is false only in kernel mode.
Result<std::unique_ptr<WGIface>> WGIface::New(WGIFaceOpts opts) {
  std::unique_ptr<WGIface> w(new WGIface());
  if (env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    w->tun_ = std::make_unique<NetstackTunDevice>(std::move(opts));
    w->netstack_ = true;
    w->userspaceBind_ = true;
    return w;
  }
  // Injected module probing (opts.Modules) replaces the real system's when set.
  kmod::System sys;
  if (opts.Modules) {
    sys = *opts.Modules;
  } else {
    auto real = kmod::RealSystem();
    if (!real) return real.error();
    sys = *real;
  }
  if (kmod::WireGuardModuleIsLoaded(sys)) {
    w->tun_ = std::make_unique<KernelTunDevice>(std::move(opts));
    w->userspaceBind_ = false;
    return w;
  }
  if (!kmod::ModuleTunIsLoaded(sys)) return Errorf("tun module not available");
  log::Infof("using userspace bind mode");
  w->tun_ = std::make_unique<UserspaceTunDevice>(std::move(opts));
  w->userspaceBind_ = true;
  return w;
}

// Only closes the device; unlike Close, it does not wait for the system interface to go.
WGIface::~WGIface() {
  if (tun_) tun_->Close();
}

std::shared_ptr<WGConfigurer> WGIface::Configurer() { return configurer_; }

Error WGIface::Create() {
  std::lock_guard lk(mu_);
  auto c = tun_->Create();
  if (!c) return c.error();
  // From here on, peer and statistics calls reach this configurer.
  configurer_ = *c;
  return Error();
}

Error WGIface::Up() {
  std::lock_guard lk(mu_);
  return tun_->Up();
}

Error WGIface::UpdateAddr(const Address& a) {
  std::lock_guard lk(mu_);
  return tun_->UpdateAddr(a);
}

Error WGIface::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                          const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) {
  // Holding mu_ for the whole call serializes peer changes with each other and with Close's reset
  // of the configurer.
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  log::Debugf("updating interface %s peer %s, endpoint %s, allowedIPs %v", tun_->DeviceName(), peerKey,
              endpoint ? endpoint->String() : std::string("<nil>"), allowedIps);
  return configurer_->UpdatePeer(peerKey, allowedIps, keepAlive, endpoint, preSharedKey);
}

Error WGIface::RemoveEndpointAddress(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  log::Debugf("Removing endpoint address: %s", peerKey);
  return configurer_->RemoveEndpointAddress(peerKey);
}

Error WGIface::RemovePeer(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  log::Debugf("Removing peer %s from interface %s ", peerKey, tun_->DeviceName());
  return configurer_->RemovePeer(peerKey);
}

Error WGIface::AddAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  log::Debugf("Adding allowed IP to interface %s and peer %s: allowed IP %s ", tun_->DeviceName(), peerKey,
              prefix.String());
  return configurer_->AddAllowedIP(peerKey, prefix);
}

Error WGIface::RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  log::Debugf("Removing allowed IP from interface %s and peer %s: allowed IP %s ", tun_->DeviceName(), peerKey,
              prefix.String());
  return configurer_->RemoveAllowedIP(peerKey, prefix);
}

Error WGIface::SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) {
  std::lock_guard lk(mu_);
  if (!configurer_) return ErrIfaceNotFound;
  return configurer_->SetPresharedKey(peerKey, psk, updateOnly);
}

Result<std::map<std::string, WGStats>> WGIface::GetStats() {
  // The configurer is copied under the lock and queried outside it, so a slow stats read blocks no
  // other call; the copy keeps the configurer alive if Close resets it meanwhile.
  std::shared_ptr<WGConfigurer> c;
  {
    std::lock_guard lk(mu_);
    c = configurer_;
  }
  if (!c) return ErrIfaceNotFound;
  return c->GetStats();
}

Result<Stats> WGIface::FullStats() {
  std::shared_ptr<WGConfigurer> c;
  {
    std::lock_guard lk(mu_);
    c = configurer_;
  }
  if (!c) return ErrIfaceNotFound;
  return c->FullStats();
}

std::optional<std::map<std::string, Time>> WGIface::LastActivities() {
  std::lock_guard lk(mu_);
  // An absent interface gives nullopt here rather than ErrIfaceNotFound.
  if (!configurer_) return std::nullopt;
  return configurer_->LastActivities();
}

Error WGIface::SetFilter(std::shared_ptr<firewall::PacketFilter> f) {
  std::lock_guard lk(mu_);
  FilteredDevice* d = tun_->GetFilteredDevice();
  // Kernel mode has no FilteredDevice, so it always fails here and filter_ stays unchanged.
  if (!d) return NewError("userspace packet filtering not handled on this device");
  // Stored only once a device will take it, so GetFilter reports the filter actually installed.
  filter_ = f;
  d->SetFilter(std::move(f));
  return Error();
}

std::shared_ptr<firewall::PacketFilter> WGIface::GetFilter() {
  std::lock_guard lk(mu_);
  return filter_;
}

FilteredDevice* WGIface::GetDevice() {
  std::lock_guard lk(mu_);
  return tun_->GetFilteredDevice();
}

// Unlike the other accessors, it takes no lock.
wg::Device* WGIface::GetWGDevice() { return tun_->Device(); }

netstack::Net* WGIface::GetNet() {
  std::lock_guard lk(mu_);
  return tun_->GetNet();
}

std::shared_ptr<ice::UdpMux> WGIface::GetUDPMux() {
  std::lock_guard lk(mu_);
  return tun_->UDPMux();
}
std::string WGIface::Name() const { return tun_->DeviceName(); }
Address WGIface::GetAddress() const { return tun_->WgAddress(); }
int WGIface::MTU() const { return tun_->MTU(); }

Error WGIface::Close() {
  std::vector<Error> errs;
  {
    // Peer operations after this point find no interface.
    std::lock_guard lk(mu_);
    // After this reset every peer call returns ErrIfaceNotFound; stats calls already holding a
    // copy finish on it.
    configurer_.reset();
  }
  // A device close error is collected and the removal wait still runs.
  if (auto err = tun_->Close()) errs.push_back(Errorf("failed to close wireguard interface %s: %w", Name(), err));
  // Netstack mode has no system interface to wait for.
  if (!netstack_) {
    const std::string name = Name();
    auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    bool removed = false;
    // Polls every 100 ms until the name no longer resolves to an index, about 50 checks within the
    // 5 s deadline.
    while (SteadyClock::now() < deadline) {
      if (if_nametoindex(name.c_str()) == 0) {
        log::Infof("interface %s has been removed", name);
        removed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!removed) {
      Error waitErr = Errorf("timeout when waiting for interface %s to be removed", name);
      log::Warnf("failed to remove WireGuard interface %s: %v", name, waitErr);
      // Checked again before the forced delete, so a non-WireGuard, non-TUN link that took the
      // name is left alone and reported instead.
      if (auto err = CheckReplaceable(name); err) {
        errs.push_back(Errorf("failed to remove WireGuard interface %s: %w", name, err));
        return CombineErrors(errs);
      }
      if (auto err = rtnl::LinkDelete(name)) {
        errs.push_back(Errorf("failed to remove WireGuard interface %s: %w", name,
                              Errorf("failed to delete link %s: %w", name, err)));
        return CombineErrors(errs);
      }
      log::Infof("interface %s successfully removed", name);
    }
  }
  return CombineErrors(errs);
}

}  // namespace sl::iface
