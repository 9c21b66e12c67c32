// The lab's interactive login (an OAuth device flow served on the admin HTTP
// listener, completed by the admin's approval) and its service exposure.
#include <sodium.h>

#include <cctype>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab_impl.hpp"

namespace sl::meshlab {

using management::EncryptedMessage;

namespace {

// Both approval and redemption must fall within this span after StartDeviceGrant; past it
// ApproveDevice refuses the grant, RedeemDeviceGrant answers expired_token, and the next
// StartDeviceGrant erases it.
constexpr Duration kDeviceGrantLifetime = std::chrono::minutes(10);
// Handed to peers as both the client id and the audience of the hosted device flow.
constexpr const char* kClientID = "meshlab";


// Eight letters without vowels (no words) and without look-alikes, as XXXX-XXXX.
std::string NewUserCode() {
  // Twenty consonants, the same count passed to randombytes_uniform below, so each letter is
  // equally likely; the two must change together.
  static const char* alphabet = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // The dash goes in before the fifth letter, so eight letters come out as four, a dash and
    // four, e.g. BCDF-GHJK.
    if (i == 4) out += '-';
    out += alphabet[randombytes_uniform(20)];
  }
  return out;
}

// Accepts letters, digits, hyphens and dots only, at most 253 characters, with no leading,
// trailing or doubled dot; e.g. "web.lab" passes while "web..lab" and ".lab" fail. It serves for
// both full domains and name prefixes.
bool ValidDomain(const std::string& d) {
  if (d.empty() || d.size() > 253) return false;
  for (char c : d) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
    // behaviour is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return d.front() != '.' && d.back() != '.' && d.find("..") == std::string::npos;
}

// Gives the scheme of the URL CreateExpose builds; any protocol value not listed becomes "tls".
std::string ExposeScheme(int protocol) {
  switch (protocol) {
    case management::EXPOSE_HTTP:
      return "http";
    case management::EXPOSE_HTTPS:
      return "https";
    case management::EXPOSE_TCP:
      return "tcp";
    case management::EXPOSE_UDP:
      return "udp";
    default:
      return "tls";
  }
}

}  // namespace

// Looks the session up under HashKey(token), the key RedeemDeviceGrant stores it under; an unknown
// token, or one whose expiry is now or earlier, yields nullopt.
std::optional<std::string> Lab::Impl::TokenUser(const std::string& token) const {
  std::lock_guard lk(authMu);
  auto it = sessions.find(HashKey(token));
  if (it == sessions.end() || Time::Now() >= it->second.expiresAt) return std::nullopt;
  return it->second.user;
}

// Only a registered peer may extend a session. It checks registration under mu and releases it
// before taking authMu, so the two locks are never held together. The session's expiry becomes now
// plus sessionLifetime and is returned sealed to the sender.
grpc::Status Lab::Impl::ExtendAuthSession(const EncryptedMessage& in, EncryptedMessage* out) {
  management::ExtendAuthSessionRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  {
    std::lock_guard lk(mu);
    if (!peers.count(sender.String())) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
    }
  }
  management::ExtendAuthSessionResponse resp;
  {
    std::lock_guard lk(authMu);
    auto it = sessions.find(HashKey(req.jwttoken()));
    // An empty token is refused even when the lookup did find a session.
    if (req.jwttoken().empty() || it == sessions.end() || Time::Now() >= it->second.expiresAt) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid or expired token");
    }
    it->second.expiresAt = Time::Now().Add(opts.sessionLifetime);
    // The expiry is split into the Timestamp's seconds and nanos; e.g. 1500000000123 ns gives
    // seconds 1500 and nanos 123.
    const int64_t ns = it->second.expiresAt.UnixNanos();
    resp.mutable_sessionexpiresat()->set_seconds(ns / 1000000000);
    resp.mutable_sessionexpiresat()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  return Seal(sender, resp, out);
}

