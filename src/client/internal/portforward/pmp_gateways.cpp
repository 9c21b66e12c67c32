// The PCP and NAT-PMP gateways: each request on a fresh socket connected to
// the gateway's port 5351.
#include <map>
#include <mutex>

#include "client/internal/portforward/gateway.hpp"
#include "client/internal/portforward/natpmp.hpp"
#include "client/internal/portforward/pcp.hpp"
#include "client/internal/portforward/udp.hpp"
#include "core/format.hpp"

namespace sl::portforward {

namespace {

// Neither protocol knows permanent leases (a lifetime of 0 deletes): a
// request for one asks for the usual two hours and renews.
constexpr uint32_t kLongLeaseSeconds = 7200;

// Truncates to whole seconds, so 500 ms gives 0 and, like zero or negative leases, asks for 7200.
// 90 s gives 90, and anything past 2^32 - 1 seconds is clamped to UINT32_MAX.
uint32_t LeaseSeconds(Duration lease) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  if (s <= 0) return kLongLeaseSeconds;
  return s > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(s);
}

// A NAT-PMP server's "unsupported version" is a final answer: keep it aside
// and end the exchange; any other bad answer is waited past.
Error TakeNATPMPOnly(const Error& err, Error& out) {
  // Any other error goes back to Exchange, which ignores that answer and keeps waiting. Returning
  // an empty Error makes Exchange accept the answer and stop, and the caller then turns the saved
  // out into its failure.
  if (!Is(err, pcp::ErrNATPMPOnly)) return err;
  out = err;
  return Error();
}

// Only these four spellings are accepted; "Udp", for example, is refused.
Result<std::string> NormalizeProtocol(const std::string& p) {
  if (p == "udp" || p == "UDP") return std::string("udp");
  if (p == "tcp" || p == "TCP") return std::string("tcp");
  return Errorf("unsupported protocol %q", p);
}

// Each request dials its own socket. external_ remembers, per (opcode, internal port), the
// external port last granted, so that renewals ask for the same port again.
class NATPMPGateway final : public Gateway {
 public:
  NATPMPGateway(RouteGateway gw, uint16_t port) : gw_(gw), port_(port) {}
  std::string Type() const override { return "NAT-PMP"; }

  Result<Lease> AddPortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort,
                               const std::string&, Duration lease) override {
    auto proto = NormalizeProtocol(protocol);
    if (!proto) return proto.error();
    const uint8_t op = *proto == "tcp" ? natpmp::kOpMapTCP : natpmp::kOpMapUDP;
    // The first request suggests the internal port; later ones suggest whatever the gateway
    // granted before.
    uint16_t suggested = internalPort;
    {
      std::lock_guard lk(mu_);
      if (auto it = external_.find({op, internalPort}); it != external_.end()) suggested = it->second;
    }
    auto resp = mapRequest(ctx, op, internalPort, suggested, LeaseSeconds(lease));
    if (!resp) return resp.error();
    if (resp->result != natpmp::kSuccess) return Errorf("NAT-PMP map: %s", natpmp::ResultCodeText(resp->result));
    // A successful answer without a port is refused, so external_ never stores 0.
    if (resp->externalPort == 0) return NewError("NAT-PMP map: no external port in the answer");
    std::lock_guard lk(mu_);
    external_[{op, internalPort}] = resp->externalPort;
    // The lifetime is what the gateway granted, which can differ from what was asked.
    return Lease{resp->externalPort, std::chrono::seconds(resp->lifetime)};
  }

