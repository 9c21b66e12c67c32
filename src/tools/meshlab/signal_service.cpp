/*
 * Routes sealed signal messages between peers over gRPC. Each ConnectStream call becomes a
 * SignalStream that reads its peer header and registers itself in the shared SignalHub under the
 * peer's canonical key. Each Send or stream read goes through RouteWithFaults, which applies any
 * matching admin fault, then Route, which appends to the recipient stream's bounded queue. A
 * stream writes one queued message at a time and issues Finish only after its header send and
 * write are done; this state sits under the stream's own mutex, and gRPC calls are made outside
 * it. The hub's mutex guards the stream map, faults, counters and per-sender tallies, and hub
 * methods copy streams out before calling them.
 */
#include "tools/meshlab/signal_service.hpp"

#include <algorithm>

#include "core/format.hpp"
#include "core/log.hpp"
#include "signal/client/client.hpp"

namespace sl::meshlab {

using signalexchange::EncryptedMessage;

namespace {

// A recipient that does not read holds at most this many messages; senders
// then hear ResourceExhausted instead of the lab growing without bound.
constexpr size_t kMaxQueue = 1024;
// Upper bound on a delay fault's hold: a fault asking for 45s holds the message for 30s.
constexpr Duration kMaxDelay = std::chrono::seconds(30);

// Keys are compared in their canonical text form.
std::optional<std::string> CanonicalKey(std::string_view text) {
  // Parses and re-prints the key, so two spellings of the same key map to one text; text that does
  // not parse gives nullopt.
  auto k = WgKey::Parse(text);
  if (!k) return std::nullopt;
  return k->String();
}

// "*" selects every peer; any other selector must equal the canonical key exactly.
bool Matches(const std::string& selector, const std::string& peer) { return selector == "*" || selector == peer; }

}  // namespace

// ---- one registered stream

class SignalStream final : public grpc::ServerBidiReactor<EncryptedMessage, EncryptedMessage> {
 public:
  // Queued: appended. Gone: the stream is finishing and takes no more. Full: kMaxQueue messages
  // already wait.
  enum class Put { Queued, Gone, Full };

  SignalStream(std::shared_ptr<SignalHub> hub, grpc::CallbackServerContext* ctx) : hub_(std::move(hub)), ctx_(ctx) {}

  // The reactor keeps itself alive until gRPC is done with it; the hub and
  // routers hold further references, so a late router finds a finished
  // stream rather than freed memory.
  static SignalStream* Create(std::shared_ptr<SignalHub> hub, grpc::CallbackServerContext* ctx, bool serving) {
    auto s = std::make_shared<SignalStream>(std::move(hub), ctx);
    // self_ is the reference OnDone releases; without it the reactor would die when s goes out of
    // scope here.
    s->self_ = s;
    s->Begin(serving);
    return s.get();
  }

  const std::string& Peer() const { return peer_; }

  // Appends m; no gRPC call (the hub holds its lock). Kick() starts writing.
  Put Enqueue(EncryptedMessage m) {
    std::lock_guard lk(mu_);
    // A finishing stream refuses, so Route answers NOT_FOUND instead of queuing into a stream that
    // will write no more.
    if (finishing_) return Put::Gone;
    // With 1024 messages waiting, the 1025th is refused as Full.
    if (queue_.size() >= kMaxQueue) return Put::Full;
    queue_.push_back(std::move(m));
    return Put::Queued;
  }

  void Kick() { Continue(); }

  // Ends the stream and hands back what it had not delivered; no gRPC call.
  std::deque<EncryptedMessage> Retire(const grpc::Status& st) {
    std::lock_guard lk(mu_);
    // Only the first retirement counts: a later call keeps the first status and returns nothing,
    // so messages are never handed over twice.
    if (finishing_) return {};
    finishing_ = true;
    final_ = st;
    return std::exchange(queue_, {});
  }