grpc::Status Lab::Impl::DeviceFlow(const EncryptedMessage& in, EncryptedMessage* out) {
  management::DeviceAuthorizationFlowRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  // Without an admin listener there is nothing to serve the endpoints, so no flow is offered.
  if (!admin) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no device authorization flow is configured");
  const std::string base = "http://" + admin->Addr();
  management::DeviceAuthorizationFlow flow;
  flow.set_provider(management::DeviceAuthorizationFlow::HOSTED);
  auto* pc = flow.mutable_providerconfig();
  pc->set_clientid(kClientID);
  pc->set_domain(admin->Addr());
  pc->set_audience(kClientID);
  pc->set_deviceauthendpoint(base + "/oauth/device/authorize");
  pc->set_tokenendpoint(base + "/oauth/token");
  pc->set_scope("openid");
  return Seal(sender, flow, out);
}

grpc::Status Lab::Impl::PKCEFlow(const EncryptedMessage& in, EncryptedMessage*) {
  management::PKCEAuthorizationFlowRequest req;
  WgKey sender;
  // The request is still opened, so a message that fails to open gets Open's status rather than
  // NOT_FOUND.
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  // The lab runs no browser login; it announces no PKCE flow, as a server
  // without one configured does.
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "no pkce authorization flow is configured");
}

// Records an exposure for a registered peer, under a domain it asked for or one generated from a
// prefix, and returns the service URL. All validation runs before authMu is taken. The label is
// copied out under mu, so neither lock is held while the other is taken.
grpc::Status Lab::Impl::CreateExpose(const EncryptedMessage& in, EncryptedMessage* out) {
  management::ExposeServiceRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  std::string label;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(sender.String());
    if (it == peers.end()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
    label = it->second.label;
  }
  // The local port is required; it is the port being exposed.
  if (req.port() == 0 || req.port() > 65535) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "port must be between 1 and 65535");
  }
  // A listen port of 0 asks for one to be assigned, which happens only for non-HTTP protocols.
  if (req.listen_port() > 65535) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "listen port must be below 65536");
  }
  if (!req.domain().empty() && !ValidDomain(req.domain())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid domain");
  }
  if (!req.name_prefix().empty() && !ValidDomain(req.name_prefix())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid name prefix");
  }
  // Without a name prefix, the peer's label names the service.
  const std::string prefix = req.name_prefix().empty() ? label : req.name_prefix();
  const bool http = req.protocol() == management::EXPOSE_HTTP || req.protocol() == management::EXPOSE_HTTPS;
  management::ExposeServiceResponse resp;
  {
    std::lock_guard lk(authMu);
    std::string domain = req.domain();
    // With label "web" and dnsDomain "meshlab.internal", this gives
    // web-<hex>.expose.meshlab.internal.
    if (domain.empty()) domain = prefix + "-" + RandomHex(3) + ".expose." + opts.dnsDomain;
    // A requested domain and a generated one are checked alike: a clash is refused, not retried.
    if (exposures.count(domain)) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "domain is already exposed");
    ExposureView e;
    e.peer = sender.String();
    e.domain = domain;
    e.protocol = req.protocol();
    e.port = req.port();
    e.listenPort = req.listen_port();
    bool autoPort = false;
    // TCP, UDP and TLS exposures with no listen port take nextExposePort and advance it under
    // authMu, so two such requests get N and N+1. HTTP and HTTPS exposures keep the listen port as
    // given.
    if (!http && e.listenPort == 0) {
      e.listenPort = nextExposePort++;
      autoPort = true;
    }
    e.url = ExposeScheme(e.protocol) + "://" + domain;
    if (!http) e.url += ":" + std::to_string(e.listenPort);
    exposures.emplace(domain, e);
    resp.set_service_name(prefix);
    resp.set_service_url(e.url);
    resp.set_domain(domain);
    resp.set_port_auto_assigned(autoPort);
  }
  log::WithField("peer", sender.String()).Infof("meshlab: exposed port %d as %s", req.port(), resp.service_url());
  return Seal(sender, resp, out);
}

