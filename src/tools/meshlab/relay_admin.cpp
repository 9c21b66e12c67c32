// The lab's relay services: starting them, tokens for peers, and their part
// of the admin API (under /api/relay/).
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/netip.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab_impl.hpp"

namespace sl::meshlab {

namespace {
// Used both for tokens added to peer configs and for tokens issued through the Lab API.
constexpr Duration kRelayTokenTTL = std::chrono::hours(24);

// Every reply from this handler is compact JSON.
AdminReply Json(int status, const json::Value& v) { return AdminReply{status, json::Write(v, json::Layout::Compact)}; }
// Errors share one shape: {"error": msg}.
AdminReply Fail(int status, const std::string& msg) { return Json(status, json::Value{{"error", msg}}); }
}  // namespace

// Starts one more relay on relayHost with a system-chosen port, the lab's shared secret and its
// single QUIC certificate. The service starts outside relaysMu and is appended afterwards. With
// announce set, its URL joins opts.relayURLs under mu; broadcasting is left to the caller.
Result<std::string> Lab::Impl::StartRelay(bool announce) {
  RelayServiceOptions ro;
  ro.secret = relaySecret;
  ro.listen = JoinHostPort(opts.relayHost, "0");
  ro.healthCheckInterval = opts.relayHealthCheckInterval;
  {
    std::lock_guard lk(relaysMu);
    // This returns early once a certificate is loaded, so every relay of a lab uses the same one.
    if (Error err = LoadRelayCertLocked()) return err;
    ro.quicCertPEM = relayCertPEM;
    ro.quicKeyPEM = relayKeyPEM;
  }
  auto r = RelayService::Start(ro);
  if (!r) return r.error();
  std::string url = (*r)->URL();
  {
    std::lock_guard lk(relaysMu);
    relays.push_back(std::move(*r));
  }
  if (announce) {
    std::lock_guard lk(mu);
    opts.relayURLs.push_back(url);
  }
  return url;
}

void Lab::Impl::StopRelays() {
  std::lock_guard lk(relaysMu);
  for (auto& r : relays)
    if (r) r->Stop();
}

// Only configs that carry relay URLs get a token; it is bound to this peer's key and lasts
// kRelayTokenTTL.
void Lab::Impl::AddRelayTokenLocked(management::SkylaceConfig& c, const PeerRec& p) const {
  if (c.relay().urls().empty()) return;
  auto t = meshlab::IssueRelayToken(relaySecret, p.key.String(), kRelayTokenTTL);
  c.mutable_relay()->set_tokenpayload(t.payload);
  c.mutable_relay()->set_tokensignature(t.signature);
}

Result<std::string> Lab::StartRelay(bool announce) {
  auto url = impl_->StartRelay(announce);
  // Peers are told only when the relay both started and was announced.
  if (url && announce) impl_->Broadcast();
  return url;
}

size_t Lab::RelayCount() const {
  std::lock_guard lk(impl_->relaysMu);
  return impl_->relays.size();
}

RelayService* Lab::Relay(size_t i) const {
  std::lock_guard lk(impl_->relaysMu);
  // Returns nullptr past the end; the pointer is read without relaysMu held.
  return i < impl_->relays.size() ? impl_->relays[i].get() : nullptr;
}

void Lab::StopRelay(size_t i) {
  if (auto* r = Relay(i)) r->Stop();
}

RelayToken Lab::IssueRelayToken(const std::string& peerKey) const {
  return meshlab::IssueRelayToken(impl_->relaySecret, peerKey, kRelayTokenTTL);
}

// Returns nullopt for any target outside /api/relay and a JSON reply for every target under it,
// with 404 for unknown endpoints.
std::optional<AdminReply> HandleRelayAdmin(Lab* lab, const std::string& method, const std::string& target,
                                           const json::Value& in) {
  // rfind with position 0 is a starts-with test.
  if (target != "/api/relay" && target.rfind("/api/relay/", 0) != 0) return std::nullopt;

  // Lists each relay's index, URL, online peer count and counters; a counter never incremented
  // reads 0.
  if (method == "GET" && target == "/api/relay") {
    json::Value out = json::Value::array();
    for (size_t i = 0; i < lab->RelayCount(); ++i) {
      auto* r = lab->Relay(i);
      out.push_back({{"index", i},
                     {"url", r->URL()},
                     {"sessions", r->Sessions()},
                     {"routed", r->Count("routed")},
                     {"dropped", r->Count("dropped")},
                     {"quic_sessions", r->Count("quic_sessions")},
                     {"auth_refused", r->Count("auth_refused")}});
    }
    return Json(200, out);
  }
  if (method == "POST" && target == "/api/relay/start") {
    // Without an object body the relay is announced; a present "announce" that is not a boolean is
    // a 400.
    bool announce = true;
    if (in.is_object())
      if (Error err = json::GetBool(in, "announce", announce)) return Fail(400, err.Message());
    auto url = lab->StartRelay(announce);
    if (!url) return Fail(500, url.error().Message());
    return Json(200, json::Value{{"url", *url}});
  }

  // The rest act on one relay ("relay": index) or all ("relay": -1).
  if (!in.is_object()) return Fail(400, "want a JSON object");
  // A negative index selects every relay; an index past the end selects none and gives 404.
  int64_t idx = -1;
  if (Error err = json::GetInt(in, "relay", idx)) return Fail(400, err.Message());
  std::vector<RelayService*> targets;
  for (size_t i = 0; i < lab->RelayCount(); ++i)
    if (idx < 0 || static_cast<size_t>(idx) == i) targets.push_back(lab->Relay(i));
  if (targets.empty()) return Fail(404, "no such relay");

  if (method == "POST" && target == "/api/relay/faults") {
    // Each fault flag is optional. All three are type-checked before any relay changes, so one bad
    // field leaves every relay as it was.
    const json::Value* hc = json::Find(in, "health_checks");
    const json::Value* ra = json::Find(in, "refuse_auth");
    const json::Value* sr = json::Find(in, "stall_reads");
    if (hc && !hc->is_boolean()) return Fail(400, "health_checks must be a boolean");
    if (ra && !ra->is_boolean()) return Fail(400, "refuse_auth must be a boolean");
    if (sr && !sr->is_boolean()) return Fail(400, "stall_reads must be a boolean");
    for (auto* r : targets) {
      if (hc) r->SetHealthChecks(hc->get<bool>());
      if (ra) r->SetRefuseAuth(ra->get<bool>());
      if (sr) r->SetStallReads(sr->get<bool>());
    }
    return Json(200, json::Value::object());
  }
  if (method == "POST" && target == "/api/relay/close") {
    bool sendClose = true;
    if (Error err = json::GetBool(in, "send_close", sendClose)) return Fail(400, err.Message());
    int n = 0;
    // Reports the number of sessions closed across the selected relays.
    for (auto* r : targets) n += r->CloseAll(sendClose);
    return Json(200, json::Value{{"closed", n}});
  }
  if (method == "POST" && target == "/api/relay/stop") {
    for (auto* r : targets) r->Stop();
    return Json(200, json::Value::object());
  }
  return Fail(404, "no such endpoint");
}

}  // namespace sl::meshlab