  // Puts an older stream's undelivered messages in front; no gRPC call.
  void Adopt(std::deque<EncryptedMessage> older) {
    std::lock_guard lk(mu_);
    // The older stream's messages were accepted earlier, so they go in front and are written
    // before anything this stream already holds.
    queue_.insert(queue_.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  }

  void End(const grpc::Status& st) {
    // Undelivered messages of an ended stream are counted as dropped; Continue then issues Finish
    // once no header send or write is pending.
    size_t dropped = Retire(st).size();
    if (dropped > 0) hub_->Bump("dropped", dropped);
    Continue();
  }

  // A stalled stream still accepts messages up to kMaxQueue, but Continue starts no writes until
  // it is unstalled.
  void SetStalled(bool stalled) {
    {
      std::lock_guard lk(mu_);
      stalled_ = stalled;
    }
    Continue();
  }

  SignalStreamView View() const {
    std::lock_guard lk(mu_);
    return SignalStreamView{peer_, stalled_, queue_.size(), delivered_};
  }

  void OnSendInitialMetadataDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      // Writes and Finish wait for the initial headers; if they fail to send, the stream ends with
      // CANCELLED.
      initialPending_ = false;
      if (!ok && !finishing_) {
        finishing_ = true;
        final_ = grpc::Status(grpc::StatusCode::CANCELLED, "send headers failed");
      }
    }
    Continue();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lk(mu_);
      // Each completed write lets Continue start the next message; after a failed write the stream
      // finishes and the messages still queued are not written.
      writing_ = false;
      if (ok) {
        delivered_++;
      } else if (!finishing_) {
        finishing_ = true;
        final_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
      }
    }
    if (ok) hub_->Bump("delivered");
    Continue();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The peer half-closed or went away.
      End(grpc::Status::OK);
      return;
    }
    // registered_ is false for a no-header stream, whose incoming messages are read and ignored.
    if (registered_) {
      auto from = CanonicalKey(in_.key());
      if (!from || *from != peer_) {
        // Only the stream's own peer may send on it.
        log::WithField("peer", peer_).Warnf("meshlab: signal message on the stream claims another sender; dropped");
        hub_->Bump("dropped");
      } else {
        // RouteWithFaults copies the message into its closure, so in_ can take the next read even
        // while a delay fault holds this one; a stream sender gets no reply, so a failed route
        // only counts as dropped.
        hub_->RouteWithFaults(in_, false, nullptr, [hub = hub_](grpc::Status st) {
          if (!st.ok()) hub->Bump("dropped");
        });
      }
    }
    {
      std::lock_guard lk(mu_);
      // No new read once the stream is finishing, so gRPC can reach OnDone.
      if (finishing_) return;
    }
    StartRead(&in_);
  }

  // Client cancellation ends the stream like a retirement; its queued messages count as dropped.
  void OnCancel() override { End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }

  void OnDone() override {
    // Unregister erases the map entry only if it still points here, so a replaced stream finishing
    // late does not evict its successor.
    if (registered_) hub_->Unregister(this);
    // May free this object: nothing after it.
    auto keep = std::move(self_);
  }

 private:
  void Begin(bool serving) {
    // Counted for every stream, including those refused below.
    hub_->Bump("ConnectStream");
    std::optional<std::string> peer;
    auto it = ctx_->client_metadata().find(signal::kHeaderPeerID);
    // The header must parse as a key; its canonical form becomes peer_ before the serving and
    // fault checks.
    if (it != ctx_->client_metadata().end()) peer = CanonicalKey(std::string_view(it->second.data(), it->second.size()));
    if (!peer) {
      FinishNow(grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                             Sprintf("missing or invalid %s header", signal::kHeaderPeerID)));
      return;
    }
    peer_ = *peer;
    if (!serving) {
      FinishNow(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
      return;
    }
    // A refuse fault answers with its own code and message, and one use of the fault is consumed.
    if (auto f = hub_->TakeFault({"refuse"}, peer_)) {
      FinishNow(grpc::Status(static_cast<grpc::StatusCode>(f->code), f->message));
      return;
    }
    // A no-header fault accepts the stream but neither sends the registered header nor registers
    // it, so nothing is routed to it.
    if (!hub_->TakeFault({"no-header"}, peer_)) {
      ctx_->AddInitialMetadata(signal::kHeaderRegistered, "1");
      registered_ = true;
      // Registering before the headers go out is harmless: initialPending_ keeps Continue from
      // writing adopted or routed messages until OnSendInitialMetadataDone.
      hub_->Register(self_);
    }
    StartSendInitialMetadata();
    StartRead(&in_);
  }

  void FinishNow(const grpc::Status& st) {
    {
      std::lock_guard lk(mu_);
      // finished_ keeps Continue from ever issuing a second Finish.
      finishing_ = finished_ = true;
      initialPending_ = false;
    }
    Finish(st);
  }

  // Starts the next write or the deferred finish; gRPC calls happen outside
  // the lock.
  void Continue() {
    bool start = false, fin = false;
    grpc::Status st;
    {
      std::lock_guard lk(mu_);
      // At most one gRPC operation at a time: nothing while headers or a write are outstanding,
      // and nothing after Finish.
      if (finished_ || writing_ || initialPending_) return;
      // Finishing takes precedence over the queue: once an end is decided, no further message is
      // written.
      if (finishing_) {
        finished_ = fin = true;
        st = final_;
      } else if (!stalled_ && !queue_.empty()) {
        writing_ = start = true;
        inflight_ = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    // inflight_ holds the message until OnWriteDone, because gRPC reads from it during the write.
    if (start) StartWrite(&inflight_);
    if (fin) Finish(st);
  }

  std::shared_ptr<SignalHub> hub_;
  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<SignalStream> self_;
  std::string peer_;
  bool registered_ = false;  // set before the first callback, then read-only
  EncryptedMessage in_;      // the read in flight

  // Guards every field below it.
  mutable std::mutex mu_;
  std::deque<EncryptedMessage> queue_;
  EncryptedMessage inflight_;
  // True until OnSendInitialMetadataDone, or until FinishNow when headers are never sent.
  bool initialPending_ = true;
  bool writing_ = false;
  // finishing_ means an end was decided and final_ holds its status; finished_ means Finish has
  // been called.
  bool finishing_ = false;
  bool finished_ = false;
  bool stalled_ = false;
  grpc::Status final_;
  uint64_t delivered_ = 0;
};

// ---- the gRPC service

class SignalService final : public signalexchange::SignalExchange::CallbackService {
 public:
  explicit SignalService(std::shared_ptr<SignalHub> hub) : hub_(std::move(hub)) {}

  grpc::ServerUnaryReactor* Send(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                 EncryptedMessage*) override {
    hub_->Bump("Send");
    // done finishes the default reactor, possibly later when a delay fault holds the message; the
    // cancel check skips delivery for a sender that already gave up.
    auto* r = ctx->DefaultReactor();
    hub_->RouteWithFaults(*req, true, [ctx] { return ctx->IsCancelled(); },
                          [r](grpc::Status st) { r->Finish(st); });
    return r;
  }

  grpc::ServerBidiReactor<EncryptedMessage, EncryptedMessage>* ConnectStream(
      grpc::CallbackServerContext* ctx) override {
    // The serving flag is read once per call; a stream accepted after StopServing is answered
    // UNAVAILABLE in Begin.
    return SignalStream::Create(hub_, ctx, hub_->Serving());
  }

 private:
  std::shared_ptr<SignalHub> hub_;
};

// ---- hub

std::unique_ptr<grpc::Service> SignalHub::NewService() {
  {
    std::lock_guard lk(mu_);
    // Set again on each server start; StopServing clears it.
    serving_ = true;
  }
  return std::make_unique<SignalService>(shared_from_this());
}

void SignalHub::StopServing(const grpc::Status& st) {
  {
    std::lock_guard lk(mu_);
    serving_ = false;
  }
  // Ends every registered stream with st; their undelivered messages count as dropped.
  End("*", st);
}

bool SignalHub::Serving() const {
  std::lock_guard lk(mu_);
  return serving_;
}

void SignalHub::Bump(const std::string& name, uint64_t n) {
  std::lock_guard lk(mu_);
  counts_[name] += n;
}

uint64_t SignalHub::Count(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

uint64_t SignalHub::PeerMessages(const std::string& sender) const {
  std::lock_guard lk(mu_);
  if (sender == "*") {
    uint64_t n = 0;
    for (const auto& [_, c] : peerMessages_) n += c;
    return n;
  }
  // A parseable sender is looked up by its canonical key; other text is looked up as given.
  auto it = peerMessages_.find(CanonicalKey(sender).value_or(sender));
  return it == peerMessages_.end() ? 0 : it->second;
}

Error SignalHub::AddFault(SignalFault f) {
  static const char* kActions[] = {"drop", "delay", "fail", "refuse", "no-header"};
  if (std::none_of(std::begin(kActions), std::end(kActions), [&](const char* a) { return f.action == a; })) {
    return Errorf("unknown signal fault action %q (want drop, delay, fail, refuse or no-header)", f.action);
  }
  // (Assigning a literal here trips a false -Wrestrict in g++ 12.)
  if (f.peer.empty()) f.peer = std::string(1, '*');
  // Fault peers are stored in canonical form so Matches can compare them with stream keys by plain
  // equality.
  if (f.peer != "*") {
    auto k = CanonicalKey(f.peer);
    if (!k) return Errorf("signal fault peer %q is neither \"*\" nor a public key", f.peer);
    f.peer = *k;
  }
  if (f.code < 0 || f.code > 16) return Errorf("code must be a gRPC status code (0-16)");
  if (f.delay.count() < 0) return Errorf("delay must not be negative");
  // A count of zero is accepted but stores nothing; a negative count, as the admin endpoint sends
  // when none is given, never runs out.
  if (f.count == 0) return Error();
  std::lock_guard lk(mu_);
  faults_.push_back(std::move(f));
  return Error();
}

void SignalHub::ClearFaults() {
  std::vector<std::shared_ptr<SignalStream>> all;
  {
    std::lock_guard lk(mu_);
    faults_.clear();
    // Clearing faults also unstalls every stream, because stalls are kept in the streams rather
    // than in faults_.
    for (auto& [_, s] : streams_) all.push_back(s);
  }
  for (auto& s : all) s->SetStalled(false);
}

std::optional<SignalFault> SignalHub::TakeFault(std::initializer_list<const char*> actions, const std::string& peer) {
  std::lock_guard lk(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (std::none_of(actions.begin(), actions.end(), [&](const char* a) { return it->action == a; })) continue;
    if (!Matches(it->peer, peer)) continue;
    SignalFault f = *it;
    // Positive counts drop by one per use and the fault is erased at zero, so count 2 serves two
    // matches; the copy returned was taken before the decrement.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

int SignalHub::Stall(const std::string& peer) {
  std::vector<std::shared_ptr<SignalStream>> hit;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, s] : streams_) {
      // Streams are collected under the hub lock and called after it is released, since SetStalled
      // takes the stream's lock and may start a write.
      if (Matches(peer.empty() ? "*" : peer, k)) hit.push_back(s);
    }
  }
  for (auto& s : hit) s->SetStalled(true);
  return static_cast<int>(hit.size());
}

int SignalHub::End(const std::string& peer, const grpc::Status& st) {
  std::vector<std::shared_ptr<SignalStream>> hit;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, s] : streams_) {
      if (Matches(peer.empty() ? "*" : peer, k)) hit.push_back(s);
    }
  }
  // Same pattern as Stall; the count includes matched streams that were already finishing but not
  // yet unregistered.
  for (auto& s : hit) s->End(st);
  return static_cast<int>(hit.size());
}

