/*
 * Serves the meshlab admin HTTP API on one thread running a Boost.Asio io_context, where each
 * accepted connection gets a Session coroutine that reads a single request, replies with JSON and
 * closes the socket. Paths under /oauth/ go to HandleOAuth with form-encoded bodies and no admin
 * token. Every other path must carry "Bearer <token>" whenever a token is configured, and
 * HandleAdmin then dispatches it by method and target to Lab. Routes HandleAdmin does not know
 * fall through to the signal and relay handlers. Start binds the listener and launches the thread,
 * and Stop (also run by the destructor) ends the loop and joins the thread.
 */
#include "tools/meshlab/admin_http.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <optional>
#include <thread>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/netip.hpp"
#include "core/log.hpp"
#include "tools/meshlab/lab.hpp"

namespace sl::meshlab {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

AdminReply Json(int status, const json::Value& v) { return AdminReply{status, json::Write(v, json::Layout::Compact)}; }
// Every error reply has the same shape, {"error": msg}, with the caller's status.
AdminReply Fail(int status, const std::string& msg) { return Json(status, json::Value{{"error", msg}}); }

// An absent or null key yields def. Otherwise every element must be a string, so ["a", 1] rejects
// the whole field rather than keeping "a".
Result<std::vector<std::string>> Strings(const json::Value& obj, const char* key, std::vector<std::string> def) {
  const json::Value* v = json::Find(obj, key);
  if (!v || v->is_null()) return def;
  if (!v->is_array()) return Errorf("%s must be an array of strings", std::string(key));
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return Errorf("%s must be an array of strings", std::string(key));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<PolicySpec> ParsePolicy(const json::Value& v) {
  if (!v.is_object()) return Errorf("a policy must be an object");
  PolicySpec p;
  if (Error err = json::GetString(v, "id", p.id)) return err;
  // Passing p's own lists as defaults keeps PolicySpec's defaults when a key is absent or null,
  // while ports falls back to an empty list. All three lists are validated before any is assigned.
  auto src = Strings(v, "sources", p.sources);
  if (!src) return src.error();
  auto dst = Strings(v, "destinations", p.destinations);
  if (!dst) return dst.error();
  auto ports = Strings(v, "ports", {});
  if (!ports) return ports.error();
  p.sources = *src;
  p.destinations = *dst;
  p.ports = *ports;
  if (Error err = json::GetString(v, "protocol", p.protocol)) return err;
  if (Error err = json::GetString(v, "action", p.action)) return err;
  if (Error err = json::GetBool(v, "bidirectional", p.bidirectional)) return err;
  return p;
}

// Returns the value of one hex digit, or -1 for anything else; for example 'B' gives 11.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded; nullopt for a broken escape.
std::optional<std::map<std::string, std::string>> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  // Decodes one key or value: '+' becomes a space and %XY becomes one byte.
  auto unescape = [](std::string_view in) -> std::optional<std::string> {
    std::string r;
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '+') {
        r += ' ';
      } else if (in[i] == '%') {
        // Rejects an escape without two following characters: for "%4" the size is 2, and i+2 = 2
        // >= 2 gives nullopt.
        if (i + 2 >= in.size()) return std::nullopt;
        int h = Hex(in[i + 1]), l = Hex(in[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        // For "%41", h = 4 and l = 1, giving byte 65.
        r += static_cast<char>(h * 16 + l);
        i += 2;
      } else {
        r += in[i];
      }
    }
    return r;
  };
  // Splits on '&' and skips empty pairs, so "a=1&&b=2" yields two keys. A pair without '=' maps
  // its key to an empty value, and a repeated key keeps its last value.
  std::string_view rest(body);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // With no '&' left, rest becomes empty and this pair is the last one.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq));
    auto v = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    out[*k] = *v;
  }
  return out;
}

// OAuth errors always use status 400 and carry the code in "error".
AdminReply OAuthError(const std::string& code) { return Json(400, json::Value{{"error", code}}); }

}  // namespace

