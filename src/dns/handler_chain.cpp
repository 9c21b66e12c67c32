/*
 * Routes each DNS query through an ordered list of handlers. Entries are kept sorted by descending
 * priority and, within one priority, by more dots first, and each query walks its own snapshot of
 * that list. Each handler gets a ChainWriter tied to its position. If the handler writes the
 * continue signal, the walk resumes at the next matching entry; otherwise the answer goes to the
 * client's writer. When nothing matches, the walk answers Refused, and internal resolution reuses
 * the same walk with a collecting writer and a priority cap.
 */
#include "dns/handler_chain.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "core/random.hpp"

namespace sl::dns {

// Continue is NXDOMAIN with the header's zero bit set. An NXDOMAIN with that bit clear is passed
// to the client as a real answer.
bool IsContinue(const Message& m) { return m.hdr.rcode == rcode::NameError && m.hdr.zero; }

// The write result is discarded, because a ChainWriter turns this message into a step to the next
// handler rather than a reply.
void WriteContinue(ResponseWriter& w, const Message& r) {
  Message m;
  m.SetRcode(r, rcode::NameError);
  m.hdr.zero = true;
  (void)w.WriteMsg(m);
}

namespace {

int CountDots(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '.')); }

bool HasSuffixLabel(std::string_view name, std::string_view pattern) {
  // name ends with "." + pattern
  if (name.size() <= pattern.size()) return false;
  // Requires a dot just before the suffix, so "a.example.com." matches "example.com." but
  // "badexample.com." does not. An equal name never matches, since it must be longer.
  return name.substr(name.size() - pattern.size()) == pattern && name[name.size() - pattern.size() - 1] == '.';
}

// Root "." catches every name. A wildcard "*.x." matches only names below x, never x itself.
// Otherwise exact names match, and names below the pattern match only when the handler asked for
// subdomains.
bool Matches(const HandlerEntry& e, std::string_view qname) {
  if (e.pattern == ".") return true;
  if (e.isWildcard) return HasSuffixLabel(qname, e.pattern);
  if (EqualNames(qname, e.pattern)) return true;
  return e.matchSubdomains && HasSuffixLabel(qname, e.pattern);
}

// One walk over the chain for one query.
struct Walk : std::enable_shared_from_this<Walk> {
  // This is the walk's own copy of the chain, so handlers added or removed during the query do not
  // shift the indexes that ChainWriters hold.
  std::vector<HandlerEntry> entries;
  Context ctx;
  ResponseWriterPtr out;
  Message req;
  std::string qname;
  int maxPriority = 0;
  // When set, entries with a priority above maxPriority are skipped.
  bool limited = false;
  log::Entry logger;

  void Next(size_t from);
};

// Given to one handler for one step of a walk. It shares ownership of the walk, so a handler that
// answers later from another thread still finds it alive.
class ChainWriter final : public ResponseWriter {
 public:
  ChainWriter(std::shared_ptr<Walk> walk, size_t index) : walk_(std::move(walk)), index_(index) {}

  Error WriteMsg(const Message& m) override {
    // Only the first write counts; a second write gets an error and is not forwarded.
    if (written_.exchange(true)) return Errorf("dns response already written");
    const HandlerEntry& e = walk_->entries[index_];
    if (IsContinue(m)) {
      // Continues from the management cache handler are not traced.
      if (e.priority != PriorityMgmtCache) {
        walk_->logger.Tracef("handler requested continue for domain=%s", walk_->qname);
      }
      // The walk resumes on the writing thread, inside this WriteMsg call, and the handler's write
      // returns only after the next handler's ServeDNS returns.
      walk_->Next(index_ + 1);
      return Error();
    }
    log::Entry l = walk_->logger;
    // The trace line carries the fields this handler set through SetLogField.
    for (const auto& [k, v] : fields_) l = l.WithField(k, v);
    if (m.hdr.truncated) l = l.WithField("truncated", true);
    l.WithField("handler", e.handler->ID()).WithField("rcode", RcodeString(m.hdr.rcode)).Tracef(
        "response for domain=%s answers=%d", walk_->qname, static_cast<int>(m.answer.size()));
    return walk_->out->WriteMsg(m);
  }
  IPAddrPort LocalAddr() const override { return walk_->out->LocalAddr(); }
  IPAddrPort RemoteAddr() const override { return walk_->out->RemoteAddr(); }
  std::string_view Network() const override { return walk_->out->Network(); }
  // Fields are also passed to the client's writer straight away, so they reach it even if a later
  // handler gives the answer.
  void SetLogField(const std::string& key, const std::string& value) override {
    fields_.emplace_back(key, value);
    walk_->out->SetLogField(key, value);
  }

