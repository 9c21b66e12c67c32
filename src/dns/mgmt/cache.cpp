/*
 * Caches A and AAAA records for the mesh's infrastructure hosts and answers queries for them from
 * the handler chain. Hosts come in through PopulateManagementDomain, UpdateServerConfig or
 * AddDomain. Each family is resolved by ResolveFamily, through the chain when it has a root
 * handler at or below kChainMaxPriority and through the host resolver otherwise, and the resolver
 * then registers itself for the name in the chain. ServeDNS keeps answering after the TTL runs
 * out, with TTL 0, and starts one background Refresh per key; Refresh drops its result if the
 * entry's generation changed meanwhile. All maps are guarded by mu_, and work in tasks_ is waited
 * on by Stop and the destructor.
 */
#include "dns/mgmt/cache.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <thread>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/url.hpp"
#include "dns/handler_chain.hpp"

namespace sl::dns {

namespace {

constexpr const char* kTTLEnv = "SL_MGMT_CACHE_TTL";
constexpr Duration kDefaultTTL = std::chrono::seconds(300);

// Keys refreshing_ and osInflight_, e.g. "example.com.|A".
std::string KeyText(const std::string& name, uint16_t t) { return name + "|" + TypeString(t); }

bool IsIPLiteral(const std::string& host) { return IPAddr::Parse(host).ok(); }

}  // namespace

// An unset or empty variable gives the default silently; an unparseable or non-positive value logs
// a warning and also gives the default.
Duration MgmtCacheTTL() {
  auto v = env::LookupNonEmpty(kTTLEnv);
  if (!v) return kDefaultTTL;
  auto d = ParseDuration(*v);
  if (!d.ok() || d->count() <= 0) {
    log::Warnf("invalid %s value %q, using default %s", kTTLEnv, *v, kDefaultTTL);
    return kDefaultTTL;
  }
  return *d;
}

std::string HostFromURI(std::string_view uri) {
  std::string_view s = uri;
  auto colon = s.find(':');
  auto slashes = s.find("://");
  if (slashes != std::string_view::npos && slashes == colon) {
    s.remove_prefix(slashes + 3);
  } else if (colon != std::string_view::npos) {
    // "stun:host:port": a scheme without slashes.
    std::string_view scheme = s.substr(0, colon);
    bool isScheme = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (isScheme) s.remove_prefix(colon + 1);
  }
  // Userinfo is dropped up to the first '@', as in "turn:user@h:3478".
  if (auto at = s.find('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  // A bracketed IPv6 literal yields the text between the brackets; without a closing bracket the
  // result is empty.
  if (!s.empty() && s.front() == '[') {
    auto end = s.find(']');
    if (end == std::string_view::npos) return "";
    return std::string(s.substr(1, end - 1));
  }
  auto end = s.find_first_of(":/?#");
  return std::string(s.substr(0, end));
}

HostResolver SystemHostResolver() {
  return [](const Context& ctx, const std::string& host, int family) -> Result<std::vector<IPAddr>> {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int rc = 0;
      std::vector<IPAddr> out;
    };
    // The state lives in a shared_ptr so the detached thread can still write into it after the
    // caller has returned on ctx ending.
    auto sh = std::make_shared<Shared>();
    // getaddrinfo cannot be interrupted: it runs on its own thread and is
    // abandoned when ctx ends first.
    std::thread([sh, host, family] {
      addrinfo hints{};
      hints.ai_family = family;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      std::vector<IPAddr> out;
      // Only IPv4 and IPv6 entries are converted; other families are skipped.
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
          out.push_back(IPAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
        } else if (a->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
          out.push_back(IPAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16)));
        }
      }
      if (res) freeaddrinfo(res);
      std::lock_guard lock(sh->mu);
      sh->done = true;
      sh->rc = rc;
      sh->out = std::move(out);
      sh->cv.notify_all();
    }).detach();
    // The callback only wakes the waiter; the wait predicate then sees ctx.Done().
    AfterFunc stop = ctx.OnDone([sh] {
      std::lock_guard lock(sh->mu);
      sh->cv.notify_all();
    });
    std::unique_lock lock(sh->mu);
    sh->cv.wait(lock, [&] { return sh->done || ctx.Done(); });
    stop.Stop();
    // Still not done means ctx ended first; the thread keeps running and its result is discarded
    // with sh.
    if (!sh->done) return Errorf("lookup %s: %w", host, ctx.Err());
    // "No such name" and "no data" give an empty list rather than an error, which AddDomain
    // reports as having no A/AAAA records.
    if (sh->rc == EAI_NONAME || sh->rc == EAI_NODATA) return std::vector<IPAddr>{};
    if (sh->rc != 0) return Errorf("lookup %s: %s", host, gai_strerror(sh->rc));
    // Repeated addresses are removed, keeping first-seen order.
    std::vector<IPAddr> uniq;
    for (const auto& ip : sh->out) {
      if (std::find(uniq.begin(), uniq.end(), ip) == uniq.end()) uniq.push_back(ip);
    }
    return uniq;
  };
}

