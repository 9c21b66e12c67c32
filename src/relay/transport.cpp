/*
 * Chooses and dials relay transports. The transport mode is read from an environment variable and,
 * together with the interface MTU, gives an ordered dialer list through BaseDialers.
 * NonDatagramDialers drops the datagram-sized dialers from such a list, and TransportFallback
 * records per server URL how long to avoid them. RaceDial tries the list one dialer after another
 * or all at once on Go threads, and JoinErrors merges the failures into one error.
 */
#include "relay/transport.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "core/env.hpp"

namespace sl::relay {

const Error ErrMessageTooLarge = NewError("message too large");
const Error ErrReadTimeout = NewError("read operation timed out");
const Error ErrDatagramTooLarge = NewError("datagram frame too large");
const Error ErrClosedByServer = NewError("closed by server");

// Largest MTU for which the datagram-sized dialer stays in the auto and prefer lists.
static constexpr int kDefaultMTU = 1280;

std::string ToString(TransportMode m) {
  switch (m) {
    case TransportMode::QUIC: return "quic";
    case TransportMode::WS: return "ws";
    case TransportMode::PreferQUIC: return "prefer-quic";
    case TransportMode::PreferWS: return "prefer-ws";
    default: return "auto";
  }
}

TransportMode TransportModeFromEnv() {
  std::string v = env::Lookup(kTransportEnv).value_or("");
  // Whitespace is trimmed and letters lowercased, so " Prefer-WS\n" selects PreferWS; an unset
  // variable behaves like "auto".
  auto b = v.find_first_not_of(" \t\r\n");
  auto e = v.find_last_not_of(" \t\r\n");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v.empty() || v == "auto") return TransportMode::Auto;
  if (v == "quic") return TransportMode::QUIC;
  if (v == "ws") return TransportMode::WS;
  if (v == "prefer-quic") return TransportMode::PreferQUIC;
  if (v == "prefer-ws") return TransportMode::PreferWS;
  // This is reached only when the variable is set to a non-empty unknown value, so dereferencing
  // the second lookup holds.
  log::Warnf("invalid %s value %q, using %q", kTransportEnv, *env::Lookup(kTransportEnv), "auto");
  return TransportMode::Auto;
}

// Only the two prefer modes are sequential; Auto returns false.
bool Sequential(TransportMode m) { return m == TransportMode::PreferQUIC || m == TransportMode::PreferWS; }

std::vector<Dialer> BaseDialers(TransportMode mode, int mtu, const log::Entry& lg) {
  switch (mode) {
    case TransportMode::WS:
      lg.Infof("%s=ws, using WebSocket transport", kTransportEnv);
      return {WebSocketDialer()};
    case TransportMode::QUIC:
      lg.Infof("%s=quic, using QUIC transport", kTransportEnv);
      return {QUICDialer()};
    default:
      break;
  }
  // Explicit ws and quic modes ignore the MTU; in the others an MTU of 1500 leaves only WebSocket,
  // while 1280 keeps both.
  if (mtu > kDefaultMTU) {
    lg.Infof("MTU %d exceeds default (%d), avoiding datagram-sized transports", mtu, kDefaultMTU);
    return {WebSocketDialer()};
  }
  if (mode == TransportMode::PreferWS) return {WebSocketDialer(), QUICDialer()};
  return {QUICDialer(), WebSocketDialer()};
}

std::vector<Dialer> NonDatagramDialers(const std::vector<Dialer>& d) {
  std::vector<Dialer> out;
  for (const auto& x : d)
    if (!x.datagramSized) out.push_back(x);
  return out;
}

TransportFallback::TransportFallback(Clock clock) : clock_(std::move(clock)) {}

SteadyTime TransportFallback::now() const { return clock_ ? clock_() : SteadyClock::now(); }

bool TransportFallback::avoidDatagramSized(const std::string& url) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = entries_.find(url);
  return it != entries_.end() && it->second.until > now();
}

Duration TransportFallback::recordFailure(const std::string& url) {
  constexpr Duration base = std::chrono::minutes(10);
  constexpr Duration max = std::chrono::hours(1);
  std::lock_guard<std::mutex> lk(mu_);
  SteadyTime t = now();
  auto it = entries_.find(url);
  // A failure during an active window neither extends nor doubles it and only reports the time
  // left.
  if (it != entries_.end() && it->second.until > t) return it->second.until - t;
  if (it == entries_.end()) {
    it = entries_.emplace(url, fallbackEntry{t, base}).first;
  } else {
    // Each failure after a window has ended doubles the window up to one hour: 10, 20, 40, 60, 60
    // minutes.
    it->second.duration = std::min(it->second.duration * 2, max);
  }
  it->second.until = t + it->second.duration;
  return it->second.duration;
}

