/*
 * Routes traffic for domain names through whichever peer the group currently uses. Once registered
 * with the DNS server, ServeDNS forwards each query to that peer. WriteReply turns the A and AAAA
 * answers into host prefixes, and UpdateDomainPrefixes diffs them per resolved name into system
 * routes and per-peer allowed IPs, each through its own reference counter. AddAllowedIPs and
 * RemoveAllowedIPs move the tracked prefixes when the peer changes, and RemoveRoute releases
 * everything; a shared mutex guards the map and the current peer key.
 */
#include "client/internal/routemanager/dnsinterceptor/interceptor.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::routemanager::dnsinterceptor {

namespace {

std::string TrimDot(const std::string& s) { return !s.empty() && s.back() == '.' ? s.substr(0, s.size() - 1) : s; }

// Bytes pass through unsigned char, so values above 127 never reach tolower as negatives.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string JoinPrefixes(const std::vector<Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ", ";
    out += ps[i].String();
  }
  return out + "]";
}

// Linear search, used to deduplicate and diff the short prefix lists.
bool Contains(const std::vector<Prefix>& v, const Prefix& p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

// Builds a bare SERVFAIL that echoes the query's ID, opcode and first question, with no answers or
// EDNS. RD and CD are copied only for standard queries (opcode 0).
dns::Message ServFail(const dns::Message& r) {
  dns::Message m;
  m.hdr.id = r.hdr.id;
  m.hdr.response = true;
  m.hdr.opcode = r.hdr.opcode;
  if (r.hdr.opcode == 0) {
    m.hdr.recursionDesired = r.hdr.recursionDesired;
    m.hdr.checkingDisabled = r.hdr.checkingDisabled;
  }
  if (!r.question.empty()) m.question.push_back(r.question.front());
  m.hdr.rcode = dns::rcode::ServerFailure;
  return m;
}

DnsInterceptor::DnsInterceptor(Deps deps) : d_(std::move(deps)) {}

std::string DnsInterceptor::String() const { return DomainsString(d_.route.Domains); }

// Passing shared_from_this requires the interceptor to already be owned by a shared_ptr. Without a
// DNS server, nothing is registered.
Error DnsInterceptor::AddRoute(const Context&) {
  if (d_.dnsServer) d_.dnsServer->RegisterHandler(d_.route.Domains, shared_from_this(), dns::PriorityDNSRoute);
  return Error();
}

// For each tracked prefix, drops its system route and, if a peer is current, its allowed IP,
// collecting failures instead of stopping. Deregistration happens after the lock is released.
Error DnsInterceptor::RemoveRoute() {
  std::vector<Error> errs;
  {
    std::unique_lock lk(mu_);
    for (const auto& [domain, prefixes] : interceptedDomains_) {
      for (const auto& p : prefixes) {
        if (auto [_, err] = d_.routeRefCounter->Decrement(p); err) {
          errs.push_back(Errorf("remove dynamic route for IP %s: %v", p, err));
        }
        if (!currentPeerKey_.empty()) {
          if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
            errs.push_back(Errorf("remove allowed IP %s: %v", p, r.error()));
          }
        }
      }
      log::Debugf("removed dynamic route(s) for [%s]: %s", domain, JoinPrefixes(prefixes));
    }
    if (d_.statusRecorder) {
      for (const auto& d : d_.route.Domains) d_.statusRecorder->DeleteResolvedDomainsStates(d);
    }
    interceptedDomains_.clear();
  }
  if (d_.dnsServer) d_.dnsServer->DeregisterHandler(d_.route.Domains, dns::PriorityDNSRoute);
  return CombineErrors(errs);
}

// Callers must hold mu_. A prefix already active for a different peer is still counted, with only
// a warning.
Error DnsInterceptor::AddAllowedIPLocked(const Prefix& p, const std::string& peerKey, const std::string& domain) {
  auto ref = d_.allowedIPsRefCounter->Increment(p, peerKey);
  if (!ref) return Errorf("add allowed IP %s: %v", p, ref.error());
  if (ref->Total > 1 && !ref->ActivePeer.empty() && ref->ActivePeer != peerKey) {
    log::Warnf("IP [%s] for domain [%s] is already routed by peer [%s]. HA routing disabled", p.Addr(), domain,
               ref->ActivePeer);
  }
  return Error();
}