// ctx_ belongs to the resolver rather than to any query, so Refresh can outlive the request that
// started it.
MgmtCacheResolver::MgmtCacheResolver(HandlerChain* chain, HostResolver hostResolver, Duration cacheTTL)
    : chain_(chain), hostResolver_(std::move(hostResolver)), cacheTTL_(cacheTTL) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

MgmtCacheResolver::~MgmtCacheResolver() {
  // Cancelling first ends refreshes waiting on ctx_, so Wait does not sit through their timeouts.
  cancel_();
  tasks_.Wait();
}

void MgmtCacheResolver::Stop() {
  cancel_();
  tasks_.Wait();
}

std::vector<std::string> MgmtCacheResolver::CachedDomains() const {
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (const auto& [k, v] : records_) names.insert(k.first);
  return {names.begin(), names.end()};
}

std::string MgmtCacheResolver::MgmtDomain() const {
  std::lock_guard lock(mu_);
  return mgmtDomain_;
}

void MgmtCacheResolver::ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) {
  (void)ctx;
  const Question& q = r.question.front();
  if (q.qtype != type::A && q.qtype != type::AAAA) {
    WriteContinue(*w, r);
    return;
  }
  // Lower-cased and fully qualified to match how AddDomain stores keys.
  Key key{Fqdn(ToLowerASCII(q.name)), q.qtype};
  auto now = SteadyClock::now();
  Message reply;
  bool refresh = false;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(key);
    // On a miss the reply stays without its response flag, which the check below turns into a
    // pass-on.
    if (it == records_.end()) {
      // fall through to the pass-on below, outside the lock
    } else {
      const Cached& c = it->second;
      // An OS lookup for this very key is in progress, so this query probably came back from the
      // OS resolver.
      if (osInflight_.contains(KeyText(key.first, key.second))) {
        log::Warnf(
            "mgmt cache: possible resolver loop for domain=%s: served stale while an OS-fallback refresh was inflight "
            "(if Skylace is the system resolver, the OS-path predicate is wrong)",
            key.first);
      }
      reply.SetReply(r);
      reply.hdr.recursionAvailable = true;
      auto age = now - c.cachedAt;
      // Expired entries are still served, with TTL 0, while a refresh runs.
      bool expired = age >= cacheTTL_;
      uint32_t ttl = 0;
      if (!expired) {
        auto left = cacheTTL_ - age;
        // Rounds the time left up, treating the count as nanoseconds: 1.2 s left gives TTL 2, so a
        // live entry never shows TTL 0.
        ttl = static_cast<uint32_t>((left.count() + 999'999'999) / 1'000'000'000);
      }
      for (RR rr : c.records) {
        rr.ttl = ttl;
        reply.answer.push_back(std::move(rr));
      }
      std::string kt = KeyText(key.first, key.second);
      // After a failed refresh no new one starts until kFailureBackoff has passed since
      // lastFailure.
      bool backingOff = c.failed && now - c.lastFailure < kFailureBackoff;
      // refreshing_ allows one refresh per key at a time; the captured generation lets Refresh
      // tell whether the entry was replaced meanwhile.
      if (expired && !backingOff && !refreshing_.contains(kt)) {
        refreshing_.insert(kt);
        refresh = true;
        generation = c.generation;
      }
    }
  }
  if (!reply.hdr.response) {
    WriteContinue(*w, r);
    return;
  }
  if (refresh) {
    // The task holds a shared_ptr, so the resolver must be owned by one.
    auto self = shared_from_this();
    tasks_.Go([self, key, generation] { self->Refresh(key, generation); });
  }
  (void)w->WriteMsg(reply);
}

