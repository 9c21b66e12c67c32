/*
 * Answers queries from locally configured custom zones. Update parses zone records into a map
 * keyed by name, type and class. ServeDNS looks up exact and wildcard records and follows CNAME
 * chains, handing A and AAAA targets outside the local zones to an external resolver callback.
 * Every reply passes through Finish, which may pass NXDOMAIN on via WriteContinue or warm up peers
 * in the background. Deliver then filters out addresses of disconnected peers and writes the
 * reply. Dependencies set after construction are guarded by a separate mutex.
 */
#include "dns/local/resolver.hpp"

#include <algorithm>
#include <mutex>

#include "core/env.hpp"
#include "core/log.hpp"

namespace sl::dns {

namespace {

constexpr const char* kWarmupEnv = "SL_DNS_LAZY_WARMUP_TIMEOUT";
constexpr Duration kDefaultWarmup = std::chrono::seconds(2);
// TTL given to records copied from external answers for CNAME targets, whatever TTL upstream
// reported.
constexpr uint32_t kExternalTTL = 60;

// Replaces the first label with '*', so a.b.example. becomes *.b.example.; an unparsable name or
// one with no labels yields nothing.
std::optional<std::string> WildcardOf(const std::string& name) {
  auto labels = SplitLabels(name);
  if (!labels.ok() || labels->empty()) return std::nullopt;
  (*labels)[0] = "*";
  return JoinLabels(*labels);
}

std::optional<IPAddr> AddrOf(const RR& rr) {
  if (const auto* a = std::get_if<RdA>(&rr.data)) return a->addr;
  if (const auto* a = std::get_if<RdAAAA>(&rr.data)) return a->addr;
  return std::nullopt;
}

}  // namespace

// Reads the environment on each call. An unset, empty, unparsable or non-positive value falls back
// to 2 seconds.
Duration LazyWarmupTimeout() {
  auto v = env::LookupNonEmpty(kWarmupEnv);
  if (!v) return kDefaultWarmup;
  auto d = ParseDuration(*v);
  if (!d.ok()) {
    log::Warnf("invalid %s value %q, using default %s: %v", kWarmupEnv, *v, kDefaultWarmup, d.error());
    return kDefaultWarmup;
  }
  if (d->count() <= 0) {
    log::Warnf("non-positive %s value %q, using default %s", kWarmupEnv, *v, kDefaultWarmup);
    return kDefaultWarmup;
  }
  return *d;
}

LocalResolver::LocalResolver() = default;

LocalResolver::~LocalResolver() = default;

void LocalResolver::Stop() {
  // The resolver is shared across configurations; only its warm-up tasks
  // are waited for.
  tasks_.Wait();
}

void LocalResolver::SetPeerConnChecker(PeerConnChecker c) {
  std::lock_guard lock(depsMu_);
  connChecker_ = std::move(c);
}

void LocalResolver::SetPeerActivator(std::shared_ptr<PeerActivator> a) {
  std::lock_guard lock(depsMu_);
  activator_ = std::move(a);
}

void LocalResolver::SetExternalResolver(ExternalResolver r) {
  std::lock_guard lock(depsMu_);
  external_ = std::move(r);
}

std::string LocalResolver::String() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  for (const auto& [k, v] : records_) n += v.size();
  return Sprintf("LocalResolver [%d records]", static_cast<int>(n));
}

// Each record is rendered as zone-file text and parsed back, so one bad record is logged and
// skipped without rejecting its zone. A type outside 0..65535 becomes text that cannot parse. The
// new maps are built without the lock and swapped in whole under the write lock.
void LocalResolver::Update(const std::vector<CustomZone>& zones) {
  std::map<Key, std::vector<RR>> records;
  std::set<std::string> domains;
  std::map<std::string, bool> zoneMap;
  for (const auto& z : zones) {
    zoneMap[Fqdn(ToLowerASCII(z.Domain))] = z.NonAuthoritative;
    for (const auto& rec : z.Records) {
      std::string text = Sprintf("%s %d %s %s %s", rec.Name, rec.TTL, rec.Class,
                                 rec.Type >= 0 && rec.Type <= 0xFFFF ? TypeString(static_cast<uint16_t>(rec.Type))
                                                                       : std::string("TYPE-invalid"),
                                 rec.RData);
      auto rr = ParseRR(text);
      if (!rr.ok()) {
        log::Warnf("failed to register the record (%s): %v", text, rr.error());
        continue;
      }
      std::string name = ToLowerASCII(rr->name);
      domains.insert(name);
      records[{name, rr->type, rr->cls}].push_back(std::move(*rr));
    }
  }
  std::unique_lock lock(mu_);
  records_ = std::move(records);
  domains_ = std::move(domains);
  zones_ = std::move(zoneMap);
}

bool LocalResolver::InLocalZone(const std::string& name) const {
  return ZoneNonAuthoritative(name).has_value();
}

