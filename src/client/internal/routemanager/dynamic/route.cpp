/*
 * Keeps the routes of a domain route up to date by resolving its domains itself. AddRoute starts
 * one background task that runs Update at once and then at each interval. Update resolves every
 * domain in parallel, turns the answers into host prefixes, and changes the system routes and the
 * current peer's allowed IPs through the two shared reference counters. Those counters are reached
 * only while mu_ is held, and dynamicDomains_ records what this handler holds. AddAllowedIPs and
 * RemoveAllowedIPs move those prefixes between peers, and RemoveRoute stops the task before
 * releasing everything.
 */
#include "client/internal/routemanager/dynamic/route.hpp"

#include <algorithm>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::routemanager::dynamic {

namespace {

// A linear search, so duplicates are avoided without needing any ordering on Prefix.
bool Contains(const std::vector<Prefix>& v, const Prefix& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

std::string JoinPrefixes(const std::vector<Prefix>& ps) {
  std::string out;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ", ";
    out += ps[i].String();
  }
  return out;
}

struct DomainResult {
  std::vector<Prefix> prefixes;
  Error err;
};

}  // namespace

// A missing resolver is replaced by the system host lookup, so Update can always call d_.resolver.
Route::Route(Deps deps) : d_(std::move(deps)) {
  if (!d_.resolver) d_.resolver = [](const Context& ctx, const std::string& host) { return net::ResolveHost(ctx, host); };
}

// Stopping the task here matters because the thread captures this and must finish before the
// members it uses are destroyed.
Route::~Route() { StopTask(); }

std::string Route::String() const { return DomainsString(d_.route.Domains); }

// The cancel function and the thread are moved out under the lock, but cancelled and joined only
// after it is released. Update takes mu_, so joining while holding it could deadlock. A second
// call finds both empty and does nothing.
void Route::StopTask() {
  CancelFunc cancel;
  std::thread t;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    t = std::move(task_);
  }
  if (cancel) cancel();
  if (t.joinable()) t.join();
}

Error Route::AddRoute(const Context& ctx) {
  // Any running task is stopped first, so calling AddRoute again never leaves two resolver threads
  // running.
  StopTask();
  auto [c, cancel] = WithCancel(ctx);
  std::lock_guard lk(mu_);
  cancel_ = cancel;
  task_ = std::thread([this, c = c] { Run(c); });
  return Error();
}

void Route::Run(Context ctx) {
  log::Debugf("Starting dynamic route resolver for domains [%v]", String());
  // Intervals below kMinInterval are raised to it. For example, 500ms becomes 2s.
  Duration interval = d_.interval;
  if (interval < kMinInterval) {
    log::Warnf("Dynamic route resolver interval %s is too low, setting to minimum value %s", interval, kMinInterval);
    interval = kMinInterval;
  }
  // A zero wait makes the first round run at once. Later rounds wait first, and a true result from
  // the wait ends the loop.
  Duration next = Duration(0);
  for (;;) {
    if (next.count() > 0 && ctx.WaitFor(next)) break;
    if (ctx.Done()) break;
    Error err = Update(ctx);
    // Done is checked again after Update, so a round interrupted by cancellation is neither logged
    // as a failure nor rescheduled.
    if (ctx.Done()) break;
    if (err) {
      log::Errorf("Failed to resolve domains for route [%v]: %v", String(), err);
      // After a failure the retry comes sooner, at the lesser of the interval and kFailureRetry.
      // With 60s the next round is in 5s; with 3s it stays 3s.
      next = interval > kFailureRetry ? kFailureRetry : interval;
    } else {
      next = interval;
    }
  }
  log::Debugf("Stopping dynamic route resolver for domains [%v]", String());
}