std::vector<SignalStreamView> SignalHub::Streams() const {
  std::vector<std::shared_ptr<SignalStream>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, s] : streams_) all.push_back(s);
  }
  std::vector<SignalStreamView> out;
  for (auto& s : all) out.push_back(s->View());
  return out;
}

json::Value SignalHub::State() const {
  json::Value doc = json::Value::object();
  doc["streams"] = json::Value::array();
  // Streams() takes mu_ itself, so it must run before the lock below; std::mutex is not recursive.
  for (const auto& v : Streams()) {
    doc["streams"].push_back({{"peer", v.peer}, {"stalled", v.stalled}, {"queued", v.queued}, {"delivered", v.delivered}});
  }
  std::lock_guard lk(mu_);
  auto count = [&](const char* n) {
    auto it = counts_.find(n);
    return it == counts_.end() ? uint64_t{0} : it->second;
  };
  uint64_t total = 0;
  json::Value bySender = json::Value::object();
  for (const auto& [k, n] : peerMessages_) {
    bySender[k] = n;
    total += n;
  }
  // The sum over all senders, equal to PeerMessages("*").
  doc["peer_messages"] = total;
  doc["peer_messages_by_sender"] = bySender;
  doc["routed"] = count("routed");
  doc["delivered"] = count("delivered");
  doc["dropped"] = count("dropped");
  doc["faults"] = faults_.size();
  return doc;
}