  Result<IPAddr> GetExternalAddress(const Context& ctx) override {
    auto c = UdpClient::Dial(gw_, port_);
    if (!c) return c.error();
    natpmp::ExternalAddressResponse resp;
    // An answer that does not decode is rejected and waited past. A decoded answer with a failure
    // code is accepted here and checked after the exchange.
    auto ans = (*c)->Exchange(ctx, natpmp::EncodeExternalAddressRequest(), [&](std::span<const uint8_t> b) -> Error {
      auto r = natpmp::DecodeExternalAddressResponse(b);
      if (!r) return r.error();
      resp = *r;
      return Error();
    });
    if (!ans) return Errorf("NAT-PMP external address: %w", ans.error());
    if (resp.result != natpmp::kSuccess)
      return Errorf("NAT-PMP external address: %s", natpmp::ResultCodeText(resp.result));
    return resp.ip;
  }

  Error DeletePortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort) override {
    auto proto = NormalizeProtocol(protocol);
    if (!proto) return proto.error();
    const uint8_t op = *proto == "tcp" ? natpmp::kOpMapTCP : natpmp::kOpMapUDP;
    // Lifetime 0 together with suggested port 0 asks the gateway to delete the mapping.
    auto resp = mapRequest(ctx, op, internalPort, 0, 0);
    if (!resp) return resp.error();
    if (resp->result != natpmp::kSuccess) return Errorf("NAT-PMP delete: %s", natpmp::ResultCodeText(resp->result));
    std::lock_guard lk(mu_);
    // The remembered port is dropped only after a successful delete; a failed one keeps it for the
    // next attempt.
    external_.erase({op, internalPort});
    return Error();
  }

 private:
  Result<natpmp::MapResponse> mapRequest(const Context& ctx, uint8_t op, uint16_t internalPort, uint16_t external,
                                         uint32_t lifetime) {
    auto c = UdpClient::Dial(gw_, port_);
    if (!c) return c.error();
    natpmp::MapResponse resp;
    auto ans = (*c)->Exchange(ctx, natpmp::EncodeMapRequest(op, internalPort, external, lifetime),
                              [&](std::span<const uint8_t> b) -> Error {
                                auto r = natpmp::DecodeMapResponse(b, op);
                                if (!r) return r.error();
                                // Only successful answers must name our internal port; error
                                // answers are taken whatever port they carry.
                                if (r->result == natpmp::kSuccess && r->internalPort != internalPort)
                                  return Errorf("NAT-PMP answer for port %d, want %d", int(r->internalPort),
                                                int(internalPort));
                                resp = *r;
                                return Error();
                              });
    if (!ans) return Errorf("NAT-PMP map: %w", ans.error());
    return resp;
  }

  const RouteGateway gw_;
  const uint16_t port_;
  std::mutex mu_;
  // Maps (opcode, internal port) to the granted external port. Guarded by mu_, because requests
  // run without the lock.
  std::map<std::pair<uint8_t, uint16_t>, uint16_t> external_;
};

// Keeps a State per mapping with its nonce and last grant, the last external address granted, and
// an EpochTracker. The tracker is fed by the MAP answers in mapRequest and by the announces in
// CheckEpoch.
class PCPGateway final : public Gateway {
 public:
  // pinhole_ is true when the gateway address is not IPv4 after unmapping.
  PCPGateway(RouteGateway gw, uint16_t port) : gw_(gw), port_(port), pinhole_(!gw.ip.Unmap().Is4()) {}
  std::string Type() const override { return "PCP"; }