// Only POST is accepted, and an undecodable form is invalid_request. The get helper returns "" for
// missing fields, so a missing client_id fails the "meshlab" check as invalid_client.
AdminReply HandleOAuth(Lab* lab, const std::string& method, const std::string& target, const std::string& body) {
  if (method != "POST") return Fail(405, "want POST");
  auto form = ParseForm(body);
  if (!form) return OAuthError("invalid_request");
  auto get = [&](const char* k) {
    auto it = form->find(k);
    return it == form->end() ? std::string() : it->second;
  };
  if (target == "/oauth/device/authorize") {
    if (get("client_id") != "meshlab") return OAuthError("invalid_client");
    DeviceCode dc = lab->StartDeviceGrant();
    // The verification URI points at the lab's admin address. The complete form appends the user
    // code so the page can skip asking for it.
    const std::string verify = "http://" + lab->AdminAddr() + "/device";
    return Json(200, json::Value{{"device_code", dc.deviceCode},
                                 {"user_code", dc.userCode},
                                 {"verification_uri", verify},
                                 {"verification_uri_complete", verify + "?user_code=" + dc.userCode},
                                 {"expires_in", 600},
                                 {"interval", 1}});
  }
  if (target == "/oauth/token") {
    if (get("grant_type") != "urn:ietf:params:oauth:grant-type:device_code") {
      return OAuthError("unsupported_grant_type");
    }
    if (get("client_id") != "meshlab") return OAuthError("invalid_client");
    // A failed redemption's message is sent verbatim as the "error" value. On success, the same
    // token is returned as both the access and the ID token.
    auto token = lab->RedeemDeviceGrant(get("device_code"));
    if (!token) return OAuthError(token.error().Message());
    return Json(200, json::Value{{"access_token", *token},
                                 {"id_token", *token},
                                 {"token_type", "Bearer"},
                                 {"expires_in", 86400}});
  }
  return Fail(404, "no such endpoint");
}

