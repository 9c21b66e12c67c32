/*
 * Builds the state every peer connection of one engine shares, and the factory that creates those
 * connections, plus helpers for host candidate addresses and for checking candidate and ICE server
 * text. Build fills one ICE Config from the engine config and the socket mode. When there is a
 * signal client, it starts the signal/relay watcher. It wraps the WireGuard interface in an
 * adapter that can redeliver handshake initiations through the bind, then hands everything to the
 * peer connection factory, which is optionally wrapped to report connected peers. The Config is
 * shared by pointer, so servers stored by UpdateStunTurn land in the same object the ICE worker
 * factory and gatherer were given.
 */
#include "client/internal/engine_peers.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

#include "client/internal/iceworker/gatherer.hpp"
#include "client/internal/iceworker/ice_config.hpp"
#include "client/internal/iceworker/worker_ice.hpp"
#include "client/internal/peer/engine_conn.hpp"
#include "client/internal/peer/guard.hpp"
#include "client/internal/peer/signaler.hpp"
#include "client/internal/peer/wgiface_adapter.hpp"
#include "client/internal/peer/worker_relay.hpp"
#include "core/log.hpp"
#include "ice/candidate.hpp"
#include "ice/ice_bind.hpp"
#include "ice/uri.hpp"
#include "iface/wgiface.hpp"
#include "signal/client/client.hpp"

namespace sl::internal {

// An interface passes only if the filter built from the blacklist admits its name; IPv6 addresses
// are skipped when ipv4Only is set, and every other address family is always skipped.
std::vector<IPAddr> HostCandidateIPs(const std::vector<std::string>& blackList, bool ipv4Only) {
  auto admit = peer::ice::NewInterfaceFilter(blackList);
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      // Entries lacking an address or a name cannot be classified, so they are skipped.
      if (!a->ifa_addr || !a->ifa_name) continue;
      int fam = a->ifa_addr->sa_family;
      if (fam != AF_INET && (fam != AF_INET6 || ipv4Only)) continue;
      if (!admit(a->ifa_name)) continue;
      // The raw 4 or 16 address bytes are read straight from the sockaddr of the matching family.
      IPAddr ip = fam == AF_INET
                      ? IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(
                                               &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr),
                                           4})
                      : IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(
                                               &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr),
                                           16});
      // Link-local and loopback addresses are dropped; loopback only returns through the fallback
      // below.
      if (!ip.IsValid() || ip.IsLinkLocalUnicast() || ip.IsLoopback()) continue;
      // An address found on several interfaces is kept once, in first-seen order.
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
    }
    ::freeifaddrs(list);
  }
  // Also reached when getifaddrs fails, since out stays empty then.
  if (out.empty()) out.push_back(IPAddr::V4(127, 0, 0, 1));
  return out;
}

// Only the outcome of parsing is kept; the parsed candidate is discarded.
Error ParseRemoteCandidate(const std::string& text) {
  auto c = ice::UnmarshalCandidate(text);
  return c ? Error() : c.error();
}

Error ParseIceServerURI(const std::string& text) {
  auto u = ice::ParseURI(text);
  return u ? Error() : u.error();
}

struct PeerMachinery::Impl {
  std::shared_ptr<peer::ice::Config> iceConfig;
  std::shared_ptr<peer::Signaler> signaler;
  std::shared_ptr<peer::guard::SRWatcher> srWatcher;
  std::shared_ptr<peer::WGIfaceAdapter> wg;
  // Lets Close run its work once, however often it is called.
  bool closed = false;
};

