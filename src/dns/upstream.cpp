/*
 * Races one query across every configured server group and writes back whichever usable answer
 * arrives first. ServeDNS builds a shared Race with a copy of the query, the writer and a
 * cancelable context. RunGroup and TryServer then walk each group's servers in order through the
 * UpstreamClient. Each group ends in exactly one GroupDone call, which counts down Race::pending.
 * The first group with an answer wins and cancels the rest. The last group to finish logs the
 * collected failures and, when nobody won and the caller is still waiting, sends SERVFAIL.
 * Per-server success and failure times are kept in health_ under a shared mutex.
 */
#include "dns/upstream.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>

#include "core/log.hpp"

namespace sl::dns {

namespace {

// Extended errors after which a SERVFAIL or REFUSED is final: DNSSEC
// validation failures and deliberate blocking.
bool FinalEDE(uint16_t code) {
  // Membership test on a fixed set of extended error codes; any code outside it leaves the
  // SERVFAIL or REFUSED retryable.
  static const std::set<uint16_t> kCodes{1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 18};
  return kCodes.contains(code);
}

std::string JoinFailures(const std::vector<std::pair<std::string, std::string>>& f) {
  std::string out;
  for (const auto& [server, reason] : f) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%s=%s", server, reason);
  }
  return out;
}

}  // namespace

// State shared by every group and server attempt of one query; it lives as long as any pending
// callback holds the shared_ptr.
struct UpstreamResolver::Race {
  Context reqCtx;
  ResponseWriterPtr w;
  Message query;
  uint16_t clientMax = 512;
  bool addEdns = false;
  std::string net;
  Context ctx;
  CancelFunc cancel;
  AfterFunc reqStop;
  // Snapshot of the resolver's groups when the query arrived, so AddGroup during a race does not
  // change the indexes that TryServer uses.
  std::vector<std::vector<IPAddrPort>> groups;
  int totalServers = 0;

  std::mutex mu;
  // Groups that have not yet called GroupDone; the call that brings it to zero does the final
  // logging and the fallback reply.
  size_t pending = 0;
  // Set by the first answer only, under mu, so a later answer from another group is never written.
  bool won = false;
  std::vector<std::pair<std::string, std::string>> failures;
};

UpstreamResolver::UpstreamResolver(const Context& parent, std::shared_ptr<UpstreamClient> client, std::string domain,
                                   UpstreamOptions opts)
    : client_(std::move(client)), domain_(std::move(domain)), opts_(std::move(opts)) {
  // The resolver's own child context: Stop and the destructor cancel it, and every race context
  // derives from it.
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

UpstreamResolver::~UpstreamResolver() { cancel_(); }

void UpstreamResolver::AddGroup(std::vector<IPAddrPort> servers) {
  std::lock_guard lock(groupsMu_);
  groups_.push_back(std::move(servers));
}

std::vector<std::vector<IPAddrPort>> UpstreamResolver::Groups() const {
  std::lock_guard lock(groupsMu_);
  return groups_;
}

std::string UpstreamResolver::ID() const {
  std::string in = domain_ + ":";
  for (const auto& g : Groups()) {
    in += "[";
    for (const auto& s : g) in += s.String() + "|";
    in += "]";
  }
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  std::string out = "upstream-";
  static const char* d = "0123456789abcdef";
  // Hex-encodes only the first 8 digest bytes, high nibble first: a byte 0xA7 becomes "a7".
  for (int i = 0; i < 8; ++i) {
    out.push_back(d[h[i] >> 4]);
    out.push_back(d[h[i] & 0xF]);
  }
  return out;
}

std::string UpstreamResolver::String() const {
  std::vector<std::string> all;
  for (const auto& g : Groups()) {
    for (const auto& s : g) all.push_back(s.String());
  }
  return Sprintf("Upstream %v", all);
}

void UpstreamResolver::Stop() {
  log::Debugf("stopping serving DNS for upstreams %s", String());
  cancel_();
}

std::map<std::string, UpstreamHealth> UpstreamResolver::Health() const {
  std::shared_lock lock(healthMu_);
  return health_;
}

void UpstreamResolver::RecordOk(const std::string& server) {
  std::unique_lock lock(healthMu_);
  health_[server].LastOk = Time::Now();
}

void UpstreamResolver::RecordFail(const std::string& server, const std::string& reason) {
  std::unique_lock lock(healthMu_);
  auto& h = health_[server];
  h.LastFail = Time::Now();
  h.LastErr = reason;
}

void UpstreamResolver::ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) {
  // A query with no question gets no reply at all, because GroupDone reads question.front().
  if (r.question.empty()) return;
  auto race = std::make_shared<Race>();
  race->query = r;
  // Only a query with no additional records gets its authenticated-data bit set before forwarding.
  if (race->query.extra.empty()) race->query.hdr.authenticatedData = true;
  // A stopped resolver drops the query without writing anything.
  if (ctx_.Done()) {
    log::Tracef("%s has been stopped", String());
    return;
  }
  race->reqCtx = ctx;
  race->w = std::move(w);
  race->net = std::string(race->w->Network());
  race->clientMax = race->query.UDPSize();
  // When the client sent no OPT record, TryServer adds one for the upstream and the answer has it
  // removed again.
  race->addEdns = race->query.Edns0() == nullptr;
  race->groups = Groups();
  for (const auto& g : race->groups) race->totalServers += static_cast<int>(g.size());
  std::tie(race->ctx, race->cancel) = WithCancel(ctx_);

  // With no groups a single pass through GroupDone, with no answer, makes the client get SERVFAIL
  // at once.
  if (race->groups.empty()) {
    race->pending = 1;
    GroupDone(race, std::nullopt);
    return;
  }
  race->pending = race->groups.size();
  // The caller giving up stops the race.
  race->reqStop = ctx.OnDone([c = race->cancel] { c(); });
  for (size_t g = 0; g < race->groups.size(); ++g) RunGroup(race, g);
}