// The key becomes current even if some prefixes failed, so later answers are counted for it too.
Error DnsInterceptor::AddAllowedIPs(const std::string& peerKey) {
  std::unique_lock lk(mu_);
  std::vector<Error> errs;
  for (const auto& [domain, prefixes] : interceptedDomains_) {
    for (const auto& p : prefixes) {
      if (Error err = AddAllowedIPLocked(p, peerKey, domain)) errs.push_back(err);
    }
  }
  currentPeerKey_ = peerKey;
  return CombineErrors(errs);
}

// Nothing is decremented when no peer is current, and the key is cleared in every case.
Error DnsInterceptor::RemoveAllowedIPs() {
  std::unique_lock lk(mu_);
  std::vector<Error> errs;
  if (!currentPeerKey_.empty()) {
    for (const auto& [_, prefixes] : interceptedDomains_) {
      for (const auto& p : prefixes) {
        if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
          errs.push_back(Errorf("remove allowed IP %s: %v", p, r.error()));
        }
      }
    }
  }
  currentPeerKey_.clear();
  return CombineErrors(errs);
}

std::string DnsInterceptor::CurrentPeer() const {
  std::shared_lock lk(mu_);
  return currentPeerKey_;
}

std::vector<Prefix> DnsInterceptor::Prefixes(const std::string& resolvedDomain) const {
  std::shared_lock lk(mu_);
  auto it = interceptedDomains_.find(resolvedDomain);
  return it == interceptedDomains_.end() ? std::vector<Prefix>{} : it->second;
}

void DnsInterceptor::WriteError(dns::ResponseWriter& w, const dns::Message& r, const std::string& reason) {
  log::Warnf("failed to query upstream for domain=%s: %s", r.question.front().name, reason);
  if (Error err = w.WriteMsg(ServFail(r))) log::Errorf("failed to write DNS error response: %v", err);
}

// Builds a suffix for timeout logs, such as " (peer host:ip connected last_handshake=12s_ago)". A
// connected peer with no handshake in the last 180 seconds shows NO_RECENT_HANDSHAKE. On a lookup
// error, only the key's first 8 characters are shown.
std::string DnsInterceptor::PeerStatusNote(const std::string& peerKey) const {
  if (!d_.statusRecorder) return "";
  auto st = d_.statusRecorder->GetPeer(peerKey);
  if (!st) return Sprintf(" (peer %s state error: %v)", peerKey.substr(0, 8), st.error());
  std::string s = st->FQDN + ":" + st->IP;
  const bool handshake = !st->LastWireguardHandshake.IsZero();
  Duration since = handshake ? Time::Now().Sub(st->LastWireguardHandshake) : Duration(0);
  if (st->ConnStatus != peer::StatusConnected) {
    s += " DISCONNECTED";
  } else if (handshake && since < std::chrono::seconds(180)) {
    s += " connected";
  } else {
    s += " NO_RECENT_HANDSHAKE";
  }
  if (handshake) {
    s += Sprintf(" last_handshake=%v_ago", std::chrono::duration_cast<std::chrono::seconds>(since));
  } else {
    s += " no_handshake";
  }
  if (st->Relayed) s += " via_relay";
  if (st->Latency.count() > 0) s += Sprintf(" latency=%v", st->Latency);
  return Sprintf(" (peer %s)", s);
}