PeerMachinery::PeerMachinery(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerMachinery::~PeerMachinery() { Close(); }

Result<std::unique_ptr<PeerMachinery>> PeerMachinery::Build(PeerMachineryDeps deps) {
  auto impl = std::make_unique<Impl>();
  auto cfg = std::make_shared<peer::ice::Config>();
  cfg->InterfaceBlackList = deps.config.IFaceBlackList;
  cfg->DisableIPv6Discovery = deps.config.DisableIPv6Discovery;
  for (const auto& text : deps.config.NATExternalIPs) {
    auto ip = IPAddr::Parse(text);
    if (!ip) {
      log::Warnf("ignoring NAT external IP %q: %v", text, ip.error());
      continue;
    }
    cfg->NATExternalIPs.push_back(*ip);
  }
  // With the userspace bind, its ICE mux serves both host and server-reflexive gathering, and
  // failing to get it fails Build; otherwise the kernel-mode udpMux is used if given, and with
  // neither, both stay unset.
  if (deps.iceBind) {
    auto mux = deps.iceBind->GetICEMux();
    if (!mux) return Errorf("ICE multiplexer: %w", mux.error());
    cfg->UDPMux = *mux;
    cfg->UDPMuxSrflx = *mux;
  } else if (deps.udpMux) {
    cfg->UDPMux = deps.udpMux;
    cfg->UDPMuxSrflx = deps.udpMux;
  }
  impl->iceConfig = cfg;
  if (deps.signalClient) {
    impl->signaler = std::make_shared<peer::Signaler>(deps.signalClient, deps.config.WgPrivateKey);
    // Null when there is no relay manager.
    std::shared_ptr<peer::ReconnectNotifier> relayNotifier = deps.relayManager;
    // Forced relaying leaves the monitor off, so no gatherer is drawn then.
    const bool forceRelay = peer::IsForceRelayed();
    peer::guard::CandidateGatherer gather;
    // The gatherer is made only when relaying is not forced and a mux is set; NewCandidateGatherer
    // can itself return null, and in every such case the watcher gets an empty gatherer.
    if (!forceRelay && (cfg->UDPMux || cfg->UDPMuxSrflx)) gather = peer::ice::NewCandidateGatherer(cfg);
    impl->srWatcher = std::make_shared<peer::guard::SRWatcher>(peer::SignalReconnectNotifier(deps.signalClient),
                                                               relayNotifier, std::move(gather));
    impl->srWatcher->Start(forceRelay);
  }
  // Stays empty without the bind, and the adapter then receives an empty function.
  peer::InitiationRedeliverer redeliver;
  if (ice::ICEBind* bind = deps.iceBind) {
    redeliver = [bind](const IPAddrPort& from) {
      // WireGuard's receiver takes it at once; the limit only guards a
      // device that stopped reading.
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
      const bool ok = bind->RedeliverInitiation(ctx, from);
      cancel();
      return ok;
    };
  }
  impl->wg = std::make_shared<peer::WGIfaceAdapter>(deps.wgInterface, deps.proxyFactory, std::move(redeliver));

  peer::EngineConnDeps cd;
  cd.services.StatusRecorder = deps.statusRecorder;
  cd.services.Signaler = impl->signaler;
  cd.services.RelayManager = deps.relayManager;
  cd.services.SrWatcher = impl->srWatcher;
  cd.services.PortForwardManager = deps.portForwardManager;
  cd.services.NewICEWorker = peer::NewICEWorkerFactory(cfg);
  cd.wgInterface = impl->wg;
  cd.iceConfig = cfg;
  auto factory = peer::NewEnginePeerConnFactory(std::move(cd));
  // Only connections that are EnginePeerConn get the hook; other connections, and failures, are
  // returned unchanged.
  if (deps.onPeerConnected) {
    factory = [inner = std::move(factory), hook = deps.onPeerConnected](
                  const PeerConnConfig& c) -> Result<std::shared_ptr<PeerConn>> {
      auto conn = inner(c);
      if (conn) {
        if (auto* ec = dynamic_cast<peer::EnginePeerConn*>(conn->get())) {
          // The callback's three other strings are ignored; the hook sees only the peer key.
          ec->Conn()->SetOnConnected([hook](const std::string& key, const std::string&, const std::string&,
                                            const std::string&) { hook(key); });
        }
      }
      return conn;
    };
  }
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<PeerMachinery> m(new PeerMachinery(std::move(impl)));
  m->factory_ = std::move(factory);
  return m;
}

// Example: one valid and one malformed URI store a one-entry list; an empty input stores an empty
// list, replacing the previous servers.
void PeerMachinery::UpdateStunTurn(const std::vector<IceServer>& servers) {
  peer::ice::URIList::List list;
  for (const auto& s : servers) {
    auto u = ice::ParseURI(s.URI);
    if (!u) {
      log::Warnf("skipping STUN/TURN server %q: %v", s.URI, u.error());
      continue;
    }
    // The credentials from management replace whatever the parsed URI held.
    u->username = s.Username;
    u->password = s.Password;
    list.push_back(*u);
  }
  impl_->iceConfig->StunTurn.Store(std::move(list));
}

void PeerMachinery::Close() {
  // After the first call, every later call, the destructor's included, does nothing.
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  if (impl_->srWatcher) impl_->srWatcher->Close();
}

}  // namespace sl::internal