grpc::Status SignalHub::Route(const EncryptedMessage& m) {
  auto to = CanonicalKey(m.remotekey());
  // Both keys must parse; the recipient's canonical text selects the stream.
  if (!to) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid remote key");
  if (!CanonicalKey(m.key())) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid sender key");
  std::shared_ptr<SignalStream> s;
  SignalStream::Put put = SignalStream::Put::Gone;
  {
    // Enqueued under the hub's lock, so that a stream replacing this one
    // takes the message along in order.
    std::lock_guard lk(mu_);
    auto it = streams_.find(*to);
    if (it != streams_.end()) {
      s = it->second;
      put = s->Enqueue(m);
    }
  }
  switch (put) {
    case SignalStream::Put::Queued:
      // Kick runs after the hub lock is released, since it may call StartWrite.
      s->Kick();
      Bump("routed");
      return grpc::Status::OK;
    case SignalStream::Put::Full:
      Bump("dropped");
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "the peer's queue is full");
    // No stream, or one already retiring: the message is not queued and the sender hears
    // NOT_FOUND.
    case SignalStream::Put::Gone:
      break;
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "peer is not connected");
}

void SignalHub::RouteWithFaults(const EncryptedMessage& m, bool unary, std::function<bool()> cancelled,
                                std::function<void(grpc::Status)> done) {
  std::string to = CanonicalKey(m.remotekey()).value_or(m.remotekey());
  // Self-addressed probes, where sender equals recipient, are not tallied; every other message is
  // tallied before any fault decides its fate.
  if (std::string from = CanonicalKey(m.key()).value_or(m.key()); from != to) {
    std::lock_guard lk(mu_);
    peerMessages_[from]++;
  }
  // Fail faults are taken only for unary Send; stream messages never match them, so such a fault
  // stays for the next Send.
  auto f = unary ? TakeFault({"drop", "delay", "fail"}, to) : TakeFault({"drop", "delay"}, to);
  // run captures the message by value, so it stays valid while a delay fault holds it.
  auto run = [hub = shared_from_this(), m, f, cancelled = std::move(cancelled), done = std::move(done)] {
    if (f && f->action == "fail") {
      done(grpc::Status(static_cast<grpc::StatusCode>(f->code), f->message));
      return;
    }
    if (f && f->action == "drop") {
      hub->Bump("dropped");
      // A dropped message still reports OK to its sender.
      done(grpc::Status::OK);
      return;
    }
    // A sender that gave up on a held message does not get it delivered:
    // its retry would be a duplicate.
    if (cancelled && cancelled()) {
      done(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
      return;
    }
    done(hub->Route(m));
  };
  if (f && f->delay.count() > 0) {
    // The fault's use was consumed when it was taken, even though routing happens only after the
    // hold.
    lab_->Delay(std::min(f->delay, kMaxDelay), std::move(run));
  } else {
    run();
  }
}

void SignalHub::Register(const std::shared_ptr<SignalStream>& s) {
  std::shared_ptr<SignalStream> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = streams_[s->Peer()];
    // The old stream is retired under the hub lock, and its queue moves to s before any Route can
    // enqueue into s, which keeps the order.
    old = std::exchange(slot, s);
    if (old && old != s) {
      s->Adopt(old->Retire(grpc::Status(grpc::StatusCode::ABORTED, "replaced by a newer stream of the same peer")));
    }
  }
  // Kicking after the lock lets the retired stream issue its Finish with ABORTED.
  if (old && old != s) old->Kick();
}