Result<std::vector<RR>> MgmtCacheResolver::ResolveFamily(const Context& ctx, const std::string& fqdn, uint16_t qtype) {
  // Every lookup is bounded by kResolveTimeout; the guard cancels the timer on each return path.
  auto [rctx, cancel] = WithTimeout(ctx, kResolveTimeout);
  struct Guard {
    CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};
  // Records carry the configured TTL truncated to whole seconds.
  uint32_t ttl = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(cacheTTL_).count());
  std::vector<RR> out;
  if (chain_ != nullptr && chain_->HasRootHandlerAtOrBelow(kChainMaxPriority)) {
    Message q;
    q.hdr.id = static_cast<uint16_t>(RandomUint32());
    q.hdr.recursionDesired = true;
    q.question.push_back(Question{fqdn, qtype, cls::INET});
    auto res = chain_->ResolveInternal(rctx, q, kChainMaxPriority);
    if (!res.ok()) return res.error();
    // NXDOMAIN gives an empty list rather than an error; any other non-success rcode fails.
    if (res->hdr.rcode != rcode::Success && res->hdr.rcode != rcode::NameError) {
      return Errorf("lookup %s: %s", fqdn, RcodeString(res->hdr.rcode));
    }
    for (const auto& rr : res->answer) {
      // Only records of the asked type are kept and renamed to fqdn, so a CNAME-to-A answer
      // becomes A records under the asked name.
      if (rr.type != qtype) continue;
      RR c = rr;
      c.name = fqdn;
      c.ttl = ttl;
      out.push_back(std::move(c));
    }
    return out;
  }
  // Marks the OS lookup so ServeDNS can warn when it is asked for this key while the lookup runs.
  std::string kt = KeyText(fqdn, qtype);
  {
    std::lock_guard lock(mu_);
    osInflight_.insert(kt);
  }
  // Drops the trailing dot; fqdn must already be fully qualified.
  std::string host = fqdn.substr(0, fqdn.size() - 1);
  auto ips = hostResolver_ ? hostResolver_(rctx, host, qtype == type::A ? AF_INET : AF_INET6)
                           : Result<std::vector<IPAddr>>(Errorf("no host resolver"));
  {
    std::lock_guard lock(mu_);
    osInflight_.erase(kt);
  }
  if (!ips.ok()) return ips.error();
  for (const auto& ip0 : *ips) {
    // For A queries IPv4-mapped IPv6 addresses are unmapped; for AAAA they are skipped below.
    IPAddr ip = qtype == type::A ? ip0.Unmap() : ip0;
    RR rr;
    rr.name = fqdn;
    rr.type = qtype;
    rr.ttl = ttl;
    if (qtype == type::A && ip.Is4()) {
      rr.data = RdA{ip};
    } else if (qtype == type::AAAA && ip.Is6() && !ip.Is4In6()) {
      rr.data = RdAAAA{ip};
    } else {
      continue;
    }
    out.push_back(std::move(rr));
  }
  return out;
}

