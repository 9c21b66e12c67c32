// The WireGuard interface of the client (iface::WGIface) seen as a peer
// connection's WgInterface.
#pragma once

#include <functional>
#include <memory>

#include "client/internal/peer/interfaces.hpp"

namespace sl::iface {
class WGIface;
}

namespace sl::peer {

// Makes a proxy for a relayed connection (the interface's proxy factory).
using ProxyFactory = std::function<Result<std::shared_ptr<Proxy>>()>;
// The shared socket's redelivery of a recent handshake initiation.
using InitiationRedeliverer = std::function<bool(const IPAddrPort& from)>;

class WGIfaceAdapter final : public WgInterface {
 public:
  // iface must outlive the adapter. Without a factory GetProxy fails, and
  // relayed paths cannot be used.
  explicit WGIfaceAdapter(iface::WGIface* iface, ProxyFactory proxies = nullptr,
                          InitiationRedeliverer redeliver = nullptr)
      : iface_(iface), proxies_(std::move(proxies)), redeliver_(std::move(redeliver)) {}

  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) override;
  Error RemoveEndpointAddress(const std::string& peerKey) override;
  Error RemovePeer(const std::string& peerKey) override;
  Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) override;
  Result<std::map<std::string, iface::WGStats>> GetStats() override;
  Result<std::shared_ptr<Proxy>> GetProxy() override;
  bool RedeliverInitiation(const IPAddrPort& from) override { return redeliver_ && redeliver_(from); }

 private:
  iface::WGIface* iface_;
  ProxyFactory proxies_;
  InitiationRedeliverer redeliver_;
};

}  // namespace sl::peer