 private:
  std::shared_ptr<Walk> walk_;
  size_t index_;
  std::atomic<bool> written_{false};
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Hands the query to the first matching, non-skipped entry at or after from, then returns. The
// walk goes further only if that handler writes continue.
void Walk::Next(size_t from) {
  for (size_t i = from; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (limited && e.priority > maxPriority) continue;
    if (!Matches(e, qname)) continue;
    auto w = std::make_shared<ChainWriter>(shared_from_this(), i);
    e.handler->ServeDNS(ctx, std::move(w), req);
    return;
  }
  // The question is non-empty here, because StartWalk answers empty questions before any walk
  // begins.
  const auto& q = req.question.front();
  logger.Tracef("no handler found for domain=%s type=%s class=%s", qname, TypeString(q.qtype), ClassString(q.qclass));
  Message m;
  // When no handler is left, the walk answers Refused, which ResolveInternalAsync turns into an
  // error.
  m.SetRcode(req, rcode::Refused);
  (void)out->WriteMsg(m);
}

}  // namespace

void HandlerChain::AddHandler(std::string_view pattern, std::shared_ptr<Handler> handler, int priority) {
  HandlerEntry e;
  // Patterns are lower-cased and made fully qualified, so "Example.com" and "example.com." name
  // the same entry.
  e.origPattern = Fqdn(ToLowerASCII(pattern));
  e.isWildcard = e.origPattern.starts_with("*.");
  // The "*." prefix is stripped for matching but kept in origPattern, which together with priority
  // identifies an entry.
  e.pattern = e.isWildcard ? e.origPattern.substr(2) : e.origPattern;
  e.matchSubdomains = handler->MatchSubdomains();
  e.handler = std::move(handler);
  e.priority = priority;
  int dots = CountDots(e.pattern);

  std::unique_lock lock(mu_);
  // Re-adding the same pattern at the same priority replaces the old entry.
  std::erase_if(handlers_,
                [&](const HandlerEntry& x) { return x.origPattern == e.origPattern && x.priority == priority; });
  // Inserts before the first entry with a lower priority, or with equal priority and fewer dots.
  // For example, at priority 100, "a.b.c." (3 dots) goes ahead of "b.c." (2 dots), and a tie goes
  // after the entries already there.
  auto pos = std::find_if(handlers_.begin(), handlers_.end(), [&](const HandlerEntry& x) {
    return x.priority < priority || (x.priority == priority && CountDots(x.pattern) < dots);
  });
  handlers_.insert(pos, std::move(e));
}

// Removes only the entry whose normalised pattern and priority both match.
void HandlerChain::RemoveHandler(std::string_view pattern, int priority) {
  std::string orig = Fqdn(ToLowerASCII(pattern));
  std::unique_lock lock(mu_);
  std::erase_if(handlers_, [&](const HandlerEntry& x) { return x.origPattern == orig && x.priority == priority; });
}

// True for an entry with this pattern at any priority.
bool HandlerChain::HasHandlers(std::string_view pattern) const {
  std::string orig = Fqdn(ToLowerASCII(pattern));
  std::shared_lock lock(mu_);
  return std::any_of(handlers_.begin(), handlers_.end(), [&](const HandlerEntry& x) { return x.origPattern == orig; });
}

// True when a catch-all "." entry exists at or below maxPriority, which means a limited walk with
// that cap ends at a handler rather than at Refused.
bool HandlerChain::HasRootHandlerAtOrBelow(int maxPriority) const {
  std::shared_lock lock(mu_);
  return std::any_of(handlers_.begin(), handlers_.end(),
                     [&](const HandlerEntry& x) { return x.pattern == "." && x.priority <= maxPriority; });
}

// Returns a copy, so a walk runs without holding the lock and is unaffected by later changes.
std::vector<HandlerEntry> HandlerChain::Entries() const {
  std::shared_lock lock(mu_);
  return handlers_;
}