Error MgmtCacheResolver::AddDomain(const Context& ctx, const std::string& host) {
  std::string fqdn = Fqdn(ToLowerASCII(host));
  // The families are resolved one after the other, each bounded by its own timeout.
  auto a = ResolveFamily(ctx, fqdn, type::A);
  auto aaaa = ResolveFamily(ctx, fqdn, type::AAAA);
  auto now = SteadyClock::now();
  auto markFailed = [&] {
    std::lock_guard lock(mu_);
    failedResolves_[fqdn] = now;
  };
  // With both families failing, the error wraps the A error.
  if (!a.ok() && !aaaa.ok()) {
    markFailed();
    return Errorf("resolve %s: %w", host, a.error());
  }
  // Empty successful results count as a failure too, and the failure time feeds NeedsResolve's
  // backoff.
  size_t na = a.ok() ? a->size() : 0, naaaa = aaaa.ok() ? aaaa->size() : 0;
  if (na + naaaa == 0) {
    markFailed();
    if (!a.ok()) return Errorf("resolve %s: no A/AAAA records: %w", host, a.error());
    if (!aaaa.ok()) return Errorf("resolve %s: no A/AAAA records: %w", host, aaaa.error());
    return Errorf("resolve %s: no A/AAAA records", host);
  }
  {
    std::lock_guard lock(mu_);
    // Only successful, non-empty families are stored; an existing entry of the other family is
    // left as it is. Each stored entry gets a new generation, so a refresh pending on the old one
    // is discarded.
    for (auto [qt, res] : {std::pair{type::A, &a}, std::pair{type::AAAA, &aaaa}}) {
      if (!res->ok() || (*res)->empty()) continue;
      Cached c;
      c.records = **res;
      c.cachedAt = now;
      c.generation = nextGeneration_++;
      records_[{fqdn, qt}] = std::move(c);
    }
    failedResolves_.erase(fqdn);
  }
  // Registration happens on every successful add, even when the name is already registered.
  if (chain_ != nullptr) chain_->AddHandler(fqdn, shared_from_this(), PriorityMgmtCache);
  log::Debugf("added/updated domain=%s with %d A records and %d AAAA records", fqdn, static_cast<int>(na),
              static_cast<int>(naaaa));
  // A partial result is cached and served, but the failure is recorded so a later NeedsResolve
  // retries once the backoff has passed.
  if (!a.ok() || !aaaa.ok()) {
    std::lock_guard lock(mu_);
    failedResolves_[fqdn] = now;
    return Errorf("resolve %s: incomplete, a family failed: %w", host, a.ok() ? aaaa.error() : a.error());
  }
  return Error();
}

void MgmtCacheResolver::RemoveDomain(const std::string& host) {
  std::string fqdn = Fqdn(ToLowerASCII(host));
  {
    std::lock_guard lock(mu_);
    records_.erase({fqdn, type::A});
    records_.erase({fqdn, type::AAAA});
  }
  if (chain_ != nullptr) chain_->RemoveHandler(fqdn, PriorityMgmtCache);
}

void MgmtCacheResolver::Refresh(const Key& key, uint64_t generation) {
  std::string kt = KeyText(key.first, key.second);
  // Runs without mu_, so ServeDNS keeps serving the stale entry during the lookup.
  auto res = ResolveFamily(ctx_, key.first, key.second);
  auto now = SteadyClock::now();
  std::lock_guard lock(mu_);
  // Cleared before the generation check so a later expiry can start a new refresh whatever happens
  // here.
  refreshing_.erase(kt);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.generation != generation) return;  // changed meanwhile
  // A failed refresh keeps the old records and starts the backoff checked in ServeDNS.
  if (!res.ok()) {
    it->second.failed = true;
    it->second.lastFailure = now;
    ++it->second.consecutiveFailures;
    log::Debugf("refresh mgmt cache domain=%s type=%s failed (%d in a row): %v", key.first, TypeString(key.second),
                it->second.consecutiveFailures, res.error());
    return;
  }
  if (res->empty()) {
    // The chain registration stays, so later queries for this key miss and are passed on.
    records_.erase(it);
    log::Debugf("removed mgmt cache domain=%s type=%s: no records returned", key.first, TypeString(key.second));
    return;
  }
  // The fresh entry resets failed and consecutiveFailures to their defaults.
  Cached c;
  c.records = std::move(*res);
  c.cachedAt = now;
  c.generation = nextGeneration_++;
  it->second = std::move(c);
  log::Debugf("refreshed mgmt cache domain=%s type=%s", key.first, TypeString(key.second));
}