void UpstreamResolver::RunGroup(std::shared_ptr<Race> race, size_t group) {
  size_t n = race->groups[group].size();
  // An empty group counts as finished with no answer, so pending still reaches zero.
  if (n == 0) {
    GroupDone(race, std::nullopt);
    return;
  }
  Context gctx;
  CancelFunc gcancel;
  // Only a group with several servers gets an overall deadline; a lone server is bounded just by
  // its per-server timeout.
  if (n > 1) {
    std::tie(gctx, gcancel) = WithTimeout(race->ctx, opts_.groupTimeout);
  } else {
    std::tie(gctx, gcancel) = WithCancel(race->ctx);
  }
  TryServer(std::move(race), group, 0, gctx, std::make_shared<CancelFunc>(gcancel));
}

void UpstreamResolver::TryServer(std::shared_ptr<Race> race, size_t group, size_t index, Context groupCtx,
                                 std::shared_ptr<CancelFunc> groupCancel) {
  const auto& servers = race->groups[group];
  // Past the last server, or once the group's deadline or the race has ended, the group reports no
  // answer. It cancels its context first to release the timer.
  if (index >= servers.size() || groupCtx.Done()) {
    (*groupCancel)();
    GroupDone(race, std::nullopt);
    return;
  }
  size_t n = servers.size();
  Duration per = opts_.upstreamTimeout;
  // Several servers split the group limit but each gets at least minServerTimeout. With the
  // defaults and 3 servers, 5s/3 is about 1.67s, raised to 2s. The 5s group deadline then leaves
  // the third server at most 1s.
  if (n > 1) per = std::max(Duration(opts_.groupTimeout / static_cast<int64_t>(n)), opts_.minServerTimeout);
  // Plain variables: the callback below captures them.
  auto limited = WithTimeout(groupCtx, per);
  Context tctx = limited.first;
  CancelFunc tcancel = limited.second;

  Message q = race->query;
  if (race->addEdns) q.SetEdns0(UpstreamUDPSize(opts_.mtu), false);
  ExchangeParams p;
  p.server = servers[index];
  p.clientNetwork = race->net;
  p.mtu = opts_.mtu;
  p.clientMaxSize = race->clientMax;
  auto start = SteadyClock::now();
  auto self = shared_from_this();
  std::string server = p.server.String();
  client_->Exchange(
      tctx, q, p,
      [self, race, group, index, groupCtx, groupCancel, tcancel, start, server](Result<ExchangeResult> res) {
        // Releases this attempt's timer as soon as the exchange reports back, whatever the
        // outcome.
        tcancel();
        // Each failure is added to the race's list and moves on to the next server of the same
        // group. Only failures that reflect the server reach its health record.
        auto fail = [&](std::string reason, bool record) {
          if (record) self->RecordFail(server, reason);
          {
            std::lock_guard lock(race->mu);
            race->failures.emplace_back(server, std::move(reason));
          }
          self->TryServer(race, group, index + 1, groupCtx, groupCancel);
        };
        if (!res.ok()) {
          const Error& err = res.error();
          // Cancellation comes from the race being won or the caller leaving, so it is not held
          // against the server.
          if (Is(err, ErrCanceled)) return fail("canceled", false);
          if (Is(err, ErrDeadlineExceeded)) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
            std::string reason = Sprintf("timeout after %v", Duration(elapsed));
            if (self->opts_.routePeer) {
              if (auto ip = IPAddrPort::Parse(server); ip.ok()) {
                if (auto peer = self->opts_.routePeer(ip->Addr())) {
                  reason += Sprintf(" (routes through Skylace peer %s)", *peer);
                }
              }
            }
            return fail(reason, true);
          }
          return fail(err.Message(), true);
        }
        ExchangeResult& ans = *res;
        // A reply without the response bit is rejected.
        if (!ans.msg.hdr.response) return fail("no response", true);
        // The server answered, so it is marked healthy even if the rcode below sends the query to
        // the next server.
        self->RecordOk(server);
        std::string edeName;
        // SERVFAIL or REFUSED is accepted only with an extended error from the final set.
        // Otherwise the next server is tried, without a health failure.
        if (ans.msg.hdr.rcode == rcode::ServerFailure || ans.msg.hdr.rcode == rcode::Refused) {
          bool final = false;
          for (const auto& [code, text] : ans.msg.ExtendedErrors()) {
            if (FinalEDE(code)) {
              final = true;
              auto name = ExtendedErrorName(code);
              edeName = name.empty() ? Sprintf("EDE %d", code) : std::string(name);
              break;
            }
          }
          if (!final) return fail(RcodeString(ans.msg.hdr.rcode), false);
        }
        if (race->addEdns) ans.msg.RemoveEdns0();
        // Clears the reserved header bit before the answer goes back to the client.
        ans.msg.hdr.zero = false;
        race->w->SetLogField("upstream", server);
        race->w->SetLogField("upstream_protocol", ans.protocol);
        if (!edeName.empty()) race->w->SetLogField("ede", edeName);
        (*groupCancel)();
        self->GroupDone(race, std::move(ans));
      });
}

