/*
 * Implements the loopback HTTP control API and the echo service on the overlay.
 * HandleControlRequest routes a request target to the status, dial and route-selection handlers,
 * and each handler builds a compact JSON HttpAnswer. ControlServer polls its listening descriptor
 * and an eventfd, accepts connections, and registers each one in a mutex-guarded map. A detached
 * thread then parses that connection's requests with Beast and writes the serialized answers back.
 * EchoServer follows the same pattern over an overlay Listener, adds per-source limits, and copies
 * bytes back. Both servers keep their state behind a shared_ptr held by every thread, and their
 * Close marks it closed, ends open connections and waits up to 10 seconds for the map to empty.
 */
#include "agent/control.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "client/embed/client.hpp"
#include "client/internal/components.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/ratelimit.hpp"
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
  // pos may equal query.size(), so a trailing '&' yields one empty pair, which the non-empty keys
  // used here never match.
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

// The /dial failure answer, status 502. It carries the error text plus every field of the success
// answer, zeroed, so both outcomes have one JSON shape.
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
  // Gives nullopt when no digit follows the blanks and sign. Example: "  -42abc" gives -42, and
  // "abc" gives nullopt.
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    // The guard runs before each digit and refuses any v that could pass INT64_MAX after v*10+9,
    // so values just below the limit are refused as well.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// Builds the /status JSON from the client's full status, the OS interface check for the local
// overlay IP, the management URL, the mode and the privilege report. The management URL is empty
// when the config cannot be read or has none. os_routable is true only in Tun mode when the
// interface really carries the overlay IP. An empty peer list is written as null, not [].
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

// The /dial payload: a ChaCha20 key stream under a fresh random key, which
// both the writer and the checker produce at any offset, so neither the
// payload nor its echo is ever held whole.
class Payload {
 public:
  // Each Payload draws its own random key, and the nonce is fixed at zero.
  Payload() {
    sl::RandomBytes(key_, sizeof key_);
    std::memset(nonce_, 0, sizeof nonce_);
  }
  // sodium_memzero is used so the wipe of the key is not optimized away.
  ~Payload() { sodium_memzero(key_, sizeof key_); }

  // Writes the key-stream bytes for [offset, offset+out.size()) into out. The cipher counts in
  // 64-byte blocks, so an offset inside a block first generates that whole block on the stack and
  // copies its tail. The rest then starts on a block boundary. Example: offset 100 and 200 bytes
  // gives skip 36, so 28 bytes come from block 1 and 172 bytes from block 2 onward (offset 128).
  void Fill(uint64_t offset, std::span<uint8_t> out) const {
    constexpr uint64_t kBlock = 64;
    size_t done = 0;
    if (uint64_t skip = offset % kBlock; skip != 0 && !out.empty()) {
      uint8_t block[kBlock] = {};
      Stream(block, kBlock, offset / kBlock);
      done = std::min<size_t>(out.size(), kBlock - skip);
      std::memcpy(out.data(), block + skip, done);
    }
    if (done < out.size()) {
      // The stream call XORs into the buffer, so it must be zeroed first to leave the plain key
      // stream.
      std::memset(out.data() + done, 0, out.size() - done);
      Stream(out.data() + done, out.size() - done, (offset + done) / kBlock);
    }
  }

 private:
  void Stream(uint8_t* buf, size_t len, uint64_t block) const {
    // The block counter is cast to 32 bits. With kMaxDialBytes at 256 MiB the highest block is
    // 4194304, well inside that range.
    crypto_stream_chacha20_ietf_xor_ic(buf, buf, len, nonce_, static_cast<uint32_t>(block), key_);
  }
  uint8_t key_[crypto_stream_chacha20_ietf_KEYBYTES];
  uint8_t nonce_[crypto_stream_chacha20_ietf_NONCEBYTES];
};

// Size of the writer's buffer and of each reader buffer, so at most 64 KiB of payload is held on
// either side however large the request.
constexpr size_t kDialChunk = 64 * 1024;