void SignalHub::Unregister(SignalStream* s) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(s->Peer());
  if (it != streams_.end() && it->second.get() == s) streams_.erase(it);
}

// ---- Lab's signal API

std::string Lab::SignalAddr() const { return ManagementAddr(); }

Error Lab::AddSignalFault(SignalFault f) { return impl_->signalHub->AddFault(std::move(f)); }

void Lab::ClearSignalFaults() { impl_->signalHub->ClearFaults(); }

int Lab::StallSignalStreams(const std::string& peer) {
  std::string p = peer.empty() ? "*" : peer;
  // A key that does not parse is passed as given and matches no stream, since streams_ is keyed by
  // canonical text; the call then returns 0.
  if (p != "*") p = CanonicalKey(p).value_or(p);
  return impl_->signalHub->Stall(p);
}

int Lab::EndSignalStreams(const std::string& peer, int code, const std::string& message) {
  std::string p = peer.empty() ? "*" : peer;
  if (p != "*") p = CanonicalKey(p).value_or(p);
  return impl_->signalHub->End(p, grpc::Status(static_cast<grpc::StatusCode>(code), message));
}

std::vector<SignalStreamView> Lab::SignalStreams() const { return impl_->signalHub->Streams(); }

uint64_t Lab::SignalCount(const std::string& name) const { return impl_->signalHub->Count(name); }

uint64_t Lab::SignalPeerMessages(const std::string& sender) const { return impl_->signalHub->PeerMessages(sender); }

}  // namespace sl::meshlab