Error MgmtCacheResolver::PopulateManagementDomain(const Context& ctx, const std::string& mgmtURL) {
  auto u = Url::Parse(mgmtURL);
  if (!u.ok()) return Errorf("extract domain from URL: %w", u.error());
  std::string host = u->Hostname();
  if (host.empty()) return Errorf("extract domain from URL: %w", Errorf("no host in %q", mgmtURL));
  // An IP literal host leaves mgmtDomain_ unchanged and caches nothing.
  if (IsIPLiteral(host)) return Error();  // nothing to resolve
  {
    std::lock_guard lock(mu_);
    // Set before resolving, so UpdateServerConfig keeps this name even when AddDomain fails.
    mgmtDomain_ = Fqdn(ToLowerASCII(host));
  }
  if (auto err = AddDomain(ctx, host)) return Errorf("add domain: %w", err);
  return Error();
}

// The caller must hold mu_. With a recorded failure 10 s ago and records cached this gives false;
// at 40 s it gives true; uncached names always need a resolve.
bool MgmtCacheResolver::NeedsResolve(const std::string& fqdn, SteadyTime now) const {
  bool cached = records_.contains({fqdn, type::A}) || records_.contains({fqdn, type::AAAA});
  auto f = failedResolves_.find(fqdn);
  if (f != failedResolves_.end()) return now - f->second > kFailureBackoff || !cached;
  return !cached;
}

void MgmtCacheResolver::UpdateServerConfig(const Context& ctx, const ServerDomains& d) {
  std::set<std::string> hosts;
  auto add = [&](const std::string& uri) {
    std::string h = HostFromURI(uri);
    // Unparseable hosts and IP literals are not cached.
    if (h.empty() || IsIPLiteral(h)) return;
    hosts.insert(Fqdn(ToLowerASCII(h)));
  };
  add(d.Signal);
  add(d.Flow);
  for (const auto& u : d.Relays) add(u);
  for (const auto& u : d.Stuns) add(u);
  for (const auto& u : d.Turns) add(u);

  std::vector<std::string> removed, toResolve;
  auto now = SteadyClock::now();
  {
    std::lock_guard lock(mu_);
    std::set<std::string> cached;
    for (const auto& [k, v] : records_) cached.insert(k.first);
    for (const auto& c : cached) {
      // Cached names no longer in the config are dropped, except the management domain.
      if (!hosts.contains(c) && c != mgmtDomain_) removed.push_back(c);
    }
    for (const auto& r : removed) {
      records_.erase({r, type::A});
      records_.erase({r, type::AAAA});
    }
    // Failure marks are dropped for the same names, so they cannot delay a later re-add.
    for (auto it = failedResolves_.begin(); it != failedResolves_.end();) {
      if (!hosts.contains(it->first) && it->first != mgmtDomain_) it = failedResolves_.erase(it);
      else ++it;
    }
    serverDomains_ = hosts;
    for (const auto& h : hosts) {
      if (NeedsResolve(h, now)) toResolve.push_back(h);
    }
  }
  auto self = shared_from_this();
  for (const auto& h : toResolve) {
    // Resolves run in the background with the caller's ctx; this returns before they finish, and
    // each AddDomain registers its own name on success.
    tasks_.Go([self, ctx, h] {
      if (auto err = self->AddDomain(ctx, h)) log::Warnf("failed to add/update domain=%s: %v", h, err);
    });
  }
  if (chain_ == nullptr) return;
  for (const auto& r : removed) chain_->RemoveHandler(r, PriorityMgmtCache);
  // Every cached name is registered again after each update; CachedDomains takes mu_ itself, which
  // is free by now.
  for (const auto& c : CachedDomains()) chain_->AddHandler(c, self, PriorityMgmtCache);
}

}  // namespace sl::dns