// Handles /dial?addr=ip:port&bytes=N. It connects through the overlay and streams N payload bytes
// on a writer thread. Meanwhile this thread reads the echo and compares it with the payload
// regenerated at the same offset, then reports timing and throughput. N defaults to 1 MiB, and a
// bytes value that does not parse keeps that default. A negative or over-limit value is refused.
HttpAnswer Dial(const std::string& target, const ControlDeps& d, const sl::Context& reqCtx) {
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
  // One 60-second deadline covers the dial and the whole exchange. It derives from reqCtx, so the
  // caller's ending cancels it too.
  auto [ctx, cancel] = sl::WithTimeout(reqCtx, std::chrono::seconds(60));
  auto start = sl::SteadyClock::now();
  auto dialed = d.overlay->DialContext(ctx, "tcp", addr);
  if (!dialed) {
    cancel();
    return DialErr("dial: " + dialed.error().Message());
  }
  std::shared_ptr<Conn> conn = std::move(*dialed);
  conn->SetDeadline(std::chrono::seconds(60));
  // The caller leaving (or the timeout) ends the exchange at once.
  sl::AfterFunc stop = ctx.OnDone([conn] { conn->Close(); });
  const Payload payload;
  const uint64_t total = static_cast<uint64_t>(size);
  sl::Error werr;
  // Writing runs on its own thread so that sending and reading the echo proceed together. If the
  // payload were written first on this thread, a peer echoing back could fill both socket buffers
  // and block both ends. werr holds the first write error and is read only after the join.
  auto write = [&] {
    // For total 0 the buffer is empty and the loop never runs.
    std::vector<uint8_t> chunk(std::min<uint64_t>(total, kDialChunk));
    for (uint64_t off = 0; off < total;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(total - off, chunk.size()));
      payload.Fill(off, std::span<uint8_t>(chunk.data(), n));
      if (auto err = conn->Write(std::span<const uint8_t>(chunk.data(), n))) {
        werr = err;
        return;
      }
      off += n;
    }
  };
  std::thread writer;
  // If the writer cannot start, the close-on-done hook is removed before the connection is closed
  // and the context is cancelled, and nothing else has touched the connection yet.
  try {
    writer = std::thread(write);
  } catch (const std::system_error& e) {
    stop.Stop();
    conn->Close();
    cancel();
    return DialErr(sl::Sprintf("start writer: %s", e.what()));
  }
  // want receives the regenerated payload for each read, one chunk at a time.
  std::vector<uint8_t> echo(std::min<uint64_t>(total, kDialChunk)), want(echo.size());
  uint64_t got = 0;
  bool match = true;
  sl::Error rerr;
  // Each read asks for at most the bytes still owed, so nothing beyond the payload is consumed. A
  // read error or a zero-byte read stops the loop with rerr set.
  while (got < total) {
    size_t room = static_cast<size_t>(std::min<uint64_t>(total - got, echo.size()));
    auto n = conn->Read(std::span<uint8_t>(echo.data(), room));
    if (!n) {
      rerr = n.error();
      break;
    }
    // A zero-byte read means the peer closed before echoing everything, and it is reported as EOF.
    if (*n == 0) {
      rerr = sl::NewError("EOF");
      break;
    }
    // After the first mismatch the comparison is skipped, but reading goes on so that the byte
    // count and the error state are still settled.
    if (match) {
      payload.Fill(got, std::span<uint8_t>(want.data(), *n));
      match = std::memcmp(echo.data(), want.data(), *n) == 0;
    }
    got += *n;
  }
  if (rerr) conn->Close();  // unblocks a writer stuck on a dead peer
  writer.join();
  stop.Stop();
  conn->Close();
  // The caller's departure is checked before werr and rerr. A hang-up closes the connection, so it
  // would otherwise surface as a write or read error.
  bool callerGone = reqCtx.Done();
  cancel();
  if (callerGone) return DialErr("dial cancelled: the caller went away");
  if (werr) return DialErr("write: " + werr.Message());
  if (rerr) return DialErr("read echo: " + rerr.Message());
  // Elapsed time includes the dial. Example: 1 MiB in 0.5 s gives round_trip_ms 500 and
  // throughput_mb_per_sec 2.0, counted in MiB.
  double secs = std::chrono::duration<double>(sl::SteadyClock::now() - start).count();
  Value j = Value::object();
  // ok is false on a content mismatch even when every byte came back. bytes_echoed equals size
  // because the loop ends without rerr only once got reaches total.
  j["ok"] = match;
  j["bytes_sent"] = size;
  j["bytes_echoed"] = size;
  j["round_trip_ms"] = static_cast<int64_t>(secs * 1000);
  j["throughput_mb_per_sec"] = secs > 0 ? static_cast<double>(size) / 1048576.0 / secs : 0.0;
  j["payload_match"] = match;
  return HttpAnswer{200, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

// Error answer with only an error field, used by the routes handlers.
HttpAnswer JsonError(int status, const std::string& msg) {
  Value j = Value::object();
  j["error"] = msg;
  return HttpAnswer{status, "application/json", sl::json::Write(j, sl::json::Layout::Compact)};
}

// Lists the client's networks as {"networks":[...]}. A failure to fetch them answers 503 with the
// error text.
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
  // ids splits on commas and drops empty items, so "a,,b," gives a and b. "all" is passed to the
  // client like any other id.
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
  // append is read only for selection, and deselection ignores it. Only "true" or "1" count as
  // set.
  std::string append = QueryParam(target, "append");
  sl::Error err = select ? d.client->SelectNetworks(ids, append == "true" || append == "1")
                         : d.client->DeselectNetworks(ids);
  if (err) return JsonError(400, err.Message());
  // After a successful change the answer is the refreshed network list.
  return Networks(d);
}

}  // namespace

