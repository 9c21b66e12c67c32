/*
 * Sends HTTP/1.1 requests over connections that a caller-supplied dial function opens, and reads
 * each whole response into memory. Do runs the exchange under one context bounded by Timeout,
 * calls RoundTrip once per hop, and on a redirect resolves Location against the URL that answered.
 * RoundTrip serialises the request with Beast, dials, writes, and feeds what it reads into a
 * response parser until the message ends or the peer closes. Each request opens its own
 * connection, sends "Connection: close", and closes it on return or when the context ends.
 */
#include "client/embed/http_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "core/format.hpp"
#include "core/netip.hpp"
#include "core/url.hpp"

namespace sl::embed {

namespace http = boost::beast::http;

namespace {

// ASCII case-insensitive comparison for header names; bytes pass through unsigned char because
// tolower of a negative char is undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Only these five codes are followed; 300, 304 and any other status come back to the caller as
// ordinary responses.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Location against the URL that answered: absolute URLs, scheme-relative,
// absolute paths and paths relative to the current one's directory.
Result<Url> ResolveLocation(const Url& base, const std::string& loc) {
  if (loc.rfind("//", 0) == 0) return Url::Parse(base.scheme + ":" + loc);
  auto colon = loc.find(':');
  auto slash = loc.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return Url::Parse(loc);
  // The base keeps its scheme, host and port; its query and fragment never carry over, and any
  // fragment in loc is dropped.
  Url u = base;
  u.rawQuery.clear();
  u.forceQuery = false;
  u.fragment.reset();
  std::string rest = loc;
  if (auto h = rest.find('#'); h != std::string::npos) rest.resize(h);
  if (auto q = rest.find('?'); q != std::string::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.empty()) {
    u.path = base.path;
  } else if (rest[0] == '/') {
    u.path = rest;
  } else {
    // Example: base path "/a/b.html" and loc "c?x=1" give path "/a/c" with query "x=1"; a base
    // path with no slash gives an empty dir, which becomes "/".
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    u.path = dir + rest;
  }
  return u;
}

}  // namespace

// Linear scan in wire order, so a repeated header yields its first value; a missing header and an
// empty value both return "".
std::string HTTPResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

Result<HTTPResponse> HTTPClient::Get(const Context& ctx, const std::string& url) {
  HTTPRequest req;
  req.URL = url;
  return Do(ctx, std::move(req));
}

Result<HTTPResponse> HTTPClient::Do(const Context& parent, HTTPRequest req) {
  // Written back so that RoundTrip and the redirect rule below see "GET" rather than an empty
  // method.
  const std::string method = req.Method.empty() ? "GET" : req.Method;
  req.Method = method;
  const std::string first = req.URL;
  // One context spans every hop, so Timeout bounds all redirects together; each return path calls
  // cancel to release it.
  auto [ctx, cancel] = Timeout.count() > 0 ? WithTimeout(parent, Timeout) : WithCancel(parent);
  // With MaxRedirects 10, redirect responses at counts 0 to 9 are followed and an eleventh
  // redirect response fails, so at most ten hops are followed.
  for (int redirects = 0;; ++redirects) {
    auto resp = RoundTrip(ctx, req);
    if (!resp) {
      cancel();
      return Errorf("%s %q: %w", method, first, resp.error());
    }
    if (!IsRedirect(resp->StatusCode) || MaxRedirects <= 0) {
      cancel();
      return resp;
    }
    const std::string loc = resp->Get("Location");
    if (loc.empty()) {
      cancel();
      return resp;
    }
    if (redirects >= MaxRedirects) {
      cancel();
      return Errorf("%s %q: stopped after %d redirects", method, first, MaxRedirects);
    }
    auto base = Url::Parse(req.URL);
    // When the current URL does not parse, its parse error is reported as the redirect's error.
    auto next = base ? ResolveLocation(*base, loc) : base;
    if (!next) {
      cancel();
      return Errorf("%s %q: redirect to %q: %w", method, first, loc, next.error());
    }
    req.URL = next->String();
    // As browsers do: a see-other, and a moved POST, become a GET without
    // a body; 307 and 308 repeat the request as it was.
    if (resp->StatusCode == 303 || ((resp->StatusCode == 301 || resp->StatusCode == 302) && req.Method == "POST")) {
      req.Method = "GET";
      req.Body.clear();
    }
  }
}

Result<HTTPResponse> HTTPClient::RoundTrip(const Context& ctx, const HTTPRequest& req) {
  auto u = Url::Parse(req.URL);
  if (!u) return u.error();
  if (u->scheme != "http") return Errorf("unsupported protocol scheme %q", u->scheme);
  if (u->Hostname().empty()) return Errorf("no host in request URL");
  const std::string port = u->Port().empty() ? "80" : u->Port();
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->rawQuery.empty() || u->forceQuery) target += "?" + u->rawQuery;