// A query with no question gets no reply at all. With no current peer, or no address for it, the
// client gets SERVFAIL at once.
void DnsInterceptor::ServeDNS(const Context& ctx, dns::ResponseWriterPtr w, const dns::Message& r) {
  if (r.question.empty()) return;
  w->SetLogField("dns_id", Sprintf("%04x", static_cast<int>(r.hdr.id)));
  std::string peerKey;
  {
    std::shared_lock lk(mu_);
    peerKey = currentPeerKey_;
  }
  if (peerKey.empty()) {
    WriteError(*w, r, "no current peer key");
    return;
  }
  std::optional<IPAddr> ip = d_.peerAddr ? d_.peerAddr(peerKey) : std::nullopt;
  if (!ip) {
    WriteError(*w, r, Sprintf("get upstream IP: %v", Errorf("peer connection not found for key: %s", peerKey)));
    return;
  }
  dns::Message query = r;
  if (query.extra.empty()) query.hdr.authenticatedData = true;
  // If the client sent no EDNS0, one with a 4096-byte payload is added here and removed from the
  // reply, so the client gets back the form it sent.
  const bool hadEdns = r.Edns0() != nullptr;
  if (!hadEdns) query.SetEdns0(4096, false);
  // Port 5353 is the fallback when no forwarder port is shared.
  const uint16_t port = d_.forwarderPort ? d_.forwarderPort->load() : 5353;
  const IPAddrPort upstream(*ip, port);

  auto [tctx, cancel] = WithTimeout(ctx, d_.timeout);
  const auto start = std::chrono::steady_clock::now();
  // The callback holds self and the writer, keeping both alive however late the exchange finishes.
  auto self = shared_from_this();
  const std::string qname = r.question.front().name;
  d_.exchange(tctx, query, upstream,
              [self, w, r, hadEdns, peerKey, upstream, start, tctx = tctx, cancel = cancel, qname](
                  Result<dns::Message> res) {
                // The deadline is checked before cancel() ends the context, so a timeout is logged
                // differently from other failures.
                const bool expired = Is(tctx.Err(), ErrDeadlineExceeded);
                cancel();
                if (!res) {
                  if (expired) {
                    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                      start);
                    log::Errorf("peer DNS timeout after %v (timeout=%v) for domain=%s to peer %s (%s)%s - error: %v",
                                Duration(took), self->d_.timeout, qname, upstream, peerKey,
                                self->PeerStatusNote(peerKey), res.error());
                  } else {
                    log::Errorf("failed to exchange DNS request with %s (%s) for domain=%s: %v", upstream, peerKey,
                                qname, res.error());
                  }
                  // A stub resolver needs the reply flag and the question to
                  // match the answer to its query.
                  if (Error err = w->WriteMsg(ServFail(r))) log::Errorf("failed writing DNS response: %v", err);
                  return;
                }
                dns::Message reply = std::move(*res);
                auto edes = reply.ExtendedErrors();
                if (!edes.empty()) w->SetLogField("ede", Sprintf("%d %s", edes.front().first, edes.front().second));
                if (!hadEdns) reply.RemoveEdns0();
                w->SetLogField("peer", peerKey);
                reply.hdr.id = r.hdr.id;
                if (Error err = self->WriteReply(*w, r, std::move(reply))) {
                  log::Errorf("failed writing DNS response: %v", err);
                }
              });
}

// Finds the route pattern a name matched, for the status recorder. "*.example.com" matches
// "a.example.com." but not "example.com.", because the name must be strictly longer than
// ".example.com.". With no match, the name itself is returned.
std::string DnsInterceptor::MatchedPattern(const std::string& qname) const {
  std::string name = dns::Fqdn(qname);
  for (const auto& d : d_.route.Domains) {
    std::string pat = dns::Fqdn(Lower(d));
    if (pat.starts_with("*.")) {
      std::string suffix = pat.substr(1);  // ".example.com."
      if (name.size() > suffix.size() && name.ends_with(suffix)) return pat;
    } else if (dns::EqualNames(name, pat)) {
      return pat;
    }
  }
  return name;
}

// Answers are collected before the reply is written. Bookkeeping errors are only logged and never
// hold back the reply.
Error DnsInterceptor::WriteReply(dns::ResponseWriter& w, const dns::Message& query, dns::Message reply) {
  reply.hdr.zero = false;
  if (!reply.answer.empty() && !reply.question.empty()) {
    const std::string resolved = Lower(reply.question.front().name);
    const std::string original = MatchedPattern(resolved);
    std::vector<Prefix> found;
    for (const auto& rr : reply.answer) {
      if (rr.type == dns::type::A) {
        const auto* a = std::get_if<dns::RdA>(&rr.data);
        // An A record must carry a 32-bit address, or it is skipped.
        if (!a || !a->addr.IsValid() || a->addr.BitLen() != 32) {
          log::Tracef("failed to convert A record for domain=%s ip=%v", resolved, a ? a->addr.String() : "");
          continue;
        }
        found.push_back(HostPrefixOf(a->addr));
      } else if (rr.type == dns::type::AAAA) {
        const auto* a = std::get_if<dns::RdAAAA>(&rr.data);
        if (!a || !a->addr.IsValid()) {
          log::Tracef("failed to convert AAAA record for domain=%s ip=%v", resolved, a ? a->addr.String() : "");
          continue;
        }
        found.push_back(HostPrefixOf(a->addr));
      }
    }
    if (!found.empty()) {
      // The asked type decides which families the answer replaces; if the query has no question,
      // the reply's own is used.
      const uint16_t qtype = query.question.empty() ? reply.question.front().qtype : query.question.front().qtype;
      if (Error err = UpdateDomainPrefixes(resolved, original, std::move(found), qtype)) {
        log::Errorf("failed to update domain prefixes: %v", err);
      }
    }
  }
  if (Error err = w.WriteMsg(reply)) return Errorf("failed to write DNS response: %v", err);
  return Error();
}