// This short form treats the request as a GET with a background context. Route changes therefore
// answer 405, and a /dial ends only by its own 60-second timeout.
HttpAnswer HandleControlRequest(const std::string& target, const ControlDeps& deps) {
  return HandleControlRequest("GET", target, deps);
}

// Dispatches on the path with the query stripped. /status and /dial are matched before the client
// check, the /routes paths answer 503 when no client is set, and unknown paths get a plain-text
// 404.
HttpAnswer HandleControlRequest(const std::string& method, const std::string& target, const ControlDeps& deps,
                                const sl::Context& reqCtx) {
  std::string path = target.substr(0, target.find('?'));
  if (path == "/status") return Status(deps);
  if (path == "/dial") return Dial(target, deps, reqCtx);
  const bool routes = path == "/routes" || path == "/routes/select" || path == "/routes/deselect";
  if (routes && !deps.client) return JsonError(503, "the mesh client is not running");
  if (path == "/routes") return Networks(deps);
  if (path == "/routes/select" || path == "/routes/deselect") {
    // Changes go by POST only, so that a stray GET (a browser prefetch) never
    // changes the routing of this machine.
    if (method != "POST") return JsonError(405, "use POST");
    return ChangeSelection(target, deps, path == "/routes/select");
  }
  return HttpAnswer{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

namespace {

// One log budget shared by the accept-failure messages of both servers. Allow fills in how many
// messages it held back, and the log line reports that count.
sl::LogBudget gAcceptLog(2);

// Waits for ev on fd until the deadline or until wake is readable; false on
// timeout or wake.
bool PollUntil(int fd, short ev, sl::SteadyTime deadline, int wake = -1) {
  for (;;) {
    // The remaining time is recomputed on every pass so that EINTR retries do not stretch the
    // deadline. poll's int timeout is capped at INT32_MAX ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sl::SteadyClock::now()).count();
    if (left <= 0) return false;
    // When wake is -1, only the first entry is handed to poll.
    pollfd p[2] = {{fd, ev, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // A readable wake wins even when fd is also ready.
    if (wake >= 0 && p[1].revents) return false;
    return true;
  }
}

// Writes all of data on a nonblocking socket and waits for POLLOUT whenever the buffer is full,
// until the deadline. It returns false on error, on timeout or on a zero-length send. MSG_NOSIGNAL
// keeps a closed peer from raising SIGPIPE.
bool SendAll(int fd, std::string_view data, sl::SteadyTime deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && PollUntil(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// Renders a full HTTP/1.x response with Beast. prepare_payload sets Content-Length from the body,
// and version 11 means HTTP/1.1.
std::string Serialize(const HttpAnswer& a, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(a.status), version};
  res.set(http::field::content_type, a.contentType);
  res.keep_alive(keepAlive);
  res.body() = a.body;
  res.prepare_payload();
  std::ostringstream os;
  os << res;
  return os.str();
}

// Back-off between accept attempts while the process is out of descriptors
// or memory: doubling, capped, reset by the next success.
struct AcceptBackoff {
  sl::Duration min, max, cur{0};
  sl::Duration Next() {
    // Example with 5 ms to 1 s: 5, 10, 20, and so on up to 640 ms, then 1 s for every later
    // failure until Reset.
    cur = cur.count() == 0 ? min : std::min(cur * 2, max);
    return cur;
  }
  void Reset() { cur = sl::Duration(0); }
};

}  // namespace

// ---- control API server

struct ControlServer::State {
  // The listening descriptor, owned here and closed by the destructor.
  int fd = -1;
  // An eventfd that Close writes to, interrupting the poll in Serve and any back-off wait in it.
  int wake = -1;
  ControlDeps deps;
  ServeLimits lim;
  // Parent context of every /dial. Close cancels it so that dials in progress end.
  std::pair<sl::Context, sl::CancelFunc> ctx = sl::WithCancel(sl::Background());
  // Count of /dial exchanges in progress, kept outside mu and checked against lim.maxDials.
  std::atomic<size_t> dials{0};

  // mu guards closed, nextID and conns. cv is notified whenever an entry leaves conns, and Close
  // waits on it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  std::map<uint64_t, int> conns;  // id → socket

  void Serve(uint64_t id, int c);
  HttpAnswer Answer(const http::request<http::string_body>& req, int c);
  // The socket is closed before its entry is erased, so once Close sees conns empty, no served
  // descriptor is still open.
  void Finish(uint64_t id, int c) {
    ::close(c);
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
};

// Takes ownership of listenFd. If eventfd fails, wake stays -1, and poll ignores negative
// descriptors.
ControlServer::ControlServer(int listenFd, ControlDeps deps, ServeLimits limits) : st_(std::make_shared<State>()) {
  st_->fd = listenFd;
  st_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st_->deps = std::move(deps);
  st_->lim = limits;
}

// Close runs first, so connection threads have finished, or the 10-second wait has run out, before
// the listening socket is closed.
ControlServer::~ControlServer() {
  Close();
  ::close(st_->fd);
  if (st_->wake >= 0) ::close(st_->wake);
}

size_t ControlServer::Connections() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

// The accept loop. It waits on the listener and the wake eventfd and checks closed after every
// wake-up. It accepts nonblocking sockets, turns away any beyond maxConnections, and hands each
// one to a detached thread that holds a shared_ptr to State.
sl::Error ControlServer::Serve() {
  State& s = *st_;
  AcceptBackoff backoff{s.lim.acceptBackoffMin, s.lim.acceptBackoffMax};
  for (;;) {
    pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return sl::Errorf("accept: %w", sl::ErrnoError(errno));
    {
      std::lock_guard lk(s.mu);
      if (s.closed) return sl::Error();
    }
    if (!(p[0].revents & POLLIN)) continue;
    int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int e = errno;
      sl::Error err = sl::Errorf("accept: %w", sl::ErrnoError(e));
      // These errno values are retried at once, without back-off.
      if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO || e == EPERM) continue;
      // Any other error ends Serve unless IsTransientAcceptError accepts it. In that case the
      // failure is logged within the budget and the loop waits on the wake eventfd, so Close still
      // cuts the back-off short.
      if (!IsTransientAcceptError(err)) return err;
      uint64_t dropped = 0;
      if (gAcceptLog.Allow(dropped)) {
        sl::stdlog::Printf("quorlin-agent: control API: %v; backing off (%d similar failures suppressed)", err, dropped);
      }
      PollUntil(s.wake, POLLIN, sl::SteadyClock::now() + backoff.Next());
      continue;
    }
    backoff.Reset();
    uint64_t id;
    {
      std::lock_guard lk(s.mu);
      if (s.closed) {
        ::close(c);
        return sl::Error();
      }
      // Over the limit, a short 503 is attempted with only a 100 ms deadline, because this runs
      // while mu is held.
      if (s.conns.size() >= s.lim.maxConnections) {
        SendAll(c, Serialize(HttpAnswer{503, "text/plain; charset=utf-8", "too many connections\n"}, 11, false),
                sl::SteadyClock::now() + std::chrono::milliseconds(100));
        ::close(c);
        continue;
      }
      // ids start at 1 and only increase, so an id is never reused.
      id = ++s.nextID;
      s.conns.emplace(id, c);
    }
    try {
      // The thread holds its own shared_ptr to State, which keeps State alive for as long as any
      // connection thread runs.
      std::thread([st = st_, id, c] { st->Serve(id, c); }).detach();
    } catch (const std::system_error& e) {
      uint64_t dropped = 0;
      if (gAcceptLog.Allow(dropped)) sl::stdlog::Printf("quorlin-agent: control API: start connection: %s", e.what());
      // When no thread could be started, Finish closes the socket and drops its entry.
      s.Finish(id, c);
    }
  }
}

// Serves HTTP/1.x requests on one connection in a loop. Bytes from recv pile up in `in`, and a
// fresh parser for each request consumes them. Leftover bytes, such as a pipelined next request,
// stay in `in` for the next pass. Headers are capped at 16 KiB and bodies at 64 KiB.
void ControlServer::State::Serve(uint64_t id, int c) {
  std::string in;
  char buf[4096];
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    // Eager parsing lets one put go on from the header into the body.
    parser.eager(true);
    // The idle deadline is set once per request, so each whole request must arrive within
    // lim.idle.
    const sl::SteadyTime deadline = sl::SteadyClock::now() + lim.idle;
    boost::beast::error_code ec;
    bool ok = true;
    while (!parser.is_done()) {
      if (!in.empty()) {
        size_t used = parser.put(boost::asio::buffer(in), ec);
        in.erase(0, used);
        // need_more only means the buffer holds a partial message, so it is cleared and more is
        // read.
        if (ec == http::error::need_more) ec = {};
        if (ec) {
          ok = false;
          break;
        }
        if (parser.is_done()) break;
        // If the parser took some bytes and more remain, they are fed again before reading. If it
        // took none, it needs more input first.
        if (used > 0 && !in.empty()) continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && PollUntil(c, POLLIN, deadline)) continue;
      ok = false;  // end of stream, error or idle too long
      break;
    }
    if (!ok) {
      // Only a parse error gets the 400 answer. End of stream and the idle timeout close silently.
      if (ec) SendAll(c, Serialize(HttpAnswer{400, "text/plain; charset=utf-8", "bad request\n"}, 11, false),
                      sl::SteadyClock::now() + std::chrono::seconds(1));
      break;
    }
    const auto& req = parser.get();
    HttpAnswer a = Answer(req, c);
    bool keep = req.keep_alive();
    // The answer's keep-alive follows the request's. A failed send or a request without keep-alive
    // ends the connection.
    if (!SendAll(c, Serialize(a, req.version(), keep), sl::SteadyClock::now() + lim.idle) || !keep) break;
  }
  ::shutdown(c, SHUT_RDWR);
  Finish(id, c);
}

// Non-dial requests go straight to HandleControlRequest. A /dial first takes a slot in dials,
// refused with 429 beyond lim.maxDials. It then runs under a context derived from the server's,
// and a watcher thread cancels that context when it sees the client hang up.
HttpAnswer ControlServer::State::Answer(const http::request<http::string_body>& req, int c) {
  std::string target(req.target());
  std::string method(req.method_string());
  if (target.substr(0, target.find('?')) != "/dial") return HandleControlRequest(method, target, deps);
  // Each fetch_add returns a distinct previous count, so at most lim.maxDials callers pass even
  // when many race. Example with maxDials 4: a fifth caller sees 4, undoes its increment and is
  // refused.
  if (dials.fetch_add(1) >= lim.maxDials) {
    dials.fetch_sub(1);
    HttpAnswer a = DialErr(sl::Sprintf("too many dials in progress (at most %d at once)", lim.maxDials));
    a.status = 429;
    return a;
  }
  // The exchange belongs to the caller: its hang-up (or the server's Close)
  // cancels it.
  auto [rctx, rcancel] = sl::WithCancel(ctx.first);
  // done lives on this stack. The watcher is joined below, before Answer returns, so its reference
  // stays valid.
  std::atomic<bool> done{false};
  std::thread watch;
  try {
    watch = std::thread([c, &done, cancel = rcancel] {
      while (!done.load()) {
        // The watcher polls every 100 ms so that it notices done promptly after the dial returns.
        pollfd p{c, POLLRDHUP, 0};
        int rc = ::poll(&p, 1, 100);
        // Any hang-up, even a half close after the request was sent, cancels the dial.
        if (rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          cancel();
          return;
        }
      }
    });
  } catch (const std::system_error&) {
    // Without a watcher the exchange still ends with its own timeout.
  }
  HttpAnswer a = HandleControlRequest(method, target, deps, rctx);
  done.store(true);
  if (watch.joinable()) watch.join();
  // rcancel releases the child context once the watcher is gone, and the dial slot is then given
  // back.
  rcancel();
  dials.fetch_sub(1);
  return a;
}

// Sets closed and shuts down every open connection so that blocked recv and send calls return. It
// then cancels the dial context, wakes Serve through the eventfd, and waits up to 10 s for every
// connection thread to call Finish. Later calls return at once.
void ControlServer::Close() {
  State& s = *st_;
  {
    std::unique_lock lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    // shutdown rather than close, because the serving thread still owns the descriptor and closes
    // it in Finish.
    for (auto& [id, c] : s.conns) ::shutdown(c, SHUT_RDWR);
  }
  s.ctx.second();
  uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  std::unique_lock lk(s.mu);
  if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.conns.empty(); })) {
    sl::stdlog::Printf("quorlin-agent: control API: %d connections did not end within 10s", s.conns.size());
  }
}