  Result<Lease> AddPortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort,
                               const std::string&, Duration lease) override {
    auto r = addPortMapping(ctx, protocol, internalPort, lease);
    if (pinhole_) {
      std::lock_guard lk(mu_);
      // Records the outcome of the latest add for PinholeResult; a success clears the error.
      pinholeErr_ = r ? Error() : r.error();
    }
    return r;
  }

  Result<IPAddr> GetExternalAddress(const Context&) override {
    std::lock_guard lk(mu_);
    // Sends no request; externalIP_ is set only by successful MAP answers, so this fails until a
    // mapping has been granted.
    if (!externalIP_.IsValid() || externalIP_.IsUnspecified()) return NewError("PCP: no external address known yet");
    return externalIP_;
  }

  Error DeletePortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort) override {
    auto proto = NormalizeProtocol(protocol);
    if (!proto) return proto.error();
    const uint8_t p = *proto == "tcp" ? pcp::kProtoTCP : pcp::kProtoUDP;
    State st;
    {
      std::lock_guard lk(mu_);
      auto it = states_.find({p, internalPort});
      // Without a stored State there is no nonce to prove ownership, so no request is sent.
      if (it == states_.end()) return Errorf("PCP: no mapping of port %d", int(internalPort));
      st = it->second;
    }
    // The same nonce proves the mapping is ours.
    auto resp = mapRequest(ctx, p, internalPort, st, 0);
    if (!resp) return resp.error();
    if (resp->result != pcp::kSuccess) return Errorf("PCP delete: %s", pcp::ResultCodeText(resp->result));
    std::lock_guard lk(mu_);
    // The State is dropped only after the gateway confirms the delete.
    states_.erase({p, internalPort});
    return Error();
  }

  bool TracksEpoch() const override { return true; }

  Result<EpochCheck> CheckEpoch(const Context& ctx) override {
    auto c = UdpClient::Dial(gw_, port_);
    if (!c) return c.error();
    pcp::Response resp;
    Error natpmpOnly;
    // The client address in the announce is the socket's own local address.
    auto ans = (*c)->Exchange(ctx, pcp::EncodeAnnounceRequest((*c)->LocalIP()), [&](std::span<const uint8_t> b) {
      auto r = pcp::DecodeResponse(b, pcp::kOpAnnounce);
      // A decode failure is passed through TakeNATPMPOnly, which ends the exchange only for a
      // NAT-PMP answer.
      if (!r) return TakeNATPMPOnly(r.error(), natpmpOnly);
      resp = *r;
      return Error();
    });
    if (!ans) return Errorf("PCP announce: %w", ans.error());
    // A NAT-PMP-only server ends the exchange early, but that still counts as a failure here.
    if (natpmpOnly) return Errorf("PCP announce: %w", natpmpOnly);
    if (resp.result != pcp::kSuccess) return Errorf("PCP announce: %s", pcp::ResultCodeText(resp.result));
    std::lock_guard lk(mu_);
    EpochCheck out;
    out.epoch = resp.epoch;
    // The announce's own epoch and any loss already seen by MAP answers both count. lostSeen_ is
    // then cleared, so each loss is reported once.
    out.lostState = epoch_.Observe(resp.epoch, SteadyClock::now()) || lostSeen_;
    lostSeen_ = false;
    return out;
  }

  bool ReportsPinholes() const override { return pinhole_; }
  Error PinholeResult() const override {
    std::lock_guard lk(mu_);
    return pinholeErr_;
  }

 private:
  // Carried from one request for a mapping to the next: the nonce to reuse and the last granted
  // port and address to suggest again.
  struct State {
    pcp::Nonce nonce{};
    uint16_t externalPort = 0;
    IPAddr externalIP;
  };

  Result<Lease> addPortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort, Duration lease) {
    auto proto = NormalizeProtocol(protocol);
    if (!proto) return proto.error();
    const uint8_t p = *proto == "tcp" ? pcp::kProtoTCP : pcp::kProtoUDP;
    State st;
    {
      std::lock_guard lk(mu_);
      auto it = states_.find({p, internalPort});
      if (it == states_.end()) {
        // Renewals and the delete reuse this nonce.
        it = states_.emplace(std::make_pair(p, internalPort), State{pcp::NewNonce(), 0, IPAddr()}).first;
      }
      // Copied out so that the network request runs without holding mu_.
      st = it->second;
    }
    // Only the copy changes. The stored State keeps port 0 until the gateway grants one.
    if (st.externalPort == 0) st.externalPort = internalPort;
    auto resp = mapRequest(ctx, p, internalPort, st, LeaseSeconds(lease));
    if (!resp) return resp.error();
    if (resp->result != pcp::kSuccess) return Errorf("PCP map: %s", pcp::ResultCodeText(resp->result));
    // map is absent when a short error answer decoded without MAP data.
    if (!resp->map || resp->map->externalPort == 0) return NewError("PCP map: no external port in the answer");
    std::lock_guard lk(mu_);
    // The granted port and address are stored, so the next renewal suggests them again.
    auto& s = states_[{p, internalPort}];
    s.externalPort = resp->map->externalPort;
    s.externalIP = resp->map->externalIP;
    // The gateway-wide external address follows the most recent grant.
    externalIP_ = resp->map->externalIP;
    // The lease length comes from the lifetime in the answer's header.
    return Lease{resp->map->externalPort, std::chrono::seconds(resp->lifetime)};
  }

  Result<pcp::Response> mapRequest(const Context& ctx, uint8_t proto, uint16_t internalPort, const State& st,
                                   uint32_t lifetime) {
    auto c = UdpClient::Dial(gw_, port_);
    if (!c) return c.error();
    pcp::MapRequest req;
    req.lifetime = lifetime;
    // The client address is read from the freshly dialled socket, so it matches the source address
    // of this request.
    req.clientIP = (*c)->LocalIP();
    req.nonce = st.nonce;
    req.protocol = proto;
    req.internalPort = internalPort;
    req.suggestedExternalPort = st.externalPort;
    req.suggestedExternalIP = st.externalIP;
    pcp::Response resp;
    Error natpmpOnly;
    auto ans = (*c)->Exchange(ctx, pcp::EncodeMapRequest(req), [&](std::span<const uint8_t> b) -> Error {
      auto r = pcp::DecodeResponse(b, pcp::kOpMap);
      if (!r) return TakeNATPMPOnly(r.error(), natpmpOnly);
      // An answer to someone else's request, or a stale one.
      if (r->map && (r->map->nonce != st.nonce || r->map->internalPort != internalPort || r->map->protocol != proto))
        return NewError("PCP answer for another mapping");
      resp = *r;
      return Error();
    });
    if (!ans) return Errorf("PCP map: %w", ans.error());
    if (natpmpOnly) return Errorf("PCP map: %w", natpmpOnly);
    // Every accepted MAP answer, error results included, feeds the epoch tracker.
    std::lock_guard lk(mu_);
    // A renewal that found the server restarted has put the mapping back
    // already; the next check still reports the restart.
    if (epoch_.Observe(resp.epoch, SteadyClock::now())) lostSeen_ = true;
    return resp;
  }

  const RouteGateway gw_;
  const uint16_t port_;
  const bool pinhole_;
  mutable std::mutex mu_;
  // Keyed by (IP protocol number, internal port).
  std::map<std::pair<uint8_t, uint16_t>, State> states_;
  IPAddr externalIP_;
  pcp::EpochTracker epoch_;
  // Set by mapRequest when an answer shows lost state, and consumed by the next CheckEpoch.
  bool lostSeen_ = false;
  Error pinholeErr_;
};

}  // namespace

// A gateway that answers only NAT-PMP makes the announce fail with an error wrapping ErrNATPMPOnly
// through %w.
Result<std::shared_ptr<Gateway>> ProbePCP(const Context& ctx, const RouteGateway& gw, uint16_t port) {
  auto g = std::make_shared<PCPGateway>(gw, port);
  // The announce also starts the epoch record.
  auto r = g->CheckEpoch(ctx);
  if (!r) return r.error();
  return std::shared_ptr<Gateway>(g);
}

Result<std::shared_ptr<Gateway>> ProbeNATPMP(const Context& ctx, const RouteGateway& gw, uint16_t port) {
  auto g = std::make_shared<NATPMPGateway>(gw, port);
  // The request only proves that the gateway answers NAT-PMP; the address itself is discarded.
  auto r = g->GetExternalAddress(ctx);
  if (!r) return r.error();
  return std::shared_ptr<Gateway>(g);
}

}  // namespace sl::portforward
