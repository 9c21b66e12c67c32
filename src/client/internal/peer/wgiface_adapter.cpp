/*
 * Forwards each WgInterface call unchanged to the wrapped interface; proxies come from an optional
 * factory instead, and initiation redelivery from an optional callback that otherwise reports
 * false.
 */
#include "client/internal/peer/wgiface_adapter.hpp"

#include "iface/wgiface.hpp"

namespace sl::peer {

Error WGIfaceAdapter::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps,
                                 Duration keepAlive, const std::optional<IPAddrPort>& endpoint,
                                 const std::optional<WgKey>& preSharedKey) {
  return iface_->UpdatePeer(peerKey, allowedIps, keepAlive, endpoint, preSharedKey);
}

Error WGIfaceAdapter::RemoveEndpointAddress(const std::string& peerKey) {
  return iface_->RemoveEndpointAddress(peerKey);
}

Error WGIfaceAdapter::RemovePeer(const std::string& peerKey) { return iface_->RemovePeer(peerKey); }

Error WGIfaceAdapter::SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) {
  return iface_->SetPresharedKey(peerKey, psk, updateOnly);
}

Result<std::map<std::string, iface::WGStats>> WGIfaceAdapter::GetStats() { return iface_->GetStats(); }

Result<std::shared_ptr<Proxy>> WGIfaceAdapter::GetProxy() {
  // Without a factory every call fails; with one, each call asks the factory anew.
  if (!proxies_) return NewError("no WireGuard proxy factory");
  return proxies_();
}

}  // namespace sl::peer