Error DnsInterceptor::UpdateDomainPrefixes(const std::string& resolved, const std::string& original,
                                           std::vector<Prefix> found, uint16_t qtype) {
  // Never route what no domain answer may claim: another peer's overlay
  // address would be stolen from its owner.
  const iface::Address overlay = d_.overlay ? d_.overlay() : iface::Address{};
  std::vector<Prefix> valid;
  for (const auto& p : found) {
    // A prefix is skipped when ValidateResolvedPrefix returns an error; accepted prefixes are
    // deduplicated.
    if (ValidateResolvedPrefix(p, overlay)) {
      log::Warnf("not routing %s for domain=%s: %v", p, resolved, systemops::ErrRouteNotAllowed);
      continue;
    }
    if (!Contains(valid, p)) valid.push_back(p);
  }
  // The answer speaks for the families it was asked about: an AAAA answer
  // says nothing about the A records.
  bool v4 = qtype != dns::type::AAAA, v6 = qtype != dns::type::A;
  // For other query types, the families present in the raw answer count as covered.
  if (qtype != dns::type::A && qtype != dns::type::AAAA) {
    v4 = v6 = false;
    for (const auto& p : found) (p.Addr().Is4() ? v4 : v6) = true;
  }
  auto covered = [&](const Prefix& p) { return p.Addr().Is4() ? v4 : v6; };

  std::unique_lock lk(mu_);
  // operator[] inserts an empty entry for a new name; it is erased below if nothing ends up
  // stored.
  const std::vector<Prefix> old = interceptedDomains_[resolved];
  std::vector<Prefix> toAdd, toRemove;
  for (const auto& p : valid) {
    if (!Contains(old, p)) toAdd.push_back(p);
  }
  for (const auto& p : old) {
    if (covered(p) && !Contains(valid, p)) toRemove.push_back(p);
  }
  std::vector<Error> errs;
  // Routes are counted with no peer attached. Allowed IPs are counted only while a peer is
  // current; AddAllowedIPs catches up later.
  for (const auto& p : toAdd) {
    if (auto [_, err] = d_.routeRefCounter->Increment(p, refcounter::Empty{}); err) {
      errs.push_back(Errorf("add route for IP %s: %v", p, err));
    }
    if (!currentPeerKey_.empty()) {
      if (Error err = AddAllowedIPLocked(p, currentPeerKey_, resolved)) errs.push_back(err);
    }
  }
  // With KeepRoute, stale prefixes keep their routes and stay stored, so a name's list only grows.
  if (!d_.route.KeepRoute) {
    for (const auto& p : toRemove) {
      if (auto [_, err] = d_.routeRefCounter->Decrement(p); err) {
        errs.push_back(Errorf("remove route for IP %s: %v", p, err));
      }
      if (!currentPeerKey_.empty()) {
        if (auto r = d_.allowedIPsRefCounter->Decrement(p, currentPeerKey_); !r) {
          errs.push_back(Errorf("remove allowed IP %s: %v", p, r.error()));
        }
      }
    }
  }
  const bool removed = !toRemove.empty() && !d_.route.KeepRoute;
  if (!toAdd.empty() || removed) {
    std::vector<Prefix> stored;
    for (const auto& p : old) {
      if (d_.route.KeepRoute || !Contains(toRemove, p)) stored.push_back(p);
    }
    for (const auto& p : toAdd) stored.push_back(p);
    interceptedDomains_[resolved] = stored;
    if (d_.statusRecorder) {
      // The recorder gets the matched pattern without its trailing dot, the resolved name and the
      // full stored list.
      d_.statusRecorder->UpdateResolvedDomainsStates(TrimDot(original), resolved, stored, d_.route.ResourceID());
    }
    if (!toAdd.empty()) {
      log::Debugf("added dynamic route(s) for domain=%s (pattern: domain=%s): %s", resolved, original,
                  JoinPrefixes(toAdd));
    }
    if (removed) {
      log::Debugf("removed dynamic route(s) for domain=%s (pattern: domain=%s): %s", resolved, original,
                  JoinPrefixes(toRemove));
    }
  } else if (old.empty()) {
    interceptedDomains_.erase(resolved);
  }
  return CombineErrors(errs);
}

}  // namespace sl::routemanager::dnsinterceptor