// The domain must belong to the sender; a renewal only raises the exposure's counter and sets no
// expiry.
grpc::Status Lab::Impl::RenewExpose(const EncryptedMessage& in, EncryptedMessage* out) {
  management::RenewExposeRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  {
    std::lock_guard lk(authMu);
    auto it = exposures.find(req.domain());
    // Another peer's exposure looks the same as none.
    if (it == exposures.end() || it->second.peer != sender.String()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such exposure");
    }
    it->second.renewals++;
  }
  return Seal(sender, management::RenewExposeResponse(), out);
}

// Uses the same ownership check as RenewExpose; erasing frees the domain for a later CreateExpose.
grpc::Status Lab::Impl::StopExpose(const EncryptedMessage& in, EncryptedMessage* out) {
  management::StopExposeRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  {
    std::lock_guard lk(authMu);
    auto it = exposures.find(req.domain());
    if (it == exposures.end() || it->second.peer != sender.String()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such exposure");
    }
    exposures.erase(it);
  }
  return Seal(sender, management::StopExposeResponse(), out);
}

// Begins a device authorization: a random device code the client polls with, and a short user code
// the admin approves. Expired grants are swept first so their user codes can be drawn again. A new
// grant has no user and is not redeemed.
DeviceCode Lab::StartDeviceGrant() {
  DeviceCode dc;
  // The device code is drawn before authMu is taken.
  dc.deviceCode = RandomHex(32);
  std::lock_guard lk(impl_->authMu);
  const Time now = Time::Now();
  for (auto it = impl_->deviceGrants.begin(); it != impl_->deviceGrants.end();) {
    it = now >= it->second.expiresAt ? impl_->deviceGrants.erase(it) : std::next(it);
  }
  // Redraws until no live grant holds the code; with 20^8 possible codes, one draw nearly always
  // suffices.
  for (;;) {
    dc.userCode = NewUserCode();
    bool taken = false;
    for (const auto& [_, g] : impl_->deviceGrants) taken = taken || g.userCode == dc.userCode;
    if (!taken) break;
  }
  impl_->deviceGrants[dc.deviceCode] = Impl::DeviceGrant{dc.userCode, now.Add(kDeviceGrantLifetime), "", false};
  return dc;
}

// Binds user to the grant whose user code matches. It fails on an empty user, an unknown code, an
// expired grant, or a grant that already has a user, so the first approval wins.
bool Lab::ApproveDevice(const std::string& userCode, const std::string& user) {
  if (user.empty()) return false;
  std::lock_guard lk(impl_->authMu);
  // Grants are keyed by device code, so the user code needs a full scan.
  for (auto& [_, g] : impl_->deviceGrants) {
    if (g.userCode != userCode) continue;
    if (!g.user.empty() || Time::Now() >= g.expiresAt) return false;
    g.user = user;
    return true;
  }
  return false;
}

// Answers a poll with the device-flow error codes, checked in order: invalid_grant for an unknown
// or already redeemed code, then expired_token, then authorization_pending while no one has
// approved. Success marks the grant redeemed, so one approval yields one token, and stores a
// session lasting sessionLifetime under HashKey(token).
Result<std::string> Lab::RedeemDeviceGrant(const std::string& deviceCode) {
  std::lock_guard lk(impl_->authMu);
  auto it = impl_->deviceGrants.find(deviceCode);
  if (it == impl_->deviceGrants.end() || it->second.redeemed) return Errorf("invalid_grant");
  if (Time::Now() >= it->second.expiresAt) return Errorf("expired_token");
  if (it->second.user.empty()) return Errorf("authorization_pending");
  it->second.redeemed = true;
  const std::string token = "mlt." + RandomHex(32);
  impl_->sessions[HashKey(token)] = Impl::Session{it->second.user, Time::Now().Add(impl_->opts.sessionLifetime)};
  return token;
}

// Returns copies taken under authMu, so callers read them without the lock.
std::vector<ExposureView> Lab::Exposures() const {
  std::lock_guard lk(impl_->authMu);
  std::vector<ExposureView> out;
  for (const auto& [_, e] : impl_->exposures) out.push_back(e);
  return out;
}

}  // namespace sl::meshlab