  http::request<http::string_body> r;
  const http::verb verb = http::string_to_verb(req.Method);
  if (verb == http::verb::unknown) r.method_string(req.Method);
  else r.method(verb);
  r.target(target);
  r.version(11);
  r.set(http::field::host, u->host);
  for (const auto& [k, v] : req.Header) {
    // Host comes from the URL and the other three are set by this code, so caller copies of them
    // are skipped rather than sent twice.
    if (EqualFold(k, "Host") || EqualFold(k, "Content-Length") || EqualFold(k, "Connection") ||
        EqualFold(k, "Transfer-Encoding"))
      continue;
    // Header values never carry line breaks onto the wire.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return Errorf("invalid header %q", k);
    }
    r.insert(k, v);
  }
  r.set(http::field::connection, "close");
  r.body() = req.Body;
  // Content-Length is set for any body, and for POST, PUT and PATCH even when the body is empty; a
  // GET without a body gets none.
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") r.prepare_payload();
  std::ostringstream os;
  os << r;
  const std::string wire = os.str();

  auto dialled = dial_(ctx, "tcp", JoinHostPort(u->Hostname(), port));
  if (!dialled) return dialled.error();
  // Shared with the cancellation callback, which may still run as we return.
  std::shared_ptr<iface::netstack::Conn> conn = std::move(*dialled);
  // Cancelling ctx ends a read or write that waits.
  AfterFunc stop = ctx.OnDone([conn] { conn->Close(); });
  // Runs on every return below: the cancellation callback is stopped first, then the connection is
  // closed.
  struct Closer {
    AfterFunc& stop;
    iface::netstack::Conn& c;
    ~Closer() {
      stop.Stop();
      c.Close();
    }
  } closer{stop, *conn};

  if (auto err = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()))) {
    if (ctx.Done()) return ctx.Err();
    return Errorf("write request: %w", err);
  }

  http::response_parser<http::string_body> p;
  p.body_limit(MaxBodyBytes);
  p.eager(true);
  // A HEAD response has no body even when it states a length, so the parser must not wait for one.
  if (req.Method == "HEAD") p.skip(true);
  std::vector<uint8_t> buf(16384);
  std::string pending;
  boost::system::error_code ec;
  // pending holds bytes already read but not yet consumed by the parser; it is fed before each
  // read, and need_more only means another read is needed.
  while (!p.is_done()) {
    if (!pending.empty()) {
      size_t used = p.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (!ec && (p.is_done() || used > 0)) continue;
      if (ec && ec != http::error::need_more) return Errorf("read response: %s", ec.message());
      ec = {};
    }
    Duration left(0);
    if (auto dl = ctx.Deadline()) {
      left = *dl - SteadyClock::now();
      if (left.count() <= 0) return ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
    }
    auto n = conn->Read(buf, left);
    if (!n) {
      if (ctx.Done()) return ctx.Err();
      // The read's own limit may fire just before the context's timer.
      if (auto dl = ctx.Deadline(); dl && SteadyClock::now() >= *dl) return ErrDeadlineExceeded;
      return Errorf("read response: %w", n.error());
    }
    // A read of 0 bytes is the end of the stream: put_eof completes a body delimited by the close,
    // and reports a truncated message as an error.
    if (*n == 0) {
      p.put_eof(ec);
      if (ec) return Errorf("read response: %s", ec.message());
      break;
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
  }

  const auto& msg = p.get();
  HTTPResponse out;
  out.StatusCode = static_cast<int>(msg.result_int());
  out.Status = std::to_string(out.StatusCode) + " " + std::string(msg.reason());
  for (const auto& f : msg) out.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.Body = msg.body();
  out.URL = req.URL;
  return out;
}

}  // namespace sl::embed