// A non-empty body must parse as JSON before any route is matched, so malformed JSON gets 400 even
// for unknown paths. An empty body becomes an empty object, so routes whose fields all have
// defaults accept no body.
AdminReply HandleAdmin(Lab* lab, const std::string& method, const std::string& target, const std::string& body) {
  json::Value in = json::Value::object();
  if (!body.empty()) {
    auto parsed = json::Parse(body);
    if (!parsed) return Fail(400, "invalid JSON body");
    in = *parsed;
  }
  if (method == "GET" && target == "/api/state") return AdminReply{200, lab->StateJson()};

  if (method == "POST" && target == "/api/setup-keys") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    SetupKeySpec s;
    std::string expiresIn;
    if (Error err = json::GetString(in, "key", s.key)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "name", s.name)) return Fail(400, err.Message());
    if (Error err = json::GetBool(in, "reusable", s.reusable)) return Fail(400, err.Message());
    // A non-empty expires_in is parsed as a duration such as "24h" and turned into an absolute
    // expiry, now + 24h. An empty value leaves expiresAt untouched.
    if (Error err = json::GetString(in, "expires_in", expiresIn)) return Fail(400, err.Message());
    if (!expiresIn.empty()) {
      auto d = ParseDuration(expiresIn);
      if (!d) return Fail(400, Sprintf("expires_in: %v", d.error()));
      s.expiresAt = Time::Now().Add(*d);
    }
    auto key = lab->AddSetupKey(std::move(s));
    if (!key) return Fail(400, key.error().Message());
    return Json(200, json::Value{{"key", *key}});
  }

  if (method == "POST" && target == "/api/peers/remove") {
    std::string key;
    if (!in.is_object()) return Fail(400, "want a JSON object");
    if (Error err = json::GetString(in, "key", key)) return Fail(400, err.Message());
    // Lab refusing the removal is reported as 404.
    if (Error err = lab->RemovePeer(key)) return Fail(404, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "PUT" && target == "/api/policies") {
    // Every element is parsed before SetPolicies runs, so one malformed policy rejects the whole
    // list and leaves the current policies as they are.
    if (!in.is_array()) return Fail(400, "want a JSON array of policies");
    std::vector<PolicySpec> ps;
    for (const auto& v : in) {
      auto p = ParsePolicy(v);
      if (!p) return Fail(400, p.error().Message());
      ps.push_back(std::move(*p));
    }
    if (Error err = lab->SetPolicies(std::move(ps))) return Fail(400, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "PUT" && target == "/api/dns") {
    // DNS and route bodies go to Lab raw for its own decoding; the earlier parse only guarantees
    // they are valid JSON.
    if (Error err = lab->SetDNSJson(body)) return Fail(400, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "PUT" && target == "/api/routes") {
    if (Error err = lab->SetRoutesJson(body)) return Fail(400, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "PUT" && target == "/api/settings") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    // Both settings are type-checked before either is applied, so a bad second field changes
    // nothing. Absent fields keep their current values, and the reply reports both current values.
    const json::Value* v = json::Find(in, "routing_peer_dns_resolution");
    if (v != nullptr && !v->is_boolean()) return Fail(400, "routing_peer_dns_resolution must be true or false");
    const json::Value* lazy = json::Find(in, "lazy_connection_enabled");
    if (lazy != nullptr && !lazy->is_boolean()) return Fail(400, "lazy_connection_enabled must be true or false");
    if (v != nullptr) lab->SetRoutingPeerDnsResolution(v->get<bool>());
    if (lazy != nullptr) lab->SetLazyConnectionEnabled(lazy->get<bool>());
    return Json(200, json::Value{{"routing_peer_dns_resolution", lab->RoutingPeerDnsResolution()},
                                 {"lazy_connection_enabled", lab->LazyConnectionEnabled()}});
  }

  if (method == "POST" && target == "/api/peers/version") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    std::string peer, version;
    if (Error err = json::GetString(in, "peer", peer)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "version", version)) return Fail(400, err.Message());
    // Only peer is required; an empty version is passed on to Lab.
    if (peer.empty()) return Fail(400, "peer (a key or an overlay address) is required");
    if (Error err = lab->SetPeerVersion(peer, version)) return Fail(404, err.Message());
    return Json(200, json::Value::object());
  }

  if (method == "POST" && target == "/api/peers/enrol") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    // count starts at 0, so omitting it fails the range check below. version defaults to
    // "development".
    int64_t count = 0;
    std::string version = "development";
    if (Error err = json::GetInt(in, "count", count)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "version", version)) return Fail(400, err.Message());
    // The range check comes before the narrowing cast to int.
    if (count < 1 || count > 10000) return Fail(400, "count must be within 1..10000");
    auto peers = lab->EnrolPeers(static_cast<int>(count), version);
    if (!peers) return Fail(400, peers.error().Message());
    json::Value out = json::Value::array();
    for (const auto& p : *peers) out.push_back({{"key", p.key}, {"ip", p.ip}});
    return Json(200, json::Value{{"peers", out}});
  }

  if (method == "POST" && target == "/api/faults") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    Fault f;
    // code is 0 when omitted, and count is -1 when omitted; both are passed through to Lab
    // unchanged.
    int64_t code = 0, count = -1;
    std::string delay;
    if (Error err = json::GetString(in, "method", f.method)) return Fail(400, err.Message());
    if (Error err = json::GetInt(in, "code", code)) return Fail(400, err.Message());
    if (Error err = json::GetInt(in, "count", count)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "message", f.message)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "delay", delay)) return Fail(400, err.Message());
    if (code < 0 || code > 16) return Fail(400, "code must be a gRPC status code (0-16)");
    if (!delay.empty()) {
      auto d = ParseDuration(delay);
      // Unparsable and negative delays such as "-1s" are both rejected. An empty delay leaves
      // f.delay at its default.
      if (!d || d->count() < 0) return Fail(400, "delay must be a duration such as 500ms");
      f.delay = *d;
    }
    f.code = static_cast<int>(code);
    f.count = static_cast<int>(count);
    lab->AddFault(std::move(f));
    return Json(200, json::Value::object());
  }

  if (method == "DELETE" && target == "/api/faults") {
    lab->ClearFaults();
    return Json(200, json::Value::object());
  }

  if (method == "POST" && target == "/api/streams/end") {
    // When omitted, code is 14 and the message is "ended by admin". The reply reports how many
    // streams Lab ended.
    int64_t code = 14;
    std::string msg = "ended by admin";
    if (!in.is_object()) return Fail(400, "want a JSON object");
    if (Error err = json::GetInt(in, "code", code)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "message", msg)) return Fail(400, err.Message());
    if (code < 0 || code > 16) return Fail(400, "code must be a gRPC status code (0-16)");
    int n = lab->EndStreams(static_cast<int>(code), msg);
    return Json(200, json::Value{{"ended", n}});
  }

  if (method == "POST" && target == "/api/updates/corrupt") {
    // With no count, the next single update is corrupted. A count of 0 is allowed and passed to
    // Lab.
    int64_t n = 1;
    if (!in.is_object()) return Fail(400, "want a JSON object");
    if (Error err = json::GetInt(in, "count", n)) return Fail(400, err.Message());
    if (n < 0) return Fail(400, "count must not be negative");
    lab->CorruptNextUpdates(static_cast<int>(n));
    return Json(200, json::Value::object());
  }

  if (method == "POST" && target == "/api/components") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    const json::Value* v = json::Find(in, "enabled");
    // Unlike the settings route, enabled is required here.
    if (v == nullptr || !v->is_boolean()) return Fail(400, "enabled must be true or false");
    lab->SetComponentsMode(v->get<bool>());
    return Json(200, json::Value{{"enabled", lab->ComponentsMode()}});
  }

  if (method == "POST" && target == "/api/device-flow/approve") {
    if (!in.is_object()) return Fail(400, "want a JSON object");
    // The approver defaults to "admin". An unknown or already-used user code gives 404.
    std::string code, user = "admin";
    if (Error err = json::GetString(in, "user_code", code)) return Fail(400, err.Message());
    if (Error err = json::GetString(in, "user", user)) return Fail(400, err.Message());
    if (code.empty()) return Fail(400, "user_code is required");
    if (!lab->ApproveDevice(code, user)) return Fail(404, "no pending device grant with that code");
    return Json(200, json::Value{{"approved", true}});
  }
  // Each fallback returns an engaged optional only for routes it owns. The first match wins, and
  // anything left over is 404.
  if (auto r = HandleSignalAdmin(lab, method, target, in)) return *r;
  if (auto r = HandleRelayAdmin(lab, method, target, in)) return *r;
  return Fail(404, "no such endpoint");
}

