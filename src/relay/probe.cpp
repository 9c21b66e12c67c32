/*
 * Runs a STUN binding against each STUN server and a TURN allocation against each TURN server, one
 * worker thread per server, and caches the combined results under a key derived from the server
 * lists. ProbeAll and ProbeAllWaitResult share a State held by shared_ptr, so the detached probe
 * thread can outlive any caller. Its mutex guards the cache, the in-progress flag and a generation
 * counter that rises once per finished probe. Callers wait on the condition variable for that
 * counter to change or for their context to end. Servers without results yet get entries carrying
 * ErrCheckInProgress.
 */
#include "relay/probe.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "ice/turn_client.hpp"

namespace sl::relay {

const Error ErrCheckInProgress = NewError("probe check is already in progress");

namespace {

// Hands the TURN client close-on-exec sockets that carry the platform socket mark; when marking
// fails the descriptor is closed, so an unmarked socket is never returned.
Result<int> MarkedSocket(int domain, int type) {
  int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError(errno);
  if (Error err = net::SetSocketMark(fd)) {
    ::close(fd);
    return err;
  }
  return fd;
}

// Only the first resolved address is probed; an empty answer becomes an error naming the host
// instead of an unset address.
Result<IPAddrPort> Resolve(const Context& ctx, const ice::URI& uri) {
  auto ips = net::ResolveHost(ctx, uri.host);
  if (!ips) return ips.error();
  if (ips->empty()) return Errorf("no address for %s", uri.host);
  return IPAddrPort(ips->front(), uri.port);
}

// The time one probe may take: limit, cut to what remains before the context's deadline and never
// negative. E.g. limit 6 s with 2 s left gives 2 s; a deadline already passed gives 0.
Duration Remaining(const Context& ctx, Duration limit) {
  if (auto d = ctx.Deadline()) return std::max(Duration(0), std::min(limit, Duration(*d - SteadyClock::now())));
  return limit;
}

}  // namespace

// The result always carries the URI text; on failure Addr stays empty and Err holds the cause,
// which is also logged at debug level.
ProbeResult StunTurnProbe::ProbeSTUN(const Context& ctx, const ice::URI& uri) {
  ProbeResult r{uri.String(), Error(), ""};
  auto fail = [&](Error e) {
    log::Debugf("stun probe error from %s: %s", uri.String(), e);
    r.Err = e;
    return r;
  };
  // A secure scheme is reported as an unknown protocol instead of being dialed: the client here is
  // always set up for UDP.
  if (uri.IsSecure()) return fail(Errorf("conn: unknown proto: %s", ice::SchemeName(uri.scheme)));
  auto server = Resolve(ctx, uri);
  if (!server) return fail(Errorf("dial: %w", server.error()));
  ice::TurnClientConfig cfg;
  cfg.server = *server;
  cfg.proto = ice::ProtoType::UDP;
  cfg.socketFactory = MarkedSocket;
  cfg.transactionTimeout = Remaining(ctx, probeTimeout);
  auto c = ice::TurnClient::Dial(cfg);
  if (!c) return fail(Errorf("dial: %w", c.error()));
  // Close runs right after Binding, whether or not it succeeded, so the client never outlives this
  // call.
  auto a = (*c)->Binding();
  (*c)->Close();
  if (!a) return fail(Errorf("stun request: %w", a.error()));
  r.Addr = a->String();
  log::Debugf("stun probe received address from %s: %s", uri.String(), r.Addr);
  return r;
}

ProbeResult StunTurnProbe::ProbeTURN(const Context& ctx, const ice::URI& uri) {
  ProbeResult r{uri.String(), Error(), ""};
  auto fail = [&](Error e) {
    log::Debugf("turn probe error from %s: %s", uri.String(), e);
    r.Err = e;
    return r;
  };
  if (uri.IsSecure()) return fail(Errorf("conn: unknown proto: %s", ice::SchemeName(uri.scheme)));
  auto server = Resolve(ctx, uri);
  if (!server) return fail(Errorf("dial: %w", server.error()));
  ice::TurnClientConfig cfg;
  cfg.server = *server;
  // Unlike the STUN probe, the URI's own transport and credentials are used.
  cfg.proto = uri.proto;
  cfg.username = uri.username;
  cfg.password = uri.password;
  cfg.socketFactory = MarkedSocket;
  cfg.transactionTimeout = Remaining(ctx, probeTimeout);
  auto c = ice::TurnClient::Dial(cfg);
  if (!c) return fail(Errorf("create client: %w", c.error()));
  auto a = (*c)->Allocate();
  (*c)->Close();
  if (!a) return fail(Errorf("allocate: %w", a.error()));
  r.Addr = a->String();
  log::Debugf("turn probe relay address from %s: %s", uri.String(), r.Addr);
  return r;
}

// SHA-256 over each STUN URI string, then each TURN URI string, written as 64 lower-case hex
// characters. Reordering the servers gives a different key, so the cache is only reused for the
// same list in the same order.
std::string StunTurnProbe::key(const std::vector<ice::URI>& stuns, const std::vector<ice::URI>& turns) {
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  for (const auto* list : {&stuns, &turns}) {
    for (const auto& u : *list) {
      std::string t = u.String();
      crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(t.data()), t.size());
    }
  }
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&h, out);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char b : out) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// One placeholder per server, in the same order as real results (STUN servers first, then TURN),
// each with ErrCheckInProgress and no address.
std::vector<ProbeResult> StunTurnProbe::inProgress(const std::vector<ice::URI>& stuns,
                                                   const std::vector<ice::URI>& turns) {
  std::vector<ProbeResult> out;
  for (const auto* list : {&stuns, &turns})
    for (const auto& u : *list) out.push_back({u.String(), ErrCheckInProgress, ""});
  return out;
}