// ---- echo service

struct EchoServer::State {
  std::shared_ptr<Listener> l;
  ServeLimits lim;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  // Live connections by id. Close closes them all to unblock their reads.
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  // Open connection count per remote IP. An entry is erased when its count reaches zero, so the
  // map holds only addresses with live connections.
  std::map<std::string, size_t> perSource;

  void Serve(uint64_t id, const std::shared_ptr<Conn>& conn, const std::string& src);
};

EchoServer::EchoServer(std::shared_ptr<Listener> l, ServeLimits limits) : st_(std::make_shared<State>()) {
  st_->l = std::move(l);
  st_->lim = limits;
}

// Destroying the server closes it and waits for its connections.
EchoServer::~EchoServer() { Close(); }

size_t EchoServer::Connections() const {
  std::lock_guard lk(st_->mu);
  return st_->conns.size();
}

// The accept loop over the overlay Listener. closed is checked each time Accept returns, so
// Close's closing of the listener ends the loop. Transient failures sleep with back-off, and any
// other failure ends Serve with a log line.
void EchoServer::Serve() {
  State& s = *st_;
  // A function-local static, so every EchoServer shares this refusal budget.
  static sl::LogBudget refusedLog(2);
  AcceptBackoff backoff{s.lim.acceptBackoffMin, s.lim.acceptBackoffMax};
  for (;;) {
    auto accepted = s.l->Accept();
    {
      std::lock_guard lk(s.mu);
      if (s.closed) return;
    }
    if (!accepted) {
      if (IsTransientAcceptError(accepted.error())) {
        uint64_t dropped = 0;
        if (gAcceptLog.Allow(dropped)) {
          sl::stdlog::Printf("quorlin-agent: echo service: %v; backing off (%d similar failures suppressed)",
                             accepted.error(), dropped);
        }
        // This sleep is not woken by Close; the closed flag is seen once Accept next returns.
        std::this_thread::sleep_for(backoff.Next());
        continue;
      }
      sl::stdlog::Printf("quorlin-agent: echo listener closed: %v", accepted.error());
      return;
    }
    backoff.Reset();
    std::shared_ptr<Conn> conn = std::move(*accepted);
    std::string src = conn->RemoteIP();
    uint64_t id;
    {
      std::lock_guard lk(s.mu);
      // operator[] may create a zero entry for a new source, and that entry is erased again below
      // if the connection is refused.
      size_t& fromSrc = s.perSource[src];
      // Example with maxEchoPerSource 64: a 65th open connection from one IP is closed at once,
      // while connections from other addresses are still accepted up to maxEcho.
      if (s.closed || s.conns.size() >= s.lim.maxEcho || fromSrc >= s.lim.maxEchoPerSource) {
        if (fromSrc == 0) s.perSource.erase(src);
        conn->Close();
        uint64_t dropped = 0;
        // Refusals that happen after Close are not logged.
        if (!s.closed && refusedLog.Allow(dropped)) {
          sl::stdlog::Printf("quorlin-agent: echo service: refusing a connection from %s: too many open (%d similar "
                             "refusals suppressed)",
                             src, dropped);
        }
        continue;
      }
      ++fromSrc;
      id = ++s.nextID;
      s.conns.emplace(id, conn);
    }
    try {
      std::thread([st = st_, id, conn, src] { st->Serve(id, conn, src); }).detach();
    } catch (const std::system_error& e) {
      conn->Close();
      std::lock_guard lk(s.mu);
      s.conns.erase(id);
      // Undoes both counts taken above when the serving thread could not start.
      if (--s.perSource[src] == 0) s.perSource.erase(src);
      s.cv.notify_all();
    }
  }
}

// Copies each read straight back and resets the idle deadline before every read. A read error, EOF
// or a failed write ends the loop. The entry and its per-source count are then dropped and waiters
// are notified.
void EchoServer::State::Serve(uint64_t id, const std::shared_ptr<Conn>& conn, const std::string& src) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    conn->SetDeadline(lim.echoIdle);
    auto n = conn->Read(buf);
    if (!n || *n == 0) break;
    if (conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  conn->Close();
  std::lock_guard lk(mu);
  conns.erase(id);
  if (auto it = perSource.find(src); it != perSource.end() && --it->second == 0) perSource.erase(it);
  cv.notify_all();
}

// Closes every connection to unblock its Read, and closes the listener while mu is not held. It
// then waits up to 10 s for the serving threads to empty conns.
void EchoServer::Close() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (s.closed) return;
  s.closed = true;
  for (auto& [id, c] : s.conns) c->Close();
  lk.unlock();
  s.l->Close();
  lk.lock();
  if (!s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.conns.empty(); })) {
    sl::stdlog::Printf("quorlin-agent: echo service: %d connections did not end within 10s", s.conns.size());
  }
}

}  // namespace agent
