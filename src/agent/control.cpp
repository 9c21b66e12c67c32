#include "agent/control.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "client/embed/client.hpp"
#include "client/internal/components.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/stdlog.hpp"
#include "core/url.hpp"

namespace agent {

namespace http = boost::beast::http;
using sl::json::Value;

namespace {

std::string QueryParam(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (k == key) {
      std::string v = eq == std::string::npos ? "" : kv.substr(eq + 1);
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
          out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
          out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += v[i];
        }
      }
      return out;  // the first value
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return "";
}

HttpAnswer DialErr(const std::string& msg) {
  Value j = Value::object();
  j["ok"] = false;
  j["error"] = msg;
  j["bytes_sent"] = 0;
  j["bytes_echoed"] = 0;
  j["round_trip_ms"] = 0;
  j["throughput_mb_per_sec"] = 0;
  j["payload_match"] = false;
  return HttpAnswer{502, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

// Decimal with optional sign after leading blanks; trailing text ignored.
std::optional<int64_t> ScanInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

HttpAnswer Status(const ControlDeps& d) {
  sl::peer::FullStatus st = d.client->Status();
  OSInterfaceState os = inspectOSInterface(d.ifaceName, st.LocalPeerState.IP, d.lookup);
  Value j = Value::object();
  j["local_ip"] = st.LocalPeerState.IP;
  j["local_pub_key"] = st.LocalPeerState.PubKey;
  std::string mgmURL;
  if (auto cfg = d.client->GetConfig(); cfg.ok() && cfg->ManagementURL) mgmURL = cfg->ManagementURL->String();
  j["management_url"] = mgmURL;
  j["network_mode"] = ToString(d.mode);
  j["os_interface"] = os.ToJson();
  j["tun_privilege"] = d.privilege.ToJson();
  j["os_routable"] = d.mode == NetworkMode::Tun && os.CarriesOverlayIP;
  if (st.Peers.empty()) {
    j["peers"] = nullptr;
  } else {
    Value peers = Value::array();
    for (const auto& p : st.Peers) {
      Value pj = Value::object();
      pj["ip"] = p.IP;
      pj["fqdn"] = p.FQDN;
      pj["conn_status"] = sl::peer::ToString(p.ConnStatus);
      pj["relayed"] = p.Relayed;
      pj["local_ice_candidate_type"] = p.LocalIceCandidateType;
      pj["remote_ice_candidate_type"] = p.RemoteIceCandidateType;
      pj["last_wireguard_handshake"] = p.LastWireguardHandshake.RFC3339();
      pj["bytes_tx"] = p.BytesTx;
      pj["bytes_rx"] = p.BytesRx;
      peers.push_back(pj);
    }
    j["peers"] = peers;
  }
  return HttpAnswer{200, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

HttpAnswer Dial(const std::string& target, const ControlDeps& d) {
  std::string addr = QueryParam(target, "addr");
  std::string bytesText = QueryParam(target, "bytes");
  int64_t size = 1048576;
  if (!bytesText.empty()) {
    if (auto v = ScanInt(bytesText)) size = *v;
  }
  if (addr.empty()) return DialErr("missing ?addr=ip:port");
  if (size < 0 || size > kMaxDialBytes) {
    return DialErr(sl::Sprintf("bytes must be within 0..%d", kMaxDialBytes));
  }
  std::vector<uint8_t> payload(static_cast<size_t>(size));
  if (size > 0) sl::RandomBytes(payload.data(), payload.size());
  auto [ctx, cancel] = sl::WithTimeout(sl::Background(), std::chrono::seconds(60));
  auto start = sl::SteadyClock::now();
  auto conn = d.overlay->DialContext(ctx, "tcp", addr);
  if (!conn) {
    cancel();
    return DialErr("dial: " + conn.error().Message());
  }
  (*conn)->SetDeadline(std::chrono::seconds(60));
  sl::Error werr;
  std::thread writer([&] { werr = (*conn)->Write(payload); });
  std::vector<uint8_t> echo(payload.size());
  size_t got = 0;
  sl::Error rerr;
  while (got < echo.size()) {
    auto n = (*conn)->Read(std::span<uint8_t>(echo.data() + got, echo.size() - got));
    if (!n) {
      rerr = n.error();
      break;
    }
    if (*n == 0) {
      rerr = sl::NewError("EOF");
      break;
    }
    got += *n;
  }
  if (rerr) (*conn)->Close();  // unblocks a writer stuck on a dead peer
  writer.join();
  (*conn)->Close();
  cancel();
  if (werr) return DialErr("write: " + werr.Message());
  if (rerr) return DialErr("read echo: " + rerr.Message());
  double secs = std::chrono::duration<double>(sl::SteadyClock::now() - start).count();
  bool match = payload == echo;
  Value j = Value::object();
  j["ok"] = match;
  j["bytes_sent"] = size;
  j["bytes_echoed"] = size;
  j["round_trip_ms"] = static_cast<int64_t>(secs * 1000);
  j["throughput_mb_per_sec"] = secs > 0 ? static_cast<double>(size) / 1048576.0 / secs : 0.0;
  j["payload_match"] = match;
  return HttpAnswer{200, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

HttpAnswer JsonError(int status, const std::string& msg) {
  Value j = Value::object();
  j["error"] = msg;
  return HttpAnswer{status, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

HttpAnswer Networks(const ControlDeps& d) {
  auto nets = d.client->Networks();
  if (!nets) return JsonError(503, nets.error().Message());
  Value list = Value::array();
  for (const auto& n : *nets) {
    Value j = Value::object();
    j["id"] = n.NetID;
    j["network"] = n.Network;
    j["selected"] = n.Selected;
    j["peers"] = n.Peers;
    j["active_peer"] = n.ActivePeer;
    list.push_back(j);
  }
  Value out = Value::object();
  out["networks"] = list;
  return HttpAnswer{200, "application/json", sl::json::Write(out, sl::json::Layout::Compact)};
}

// ?ids=a,b (or "all"); &append=true keeps the current selection.
HttpAnswer ChangeSelection(const std::string& target, const ControlDeps& d, bool select) {
  std::vector<std::string> ids;
  std::string text = QueryParam(target, "ids");
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string id = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!id.empty()) ids.push_back(id);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (ids.empty()) return JsonError(400, "missing ?ids=netid[,netid...] (or ids=all)");
  std::string append = QueryParam(target, "append");
  sl::Error err = select ? d.client->SelectNetworks(ids, append == "true" || append == "1")
                         : d.client->DeselectNetworks(ids);
  if (err) return JsonError(400, err.Message());
  return Networks(d);
}

}  // namespace

HttpAnswer HandleControlRequest(const std::string& target, const ControlDeps& deps) {
  return HandleControlRequest("GET", target, deps);
}

HttpAnswer HandleControlRequest(const std::string& method, const std::string& target, const ControlDeps& deps) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/status") return Status(deps);
  if (path == "/dial") return Dial(target, deps);
  if (path == "/routes") return Networks(deps);
  if (path == "/routes/select" || path == "/routes/deselect") {
    // Changes go by POST only, so that a stray GET (a browser prefetch) never
    // changes the routing of this machine.
    if (method != "POST") return JsonError(405, "use POST");
    return ChangeSelection(target, deps, path == "/routes/select");
  }
  return HttpAnswer{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

sl::Error ServeControlAPI(int listenFd, const ControlDeps& deps) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::ip::tcp::v4(), listenFd, ec);
  if (ec) return sl::Errorf("serve control API: %s", ec.message());
  for (;;) {
    boost::asio::ip::tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) return sl::Errorf("accept: %s", ec.message());
    // Each connection on its own thread: /dial blocks for its whole exchange.
    std::thread([s = std::move(sock), &deps]() mutable {
      boost::beast::flat_buffer buf;
      boost::system::error_code e;
      for (;;) {
        http::request<http::string_body> req;
        http::read(s, buf, req, e);
        if (e) break;
        HttpAnswer a = HandleControlRequest(std::string(req.method_string()), std::string(req.target()), deps);
        http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
        res.set(http::field::content_type, a.contentType);
        res.keep_alive(req.keep_alive());
        res.body() = a.body;
        res.prepare_payload();
        http::write(s, res, e);
        if (e || !req.keep_alive()) break;
      }
      s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, e);
    }).detach();
  }
}

void serveEcho(Listener& l) {
  for (;;) {
    auto c = l.Accept();
    if (!c) {
      sl::stdlog::Printf("quorlin-agent: echo listener closed: %v", c.error());
      return;
    }
    std::thread([conn = std::shared_ptr<Conn>(std::move(*c))] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = conn->Read(buf);
        if (!n || *n == 0) break;
        if (conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      conn->Close();
    }).detach();
  }
}

}  // namespace agent