void StunTurnProbe::start(const std::vector<ice::URI>& stuns, const std::vector<ice::URI>& turns,
                          const std::string& k) {
  // Under st_->mu: mark running; the probe itself runs without the lock.
  st_->probeInProgress = true;
  // The thread captures the shared State and copies of both lists and the timeout, so it depends
  // on neither the caller nor this object staying alive.
  std::thread([st = st_, stuns, turns, k, limit = timeout] {
    std::vector<ProbeResult> results(stuns.size() + turns.size());
    std::vector<std::thread> workers;
    // Each worker writes only its own slot, so results needs no lock until all are joined. With 2
    // STUN and 1 TURN servers, slots 0 and 1 probe stuns[0] and stuns[1], slot 2 probes turns[0].
    for (size_t i = 0; i < stuns.size() + turns.size(); ++i) {
      workers.emplace_back([&, i] {
        // Each worker's deadline comes from the probe timeout alone, not from the caller's
        // context, so a caller that gives up never cuts the probe short.
        auto [ctx, cancel] = WithTimeout(Background(), limit);
        results[i] = i < stuns.size() ? ProbeSTUN(ctx, stuns[i]) : ProbeTURN(ctx, turns[i - stuns.size()]);
        cancel();
      });
    }
    for (auto& w : workers) w.join();
    {
      // Results, key, timestamp and the generation bump are published together under the lock;
      // waiters only look at the generation, so they never see half-stored results.
      std::lock_guard<std::mutex> lk(st->mu);
      st->cacheResults = std::move(results);
      st->cacheTimestamp = SteadyClock::now();
      st->cacheKey = k;
      st->probeInProgress = false;
      st->generation++;
    }
    log::Debugf("Stored new probe results in cache");
    st->cv.notify_all();
  }).detach();
}

// Caller holds st_->mu. A finished probe may have been for other server lists, so the cache is
// returned only when its key matches; otherwise the caller gets placeholders.
std::vector<ProbeResult> StunTurnProbe::cachedOr(const std::string& k, const std::vector<ice::URI>& stuns,
                                                 const std::vector<ice::URI>& turns) {
  if (st_->cacheKey == k) return st_->cacheResults;
  return inProgress(stuns, turns);
}

std::vector<ProbeResult> StunTurnProbe::ProbeAll(const Context& ctx, const std::vector<ice::URI>& stuns,
                                                 const std::vector<ice::URI>& turns) {
  std::string k = key(stuns, turns);
  // Registered before the lock: an ended context runs it at once, here.
  auto reg = ctx.OnDone([st = st_] {
    std::lock_guard<std::mutex> l(st->mu);
    st->cv.notify_all();
  });
  // Stops the registration on every return path, including the early cache and in-progress returns
  // below.
  struct Unreg {
    AfterFunc& r;
    ~Unreg() { r.Stop(); }
  } unreg{reg};
  std::unique_lock<std::mutex> lk(st_->mu);
  // cacheTimestamp starts at the clock's zero point, so before the first probe the age is far
  // above any TTL.
  auto age = SteadyClock::now() - st_->cacheTimestamp;
  if (st_->cacheKey == k && !st_->cacheResults.empty() && age < cacheTTL) {
    log::Debugf("returning cached probe results (age: %v)", Duration(age));
    return st_->cacheResults;
  }
  // A running probe, even one for other servers, is never joined by a second; callers get
  // placeholders until it ends.
  if (st_->probeInProgress) return inProgress(stuns, turns);
  log::Infof("started new probe for STUN, TURN servers");
  // Remembered before start so that a finished probe shows up as a changed generation.
  uint64_t gen = st_->generation;
  start(stuns, turns, k);
  // Waits at most shortWait (1.3 s by default); done is false only when that time ran out with no
  // probe finished and the context still live.
  bool done = st_->cv.wait_for(lk, shortWait, [&] { return st_->generation != gen || ctx.Done(); });
  // Results that arrived together with the cancellation still win: placeholders are returned only
  // when the context ended and no probe finished.
  if (ctx.Done() && st_->generation == gen) {
    log::Debugf("Context cancelled while waiting for probe results");
    return inProgress(stuns, turns);
  }
  if (!done) return inProgress(stuns, turns);
  return cachedOr(k, stuns, turns);
}

// Ignores cache freshness: it always waits for the next probe to finish, joining one already
// running or starting one, and only the context bounds the wait. A joined probe for other servers
// yields placeholders through cachedOr.
std::vector<ProbeResult> StunTurnProbe::ProbeAllWaitResult(const Context& ctx, const std::vector<ice::URI>& stuns,
                                                           const std::vector<ice::URI>& turns) {
  std::string k = key(stuns, turns);
  auto reg = ctx.OnDone([st = st_] {
    std::lock_guard<std::mutex> l(st->mu);
    st->cv.notify_all();
  });
  struct Unreg {
    AfterFunc& r;
    ~Unreg() { r.Stop(); }
  } unreg{reg};
  std::unique_lock<std::mutex> lk(st_->mu);
  uint64_t gen = st_->generation;
  if (!st_->probeInProgress) start(stuns, turns, k);
  st_->cv.wait(lk, [&] { return st_->generation != gen || ctx.Done(); });
  // Woken by the context, not by a finished probe.
  if (st_->generation == gen) return inProgress(stuns, turns);
  return cachedOr(k, stuns, turns);
}

}  // namespace sl::relay