// With zones example. (non-authoritative) and a.example. (authoritative), x.a.example. gives
// false, b.example. gives true, and a name under no zone gives nullopt.
std::optional<bool> LocalResolver::ZoneNonAuthoritative(const std::string& name) const {
  std::string n = Fqdn(ToLowerASCII(name));
  std::shared_lock lock(mu_);
  // The longest zone that contains the name decides.
  std::optional<bool> best;
  size_t bestLen = 0;
  for (const auto& [zone, nonAuth] : zones_) {
    if (IsSubDomain(zone, n) && (!best || zone.size() > bestLen)) {
      best = nonAuth;
      bestLen = zone.size();
    }
  }
  return best;
}

// Expects a lowercased FQDN. NS and SOA never match a wildcard owner.
bool LocalResolver::NameExists(const std::string& name, uint16_t qtype) const {
  std::shared_lock lock(mu_);
  if (domains_.contains(name)) return true;
  if (qtype == type::NS || qtype == type::SOA) return false;
  auto wc = WildcardOf(name);
  return wc && domains_.contains(*wc);
}

// Takes the write lock because a hit rotates the stored list. Records [A1,A2,A3] are returned in
// that order, and the next query gets A2,A3,A1. Wildcard hits have their owner rewritten to the
// queried name.
std::vector<RR> LocalResolver::LookupRecords(const std::string& name, uint16_t qtype, uint16_t qclass) {
  std::unique_lock lock(mu_);
  auto take = [&](const Key& k, bool rewrite) -> std::vector<RR> {
    auto it = records_.find(k);
    if (it == records_.end() || it->second.empty()) return {};
    std::vector<RR> out = it->second;
    if (it->second.size() > 1) {
      // Round robin across queries.
      std::rotate(it->second.begin(), it->second.begin() + 1, it->second.end());
    }
    if (rewrite) {
      for (auto& rr : out) rr.name = name;
    }
    return out;
  };
  auto exact = take({name, qtype, qclass}, false);
  if (!exact.empty()) return exact;
  // A wildcard applies only when the name has no records of any type and the type is not NS or
  // SOA.
  if (qtype == type::NS || qtype == type::SOA || domains_.contains(name)) return {};
  auto wc = WildcardOf(name);
  if (!wc) return {};
  return take({*wc, qtype, qclass}, true);
}

void LocalResolver::ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) {
  if (r.question.empty()) return;
  const Question& q = r.question.front();
  std::string name = Fqdn(ToLowerASCII(q.name));

  Message reply;
  reply.SetReply(r);
  reply.hdr.recursionAvailable = true;
  reply.hdr.authoritative = true;

  auto recs = LookupRecords(name, q.qtype, q.qclass);
  if (!recs.empty()) {
    reply.answer = std::move(recs);
    Finish(ctx, std::move(w), r, std::move(reply));
    return;
  }
  // A CNAME query with no CNAME record skips chain following. It gets NOERROR with an empty answer
  // if the name exists, else NXDOMAIN.
  if (q.qtype == type::CNAME) {
    reply.hdr.rcode = NameExists(name, q.qtype) ? rcode::Success : rcode::NameError;
    Finish(ctx, std::move(w), r, std::move(reply));
    return;
  }

  // Follow the CNAME chain.
  std::string cur = name;
  // Each hop adds its first CNAME record to the answer and then looks up the target for the asked
  // type.
  for (int link = 0; link < kMaxCNAMEChain; ++link) {
    auto cn = LookupRecords(cur, type::CNAME, q.qclass);
    if (cn.empty()) break;
    RR c = cn.front();
    const auto* target = std::get_if<RdName>(&c.data);
    reply.answer.push_back(c);
    if (target == nullptr) break;
    std::string tname = Fqdn(ToLowerASCII(target->target));
    auto trecs = LookupRecords(tname, q.qtype, q.qclass);
    if (!trecs.empty()) {
      reply.answer.insert(reply.answer.end(), trecs.begin(), trecs.end());
      Finish(ctx, std::move(w), r, std::move(reply));
      return;
    }
    // Targets outside every local zone are resolved externally only for A and AAAA; other types
    // get NOTIMP.
    if (!InLocalZone(tname)) {
      if (q.qtype != type::A && q.qtype != type::AAAA) {
        reply.hdr.rcode = rcode::NotImplemented;
        Finish(ctx, std::move(w), r, std::move(reply));
        return;
      }
      ExternalResolver ext;
      {
        std::lock_guard lock(depsMu_);
        ext = external_;
      }
      if (!ext) {
        log::Debugf("no resolver for CNAME target %s outside the local zones", tname);
        reply.hdr.rcode = rcode::ServerFailure;
        Finish(ctx, std::move(w), r, std::move(reply));
        return;
      }
      // The callback may run after ServeDNS returns, so it keeps the resolver alive and owns the
      // reply built so far.
      auto self = shared_from_this();
      uint16_t qtype = q.qtype;
      ext(ctx, tname, qtype,
          [self, ctx, w, r, reply = std::move(reply), tname, qtype](Result<Message> res) mutable {
            reply.hdr.authoritative = false;
            if (!res.ok()) {
              log::Debugf("resolve CNAME target %s: %v", tname, res.error());
              reply.hdr.rcode = rcode::ServerFailure;
            } else {
              size_t added = 0;
              for (const auto& rr : res->answer) {
                if (rr.type != qtype) continue;
                RR copy = rr;
                copy.name = tname;
                copy.ttl = kExternalTTL;
                reply.answer.push_back(std::move(copy));
                ++added;
              }
              // NXDOMAIN is passed on only if upstream said so and no record of the asked type
              // came back; other upstream codes leave the rcode unchanged.
              if (added == 0 && res->hdr.rcode == rcode::NameError) reply.hdr.rcode = rcode::NameError;
            }
            self->Finish(ctx, std::move(w), r, std::move(reply));
          });
      return;
    }
    // A target that is itself an alias continues the loop from that target.
    if (auto next = LookupRecords(tname, type::CNAME, q.qclass); !next.empty()) {
      cur = tname;
      continue;
    }
    reply.hdr.rcode = NameExists(tname, q.qtype) ? rcode::Success : rcode::NameError;
    Finish(ctx, std::move(w), r, std::move(reply));
    return;
  }
  // Reached when the chain ends without a final answer or hits kMaxCNAMEChain. Only an empty
  // answer gets an rcode here, so a partial chain is sent as it is.
  if (reply.answer.empty()) {
    reply.hdr.rcode = NameExists(name, q.qtype) ? rcode::Success : rcode::NameError;
  }
  Finish(ctx, std::move(w), r, std::move(reply));
}