// One resolution round: resolve every domain concurrently, then apply the difference to the
// counters under mu_. It returns an error only when every domain failed, when the context ended
// during resolution, or when a counter call failed.
Error Route::Update(const Context& ctx) {
  const std::vector<std::string>& domains = d_.route.Domains;
  // Each worker writes only its own slot of results. Because of that, the workers share no lock,
  // and the slots are read only after every thread has been joined.
  std::vector<DomainResult> results(domains.size());
  {
    std::vector<std::thread> workers;
    for (size_t i = 0; i < domains.size(); ++i) {
      workers.emplace_back([&, i] {
        auto ips = d_.resolver(ctx, domains[i]);
        // A failed lookup is tried once more with the same resolver before the domain counts as
        // failed.
        if (!ips) {
          log::Tracef("Failed to resolve domain %s with private resolver: %v", domains[i], ips.error());
          ips = d_.resolver(ctx, domains[i]);
        }
        if (!ips) {
          results[i].err = Errorf("resolve d %s: %w", domains[i], ips.error());
          return;
        }
        for (const auto& ip : *ips) {
          if (!ip.IsValid()) {
            results[i].err = Errorf("get prefix from IP %s: %w", ip, NewError("invalid address"));
            return;
          }
          // Duplicates among the answers collapse to one host prefix. An IPv4-mapped address and
          // its plain IPv4 form give the same /32.
          Prefix p = HostPrefixOf(ip);
          if (!Contains(results[i].prefixes, p)) results[i].prefixes.push_back(p);
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  std::vector<Error> resolveErrs;
  size_t failed = 0;
  for (const auto& r : results) {
    if (r.err) {
      resolveErrs.push_back(r.err);
      ++failed;
    }
  }
  // When every domain failed, nothing is changed and the error goes to Run for a quicker retry.
  // When only some failed, they are logged and the rest are applied.
  if (!domains.empty() && failed == domains.size()) return Errorf("resolve domains: %w", CombineErrors(resolveErrs));
  if (failed > 0) log::Warnf("Failed to resolve domains: %v", CombineErrors(resolveErrs));

  const iface::Address overlay = d_.overlay ? d_.overlay() : iface::Address{};
  std::lock_guard lk(mu_);
  // The context is checked after taking the lock, so a task cancelled during resolution changes no
  // routes once StopTask or RemoveRoute has moved on.
  if (Error err = ctx.Err()) return err;
  std::vector<Error> errs;
  for (size_t i = 0; i < domains.size(); ++i) {
    if (results[i].err) continue;  // keeps the routes it had
    const std::string& domain = domains[i];
    std::vector<Prefix> found;
    for (const auto& p : results[i].prefixes) {
      // A non-empty error means the address is refused. Examples are loopback, link-local,
      // multicast or an address inside the overlay networks. It is dropped with a warning.
      if (ValidateResolvedPrefix(p, overlay)) {
        log::Warnf("not routing %s for domain=%s: %v", p, domain, systemops::ErrRouteNotAllowed);
        continue;
      }
      found.push_back(p);
    }
    const std::vector<Prefix> old = dynamicDomains_[domain];
    std::vector<Prefix> added, takenOut;
    bool addOK = true, removeOK = true;
    for (const auto& p : found) {
      // Only prefixes that are new for this domain take references, so a steady answer takes no
      // extra reference each round.
      if (Contains(old, p)) continue;
      if (auto [_, err] = d_.routeRefCounter->Increment(p, refcounter::Empty{}); err) {
        errs.push_back(Errorf("add dynamic route for IP %s: %w", p, err));
        addOK = false;
        continue;
      }
      // A prefix whose route increment failed is left out of stored. The next round sees it as new
      // again and retries.
      added.push_back(p);
      if (!currentPeerKey_.empty()) {
        auto ref = d_.allowedIPsRefCounter->Increment(p, currentPeerKey_);
        if (!ref) {
          errs.push_back(Errorf("add allowed IP %s: %w", p, ref.error()));
          addOK = false;
        } else if (ref->Total > 1 && !ref->ActivePeer.empty() && ref->ActivePeer != currentPeerKey_) {
          log::Warnf("IP [%s] for domain [%s] is already routed by peer [%s]. HA routing disabled", p.Addr(), domain,
                     ref->ActivePeer);
        }
      }
    }
    if (!added.empty() && addOK) log::Debugf("Added dynamic route(s) for [%s]: %s", domain, JoinPrefixes(added));
    // With KeepRoute set, addresses that stop appearing keep their routes, so stored only grows.
    if (!d_.route.KeepRoute) {
      for (const auto& p : old) {
        if (Contains(found, p)) continue;
        // A prefix goes into takenOut before its decrement. It leaves the stored list even if the
        // decrement fails, so it is never decremented twice.
        takenOut.push_back(p);
        if (auto [_, err] = d_.routeRefCounter->Decrement(p); err) {
          errs.push_back(Errorf("remove dynamic route for IP %s: %w", p, err));
          removeOK = false;
        }
        if (!currentPeerKey_.empty()) {
          if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
            errs.push_back(Errorf("remove allowed IP %s: %w", p, r.error()));
            removeOK = false;
          }
        }
      }
      if (!takenOut.empty() && removeOK) {
        log::Debugf("Removed dynamic route(s) for [%s]: %s", domain, JoinPrefixes(takenOut));
      }
    }
    // The new list is the old one without the removed prefixes, followed by the added ones in
    // answer order. For old [a,b], found [b,c] and KeepRoute off, the result is [b,c].
    std::vector<Prefix> stored;
    for (const auto& p : old) {
      if (!Contains(takenOut, p)) stored.push_back(p);
    }
    for (const auto& p : added) stored.push_back(p);
    dynamicDomains_[domain] = stored;
    if (d_.statusRecorder) {
      d_.statusRecorder->UpdateResolvedDomainsStates(domain, domain, stored, d_.route.ResourceID());
    }
  }
  if (Error err = CombineErrors(errs)) return Errorf("update dynamic routes: %w", err);
  return Error();
}

// Every stored prefix of every domain is given to peerKey. currentPeerKey_ is set even when some
// increments failed, so later rounds and RemoveAllowedIPs use the new peer.
Error Route::AddAllowedIPs(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (const auto& [domain, prefixes] : dynamicDomains_) {
    for (const auto& p : prefixes) {
      auto ref = d_.allowedIPsRefCounter->Increment(p, peerKey);
      if (!ref) {
        errs.push_back(Errorf("add allowed IP %s: %w", p, ref.error()));
      } else if (ref->Total > 1 && !ref->ActivePeer.empty() && ref->ActivePeer != peerKey) {
        log::Warnf("IP [%s] for domain [%s] is already routed by peer [%s]. HA routing disabled", p.Addr(), domain,
                   ref->ActivePeer);
      }
    }
  }
  currentPeerKey_ = peerKey;
  return CombineErrors(errs);
}

Error Route::RemoveAllowedIPs() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  // With no current peer no allowed IPs were taken, so there is nothing to decrement. The key is
  // still cleared.
  if (!currentPeerKey_.empty()) {
    for (const auto& [_, prefixes] : dynamicDomains_) {
      for (const auto& p : prefixes) {
        if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
          errs.push_back(Errorf("remove allowed IP %s: %w", p, r.error()));
        }
      }
    }
  }
  currentPeerKey_.clear();
  return CombineErrors(errs);
}

Error Route::RemoveRoute() {
  // The task is stopped before the lock is taken, so no Update can add routes after this cleanup.
  StopTask();
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (const auto& [domain, prefixes] : dynamicDomains_) {
    for (const auto& p : prefixes) {
      if (auto [_, err] = d_.routeRefCounter->Decrement(p); err) {
        errs.push_back(Errorf("remove dynamic route for IP %s: %w", p, err));
      }
      // Normally the watcher has released them already; a handler removed
      // while still holding them must not leave them behind in WireGuard.
      if (!currentPeerKey_.empty()) {
        if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
          errs.push_back(Errorf("remove allowed IP %s: %w", p, r.error()));
        }
      }
    }
    log::Debugf("Removed dynamic route(s) for [%s]: %s", domain, JoinPrefixes(prefixes));
    if (d_.statusRecorder) d_.statusRecorder->DeleteResolvedDomainsStates(domain);
  }
  dynamicDomains_.clear();
  currentPeerKey_.clear();
  return CombineErrors(errs);
}

// It returns a copy, and an empty list for a domain never resolved.
std::vector<Prefix> Route::Prefixes(const std::string& domain) const {
  std::lock_guard lk(mu_);
  auto it = dynamicDomains_.find(domain);
  return it == dynamicDomains_.end() ? std::vector<Prefix>{} : it->second;
}

}  // namespace sl::routemanager::dynamic