namespace {

void StartWalk(std::vector<HandlerEntry> entries, const Context& ctx, ResponseWriterPtr w, const Message& r,
               bool limited, int maxPriority) {
  if (r.question.empty()) {
    // Nothing to route by; every service answers this the same way, and a
    // writer left unanswered would hold its connection's slot.
    Message resp;
    resp.SetRcode(r, rcode::FormatError);
    (void)w->WriteMsg(resp);
    return;
  }
  auto walk = std::make_shared<Walk>();
  walk->entries = std::move(entries);
  walk->ctx = ctx;
  walk->out = std::move(w);
  walk->req = r;
  // The name is lower-cased once and written into the request copy, so handlers see the same form
  // that matching used.
  walk->qname = ToLowerASCII(r.question.front().name);
  walk->req.question.front().name = walk->qname;
  walk->maxPriority = maxPriority;
  walk->limited = limited;
  // A random request id ties together every trace line of one walk.
  walk->logger = log::WithField("request_id", RandomHex(4))
                     .WithField("dns_id", Sprintf("%04x", r.hdr.id))
                     .WithField("client", walk->out->RemoteAddr().String());
  // Once this function returns, the walk is kept alive only by the ChainWriters handed to
  // handlers.
  walk->Next(0);
}

}  // namespace

void HandlerChain::ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) const {
  StartWalk(Entries(), ctx, std::move(w), r, false, 0);
}

void HandlerChain::ServeDNSLimited(const Context& ctx, ResponseWriterPtr w, const Message& r, int maxPriority) const {
  StartWalk(Entries(), ctx, std::move(w), r, true, maxPriority);
}

namespace {

// Collects the first answer of an internal resolution.
class InternalWriter final : public ResponseWriter {
 public:
  explicit InternalWriter(std::function<void(const Message&)> f) : f_(std::move(f)) {}
  // Every write goes to f_, which decides what the message means.
  Error WriteMsg(const Message& m) override {
    f_(m);
    return Error();
  }
  IPAddrPort LocalAddr() const override { return IPAddrPort(IPAddr::V4(127, 0, 0, 1), 53); }
  IPAddrPort RemoteAddr() const override { return IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0); }
  std::string_view Network() const override { return "udp"; }

 private:
  std::function<void(const Message&)> f_;
};

}  // namespace

// Reports the first of three outcomes: an answer, a Refused turned into an error, or the end of
// ctx. The finished flag drops any that come later.
void HandlerChain::ResolveInternalAsync(const Context& ctx, const Message& r, int maxPriority,
                                        ResolveDone done) const {
  if (r.question.empty()) {
    done(Errorf("empty question"));
    return;
  }
  struct State {
    std::mutex mu;
    bool finished = false;
    ResolveDone done;
    AfterFunc stop;
  };
  auto st = std::make_shared<State>();
  st->done = std::move(done);
  std::string name = r.question.front().name;
  // done is moved out under the lock but called after releasing it, so the callback never runs
  // with mu held.
  auto finish = [st](Result<Message> res) {
    ResolveDone d;
    {
      std::lock_guard lock(st->mu);
      if (st->finished) return;
      st->finished = true;
      d = std::move(st->done);
    }
    // Once a result is in, the context hook is no longer needed.
    st->stop.Stop();
    d(std::move(res));
  };
  auto w = std::make_shared<InternalWriter>([finish, name, maxPriority](const Message& m) {
    if (m.hdr.rcode == rcode::Refused) {
      finish(Errorf("no handler resolved %s at priority ≤ %d", name, maxPriority));
    } else {
      finish(m);
    }
  });
  {
    // The hook is registered before mu is taken, because finish takes mu.
    AfterFunc af = ctx.OnDone([finish, ctx, name] { finish(Errorf("resolve %s: %w", name, ctx.Err())); });
    std::lock_guard lock(st->mu);
    st->stop = af;
  }
  // When ctx has already ended, no walk is started, and the result comes from the context hook.
  if (ctx.Done()) return;

  StartWalk(Entries(), ctx, std::move(w), r, true, maxPriority);
}

// Blocks until done has been called. mu, cv and out live in this frame, which stays alive because
// the frame waits for them.
Result<Message> HandlerChain::ResolveInternal(const Context& ctx, const Message& r, int maxPriority) const {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Message>> out;
  ResolveInternalAsync(ctx, r, maxPriority, [&](Result<Message> res) {
    std::lock_guard lock(mu);
    out.emplace(std::move(res));
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // Waiting on out rather than on a bare notify also covers a callback that ran before the wait
  // began, including one called synchronously inside ResolveInternalAsync.
  cv.wait(lock, [&] { return out.has_value(); });
  return std::move(*out);
}

}  // namespace sl::dns