// Every reply goes through here. In a non-authoritative zone an NXDOMAIN is not written;
// WriteContinue is called instead.
void LocalResolver::Finish(const Context& ctx, ResponseWriterPtr w, const Message& r, Message reply) {
  std::string name = Fqdn(ToLowerASCII(r.question.front().name));
  auto nonAuth = ZoneNonAuthoritative(name);
  if (reply.hdr.rcode == rcode::NameError && nonAuth.value_or(false)) {
    WriteContinue(*w, r);
    return;
  }
  std::shared_ptr<PeerActivator> act;
  {
    std::lock_guard lock(depsMu_);
    act = activator_;
  }
  // Warm-up runs only for two or more answers in a non-authoritative zone with an activator set.
  // The reply is then written from a background task after ActivatePeers returns, with its context
  // limited by LazyWarmupTimeout. Stop waits for these tasks.
  if (reply.answer.size() >= 2 && nonAuth.value_or(false) && act) {
    std::vector<IPAddr> ips;
    for (const auto& rr : reply.answer) {
      if (auto ip = AddrOf(rr)) ips.push_back(*ip);
    }
    if (!ips.empty()) {
      auto self = shared_from_this();
      tasks_.Go([self, act, ctx, w, r, reply = std::move(reply), ips]() mutable {
        auto [wctx, cancel] = WithTimeout(ctx, LazyWarmupTimeout());
        act->ActivatePeers(wctx, ips);
        cancel();
        self->Deliver(*w, r, std::move(reply));
      });
      return;
    }
  }
  Deliver(*w, r, std::move(reply));
}

void LocalResolver::Deliver(ResponseWriter& w, const Message& r, Message reply) {
  PeerConnChecker check;
  {
    std::lock_guard lock(depsMu_);
    check = connChecker_;
  }
  // Only an explicit false from the checker drops an address. nullopt keeps it, and records
  // without an address are kept.
  if (reply.answer.size() >= 2 && check) {
    std::vector<RR> kept;
    size_t addrs = 0, dropped = 0;
    for (const auto& rr : reply.answer) {
      auto ip = AddrOf(rr);
      if (ip) ++addrs;
      if (ip && check(*ip) == std::optional<bool>(false)) {
        ++dropped;
        continue;
      }
      kept.push_back(rr);
    }
    std::string name = r.question.front().name;
    // If every address would be dropped, the unfiltered answer is sent. For example, three A
    // records with two disconnected peers leave one, while three with three disconnected leave all
    // three.
    if (dropped > 0 && dropped == addrs) {
      log::Tracef("all %d answers for %s point at disconnected peers; returning the original list",
                  static_cast<int>(addrs), name);
    } else if (dropped > 0) {
      log::Tracef("dropped %d disconnected-peer answer(s) for %s, returning %d", static_cast<int>(dropped), name,
                  static_cast<int>(kept.size()));
      reply.answer = std::move(kept);
    }
  }
  if (auto err = w.WriteMsg(reply)) log::Debugf("write local answer for %s: %v", r.question.front().name, err);
}

}  // namespace sl::dns