void UpstreamResolver::GroupDone(const std::shared_ptr<Race>& race, std::optional<ExchangeResult> answer) {
  bool write = false, last = false, won = false;
  std::vector<std::pair<std::string, std::string>> failures;
  {
    std::lock_guard lock(race->mu);
    if (answer && !race->won) {
      race->won = true;
      write = true;
    }
    // Every GroupDone call decrements pending, with or without an answer, so exactly one caller
    // sees last.
    last = --race->pending == 0;
    won = race->won;
    if (last) failures = race->failures;
  }
  std::string qname = race->query.question.front().name;
  if (write) {
    // The losers are cancelled; their cancellation is not a server failure.
    if (race->cancel) race->cancel();
    if (auto err = race->w->WriteMsg(answer->msg)) {
      log::Errorf("failed to write DNS response for question domain=%s: %s", qname, err);
    }
  }
  if (!last) return;
  // Detaches the caller-cancel callback so it no longer fires into a finished race.
  race->reqStop.Stop();
  if (!failures.empty()) {
    std::string text = Sprintf("%d/%d upstreams failed for domain=%s: %s", static_cast<int>(failures.size()),
                               race->totalServers, domain_, JoinFailures(failures));
    // Failures are only a warning when some group still answered; otherwise they are logged as an
    // error.
    if (won) log::Warnf("%s", text);
    else log::Errorf("%s", text);
  }
  if (race->cancel) race->cancel();
  if (won) return;
  // A caller that has already given up gets no SERVFAIL.
  if (race->reqCtx.Done()) return;
  Message m;
  m.SetRcode(race->query, rcode::ServerFailure);
  if (auto err = race->w->WriteMsg(m)) log::Errorf("write error response for domain=%s: %s", qname, err);
}

}  // namespace sl::dns