Error JoinErrors(const std::vector<Error>& errs) {
  std::vector<Error> list;
  std::string text;
  for (const auto& e : errs) {
    // Null errors are skipped, so the race's per-dialer list, with empty slots for successful
    // dialers, joins cleanly.
    if (!e) continue;
    if (!list.empty()) text += "\n";
    text += e.Message();
    list.push_back(e);
  }
  if (list.empty()) return NewError("no relay transport available");
  return WrapError(std::move(text), std::move(list));
}

// How long a won race waits for its cancelled attempts to end.
constexpr Duration kAttemptWindDown = std::chrono::seconds(2);

void Go(std::function<void()> f) {
  // The detached thread owns its copy of f, so what f captures lives until f returns, regardless
  // of the caller.
  std::thread([f = std::move(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      log::Errorf("relay task failed: %s", e.what());
    }
  }).detach();
}

RaceDial::RaceDial(log::Entry lg, std::string serverURL, std::vector<Dialer> dialers, std::string serverName,
                   bool sequential)
    : log_(std::move(lg)),
      serverURL_(std::move(serverURL)),
      serverName_(std::move(serverName)),
      dialerFns_(std::move(dialers)),
      sequential_(sequential) {}

Result<std::shared_ptr<TransportConn>> RaceDial::Dial(const Context& ctx) {
  if (sequential_) {
    std::vector<Error> errs;
    for (const auto& d : dialerFns_) {
      // Parent cancellation is checked before each attempt and after each failure, so a cancelled
      // caller gets the context error instead of a transport error.
      if (auto err = ctx.Err()) return err;
      log_.Infof("dialing Relay server via %s", d.Protocol);
      // Each dialer has its own connectionTimeout, so two dialers can take up to twice that in
      // total.
      auto [dctx, cancel] = WithTimeout(ctx, connectionTimeout);
      auto c = d.Dial(dctx, serverURL_, serverName_);
      cancel();
      if (c) {
        log_.Infof("successfully dialed via: %s", d.Protocol);
        return c;
      }
      if (auto err = ctx.Err()) return err;
      log_.Errorf("failed to dial via %s: %s", d.Protocol, c.error());
      errs.push_back(Errorf("%s: %w", d.Protocol, c.error()));
    }
    return JoinErrors(errs);
  }

  // All at once; the first success wins and cancels the rest.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t done = 0;
    std::shared_ptr<TransportConn> winner;
    std::string winnerProto;
    std::vector<Error> errs;
  };
  auto sh = std::make_shared<Shared>();
  sh->errs.resize(dialerFns_.size());
  auto [rctx, rcancel] = WithCancel(ctx);
  for (size_t i = 0; i < dialerFns_.size(); ++i) {
    Go([sh, i, d = dialerFns_[i], rctx = rctx, rcancel = rcancel, lg = log_, url = serverURL_, sn = serverName_,
        timeout = connectionTimeout] {
      auto [dctx, cancel] = WithTimeout(rctx, timeout);
      auto c = d.Dial(dctx, url, sn);
      cancel();
      std::shared_ptr<TransportConn> loser;
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        if (c) {
          // Only the first success under the lock becomes the winner; a later success is closed
          // outside the lock.
          if (!sh->winner) {
            sh->winner = *c;
            sh->winnerProto = d.Protocol;
          } else {
            loser = *c;
          }
        } else {
          sh->errs[i] = Errorf("%s: %w", d.Protocol, c.error());
        }
        ++sh->done;
      }
      if (c && !loser) {
        lg.Infof("successfully dialed via: %s", d.Protocol);
        rcancel();
      } else if (loser) {
        if (auto err = loser->Close()) lg.Warnf("failed to close connection via %s: %s", d.Protocol, err);
      } else if (rctx.Done()) {
        lg.Infof("connection attempt aborted via: %s", d.Protocol);
      } else {
        lg.Errorf("failed to dial via %s: %s", d.Protocol, c.error());
      }
      sh->cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lk(sh->mu);
  // Wakes on the first winner, or once every attempt has finished without one.
  sh->cv.wait(lk, [&] { return sh->winner != nullptr || sh->done == dialerFns_.size(); });
  if (sh->done < dialerFns_.size()) {
    // The other attempts are cancelled; let them wind down (bounded) so none
    // is still in a handshake when its caller, or the process, goes away.
    lk.unlock();
    // The lock is released while cancelling, and the wait is bounded by kAttemptWindDown; after
    // that Dial returns even if attempts are still running.
    rcancel();
    lk.lock();
    sh->cv.wait_for(lk, kAttemptWindDown, [&] { return sh->done == dialerFns_.size(); });
  }
  auto w = sh->winner;
  auto errs = sh->errs;
  lk.unlock();
  if (w) return w;
  // With no winner, the caller's own cancellation takes priority over the joined dialer errors.
  rcancel();
  if (auto err = ctx.Err()) return err;
  return JoinErrors(errs);
}

}  // namespace sl::relay