// Per-server state owned by AdminHttp. io is hinted for one thread and run only by th, so sessions
// and every Lab call made here run on that thread. addr is the bound address.
struct AdminHttp::Impl {
  Lab* lab;
  std::string token;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread th;
  std::string addr;

  asio::awaitable<void> Session(tcp::socket sock) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1,048,576 bytes. A larger body makes the read fail, and the session then closes
    // without replying.
    parser.body_limit(1 << 20);
    co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& req = parser.get();
    AdminReply reply;
    // Every method other than GET counts as mutating for the Content-Type rule.
    bool mutating = req.method() != http::verb::get;
    std::string auth(req[http::field::authorization]);
    std::string want = "Bearer " + token;
    std::string ctype(req[http::field::content_type]);
    std::string target(req.target());
    // The OAuth prefix is checked before the token, so device login works without the admin token.
    // Its form Content-Type is enforced only when a body is present.
    if (target.rfind("/oauth/", 0) == 0) {
      // The device's side of the login: no admin token, OAuth's form bodies.
      if (!req.body().empty() && ctype.rfind("application/x-www-form-urlencoded", 0) != 0) {
        reply = Fail(415, "want Content-Type: application/x-www-form-urlencoded");
      } else {
        reply = HandleOAuth(lab, std::string(req.method_string()), target, req.body());
      }
    } else if (!token.empty() &&
        (auth.size() != want.size() || sodium_memcmp(auth.data(), want.data(), want.size()) != 0)) {
      reply = Fail(401, "missing or wrong admin token");
    } else if (mutating && !req.body().empty() && ctype.rfind("application/json", 0) != 0) {
      // Browsers cannot send JSON across origins without asking first.
      reply = Fail(415, "want Content-Type: application/json");
    } else {
      reply = HandleAdmin(lab, std::string(req.method_string()), std::string(req.target()), req.body());
    }
    // Each connection serves exactly one request: keep-alive is off and the socket is shut down
    // after the write.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    res.body() = std::move(reply.body);
    res.prepare_payload();
    co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    // Shutdown errors are ignored; the socket closes when the coroutine ends anyway.
    sock.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      // Accept errors while the acceptor is open are retried. Once Stop has closed the acceptor,
      // the loop returns.
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Sessions are detached on the same io_context, so they interleave on the single thread
      // instead of running in parallel.
      asio::co_spawn(io, Session(std::move(s)), asio::detached);
    }
  }
};

Result<std::unique_ptr<AdminHttp>> AdminHttp::Start(Lab* lab, const std::string& listen, const std::string& token) {
  auto ap = IPAddrPort::Parse(listen);
  // listen must parse as an address and port. The textual address is then converted again for
  // Asio.
  if (!ap) return Errorf("admin listen address %q: %w", listen, ap.error());
  auto impl = std::make_unique<Impl>();
  impl->lab = lab;
  impl->token = token;
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(ap->Addr().String(), ec), ap->Port());
  if (ec) return Errorf("admin listen address %q: %s", listen, ec.message());
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded, so the single check below reports the first
  // failure.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("admin listen on %s: %s", listen, ec.message());
  // Reading the endpoint back after listen gives the real port when listen asked for port 0.
  auto local = impl->acceptor.local_endpoint();
  impl->addr = JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  // The raw pointer stays valid after impl moves into AdminHttp, because the Impl itself stays on
  // the heap. The destructor's Stop joins the thread before that Impl is freed.
  Impl* raw = impl.get();
  // The accept loop is spawned before run() starts, so run() has work and does not return at once.
  asio::co_spawn(raw->io, raw->AcceptLoop(), asio::detached);
  raw->th = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<AdminHttp>(new AdminHttp(std::move(impl)));
}

AdminHttp::AdminHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminHttp::~AdminHttp() { Stop(); }
std::string AdminHttp::Addr() const { return impl_->addr; }

void AdminHttp::Stop() {
  // Once the thread has been joined it is no longer joinable, so a second Stop returns here.
  if (!impl_->th.joinable()) return;
  // The acceptor is closed through a handler posted to the io_context, not from the caller's
  // thread.
  asio::post(impl_->io, [raw = impl_.get()] {
    boost::system::error_code ec;
    raw->acceptor.close(ec);
  });
  impl_->io.stop();
  impl_->th.join();
}

}  // namespace sl::meshlab
