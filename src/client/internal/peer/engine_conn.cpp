/*
 * Adapts the engine's per-peer config and offer/answer types to the connection's own types, and
 * wraps a Conn behind the engine's interface. The factory carries the shared dependencies, so each
 * engine call supplies only per-peer settings.
 */
#include "client/internal/peer/engine_conn.hpp"

#include <cstdint>

namespace sl::peer {

OfferAnswer FromEngine(const internal::OfferAnswer& in) {
  OfferAnswer oa;
  oa.IceCredentials = {in.Ufrag, in.Pwd};
  oa.WgListenPort = in.WgListenPort;
  oa.Version = in.Version;
  oa.RosenpassPubKey = in.RosenpassPubKey;
  oa.RosenpassAddr = in.RosenpassAddr;
  oa.RelaySrvAddress = in.RelaySrvAddress;
  oa.RelaySrvIP = in.RelaySrvIP;
  oa.SessionID = in.SessionID;
  return oa;
}

ConnConfig FromEngine(const internal::PeerConnConfig& in, const EngineConnDeps& deps) {
  ConnConfig c;
  c.Key = in.Key;
  c.LocalKey = in.LocalKey;
  c.AgentVersion = in.AgentVersion;
  // A zero or negative timeout keeps ConnConfig's default of 30 seconds.
  if (in.Timeout > Duration::zero()) c.Timeout = in.Timeout;
  c.WgConfig.WgListenPort = in.WgConfig.WgListenPort;
  c.WgConfig.RemoteKey = in.WgConfig.RemoteKey;
  // The interface, ICE settings and network watcher come from the shared deps, not from the
  // per-peer config.
  c.WgConfig.WgInterface = deps.wgInterface;
  c.WgConfig.AllowedIps = in.WgConfig.AllowedIps;
  c.WgConfig.PreSharedKey = in.WgConfig.PreSharedKey;
  c.LocalWgPort = in.LocalWgPort;
  c.RosenpassConfig.PubKey = in.RosenpassConfig.PubKey;
  c.RosenpassConfig.Addr = in.RosenpassConfig.Addr;
  c.RosenpassConfig.PermissiveMode = in.RosenpassConfig.PermissiveMode;
  c.ICEConfig = deps.iceConfig;
  c.NetMgr = deps.netMgr;
  return c;
}

Result<std::shared_ptr<EnginePeerConn>> EnginePeerConn::New(const internal::PeerConnConfig& config,
                                                            const EngineConnDeps& deps) {
  auto conn = peer::Conn::NewConn(FromEngine(config, deps), deps.services);
  if (!conn) return conn.error();
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<EnginePeerConn>(new EnginePeerConn(config, *conn));
}

std::string EnginePeerConn::ConnID() const {
  // The Conn's address as a decimal number, distinct among live connections.
  return std::to_string(reinterpret_cast<uintptr_t>(conn_->ConnID()));
}

internal::PeerConnFactory NewEnginePeerConnFactory(EngineConnDeps deps) {
  return [deps = std::move(deps)](const internal::PeerConnConfig& c) -> Result<std::shared_ptr<internal::PeerConn>> {
    // NewConn's error, such as empty allowed IPs, passes through unchanged.
    auto conn = EnginePeerConn::New(c, deps);
    if (!conn) return conn.error();
    return std::shared_ptr<internal::PeerConn>(*conn);
  };
}

}  // namespace sl::peer
