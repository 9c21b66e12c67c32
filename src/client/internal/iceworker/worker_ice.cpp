/*
 * Runs one peer's ICE negotiation at a time. OnNewOffer builds a Session around a fresh agent and
 * starts connect on the TaskGroup. connect gathers candidates and dials; on success it hands an
 * AgentConn over the selected pair to OnConnectionReady and, for non-relay pairs, sends a
 * hole-punching datagram. Agent callbacks reach the worker and the session only through weak
 * pointers and never take muxAgent_. Every end of a session funnels into onSessionEnded, which
 * runs once per session. muxAgent_ guards the current session, the session IDs and the progress
 * flags. Each Session's mu guards its state and its received datagrams, and holdMu_ guards the
 * held local candidates.
 */
#include "client/internal/iceworker/worker_ice.hpp"

#include <condition_variable>

#include "core/format.hpp"
#include "core/random.hpp"
#include "ice/stun.hpp"
#include "ice/udp_mux.hpp"

namespace sl::peer {

namespace sice = ::sl::ice;
using sice::CandidateType;
using sice::ConnectionState;

namespace {

// Caps the datagrams queued while nobody reads. Once the cap is reached, new datagrams are dropped
// and older ones kept.
constexpr size_t kMaxQueuedDatagrams = 256;

// Built once on first use and returned by reference to every caller.
const Error& errConnClosed() {
  static const Error e = NewError("ICE connection closed");
  return e;
}

}  // namespace

// One negotiation: its agent, its dial, and the datagrams received on its
// selected pair until the connection reads them.
struct WorkerICE::Session {
  std::shared_ptr<ice::ClosableAgent> agent;
  Context dialCtx;
  CancelFunc cancel;
  ICESessionID localSessionID;
  // Set by the first onSessionEnded, so teardown runs once even when dial failure, a state change
  // and an explicit close all report the same session's end.
  std::atomic<bool> ended{false};

  std::mutex mu;
  std::condition_variable cv;
  // The agent's last reported state. dial waits on cv for it to change.
  ConnectionState state = ConnectionState::New;
  std::deque<std::vector<uint8_t>> rx;
  bool rxClosed = false;
  // Push delivery (SetReceiver of the connection); draining: what was
  // queued before is being handed over, newer datagrams queue behind it.
  std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> push;
  bool draining = false;

  // A datagram from the agent, on its receiving thread.
  void onData(std::span<const uint8_t> d) {
    // The receiver is copied under mu and called after the lock is released, so mu is never held
    // while it runs.
    std::shared_ptr<const std::function<void(std::span<const uint8_t>)>> fn;
    {
      std::lock_guard lk(mu);
      if (rxClosed) return;
      // While setPush is still handing over the backlog, new datagrams join the queue, so none
      // overtakes an older one.
      if (!push || draining) {
        if (rx.size() >= kMaxQueuedDatagrams) return;
        rx.emplace_back(d.begin(), d.end());
        cv.notify_all();
        return;
      }
      fn = push;
    }
    (*fn)(d);
  }

  // Loops because onData keeps queueing while draining is set. Each round swaps the queue out
  // under the lock and delivers it outside. Only a round that finds the queue empty clears
  // draining.
  void setPush(std::function<void(std::span<const uint8_t>)> f) {
    auto fn = std::make_shared<const std::function<void(std::span<const uint8_t>)>>(std::move(f));
    {
      std::lock_guard lk(mu);
      push = fn;
      draining = true;
    }
    for (;;) {
      std::deque<std::vector<uint8_t>> queued;
      {
        std::lock_guard lk(mu);
        queued.swap(rx);
        // After closeData, the rounds stop and what was just swapped out is discarded.
        if (queued.empty() || rxClosed) {
          draining = false;
          return;
        }
      }
      for (const auto& d : queued) (*fn)(d);
    }
  }

  // Wakes Read and dial, which wait on cv. From then on onData drops every datagram.
  void closeData() {
    std::lock_guard lk(mu);
    rxClosed = true;
    cv.notify_all();
  }
};

namespace {

// The selected pair as a datagram connection. Writes leave through the
// agent on the selected pair. Reads see what the agent hands over: datagrams
// arriving through a local relay; on the shared WireGuard port everything
// that is not STUN belongs to WireGuard and never shows up here.
class AgentConn final : public DatagramConn {
 public:
  AgentConn(std::shared_ptr<WorkerICE::Session> s, std::string local, std::string remote, std::function<void()> onClose)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), onClose_(std::move(onClose)) {}

  // Blocks until a datagram arrives, Close is called or the session closes. Queued datagrams are
  // still returned after closeData, until the queue is empty. A datagram longer than buf is cut
  // and the rest is lost: 1500 bytes read into 1000 returns 1000.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return closed_ || !s_->rx.empty() || s_->rxClosed; });
    if (closed_ || s_->rx.empty()) return errConnClosed();
    auto d = std::move(s_->rx.front());
    s_->rx.pop_front();
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    return n;
  }

  // The datagrams already queued are delivered on the caller's thread before this returns.
  bool SetReceiver(std::function<void(std::span<const uint8_t>)> fn) override {
    s_->setPush(std::move(fn));
    return true;
  }

  // Only a pair whose local end is a TURN relay is carried this way (a
  // direct pair is WireGuard's own endpoint), and the TURN client only
  // queues: over UDP a send without waiting, over TCP its writer's queue.
  bool WriteNeverWaits() const override { return true; }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    {
      std::lock_guard lk(s_->mu);
      // The closure is checked under mu, but Send runs without the lock. On success the whole
      // length is reported as written.
      if (closed_ || s_->rxClosed) return errConnClosed();
    }
    auto* a = s_->agent->get();
    if (!a) return errConnClosed();
    if (auto err = a->Send(data)) return err;
    return data.size();
  }

  // onClose_ is moved out under mu, so only the first Close runs it. It runs after the lock is
  // released because closeAndAnnounce calls closeData, which takes the same non-recursive mutex.
  Error Close() override {
    std::function<void()> f;
    {
      std::lock_guard lk(s_->mu);
      if (closed_) return Error();
      closed_ = true;
      f = std::move(onClose_);
      s_->cv.notify_all();
    }
    if (f) f();
    return Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<WorkerICE::Session> s_;
  std::string local_, remote_;
  std::function<void()> onClose_;
  bool closed_ = false;  // under s_->mu
};

}  // namespace

// ---- helpers

Result<std::string> GenerateICECredential(size_t n) {
  // Letters only, each picked by RandomUniform(52) from the 52 letters. n of zero gives an empty
  // string.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) s.push_back(kLetters[RandomUniform(52)]);
  return s;
}

// Example: with a local relay and a remote relay address, the result is host plus
// server-reflexive, even when forceRelay is set. forceRelay alone gives relay only. Otherwise all
// three types are used.
std::vector<CandidateType> CandidateTypesFor(bool hasRelayOnLocally, const OfferAnswer& remote, bool forceRelay) {
  // The relay server already covers the relayed case: no TURN on top.
  if (hasRelayOnLocally && !remote.RelaySrvAddress.empty())
    return {CandidateType::Host, CandidateType::ServerReflexive};
  if (forceRelay) return {CandidateType::Relay};
  return {CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay};
}

std::string CandidateEndpoint(const sice::Candidate& c) {
  // Falls back to address:port text when no AddrPort can be formed, for example when the address
  // is not an IP.
  if (auto ap = c.AddrPort()) return ap->String();
  return c.address + ":" + std::to_string(c.port);
}

std::string CandidateID(const sice::Candidate& c) {
  // Stable for the same candidate: its text without the extensions.
  sice::Candidate bare = c;
  // Extensions are cleared, so adding "cid" or other extensions later does not change the ID. The
  // ID is the CRC32 of the remaining text, written as 8 hex digits.
  bare.extensions.clear();
  const std::string text = bare.Marshal();
  return Sprintf("candidate:%08x", sice::stun::CRC32(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

Result<std::optional<sice::Candidate>> PortForwardedCandidate(const sice::Candidate& srflx,
                                                              const portforward::Mapping& m) {
  // An external IP that is IPv6 and not IPv4-mapped gives an empty optional, not an error.
  if (m.ExternalIP && !(m.ExternalIP->Is4() || m.ExternalIP->Is4In6())) return std::optional<sice::Candidate>();
  sice::Candidate c;
  c.type = CandidateType::ServerReflexive;
  c.transport = srflx.transport;
  c.component = srflx.component;
  // A missing or unspecified external IP falls back to the server-reflexive address. The port
  // always comes from the mapping.
  c.address = m.ExternalIP && !m.ExternalIP->IsUnspecified() ? m.ExternalIP->Unmap().String() : srflx.address;
  c.port = m.ExternalPort;
  // Adding 1000 ranks it above the server-reflexive candidate it is derived from.
  c.priority = srflx.priority + 1000;
  const bool noRelated = srflx.relatedAddress.empty() || srflx.relatedAddress == "0.0.0.0" ||
                         srflx.relatedAddress == "::";
  c.relatedAddress = noRelated ? srflx.address : srflx.relatedAddress;
  c.relatedPort = m.InternalPort;
  c.hasRelatedPort = true;
  auto ip = IPAddr::Parse(c.address);
  if (!ip) return Errorf("create candidate: %w", ip.error());
  if (c.port == 0) return Errorf("create candidate: %w", NewError("no external port"));
  auto base = IPAddr::Parse(c.relatedAddress);
  // The foundation is keyed on the related base address when that parses, and otherwise on the
  // candidate IP. The "portmap:"+NATType tag keeps it apart from a plain srflx foundation.
  c.foundation = sice::ComputeFoundation(CandidateType::ServerReflexive, base ? *base : *ip, "portmap:" + m.NATType,
                                         c.transport);
  c.extensions = srflx.extensions;
  // The cid ties the candidate to its srflx source. The receiving side's OnRemoteCandidate adds an
  // extra srflx only for candidates that carry it.
  c.SetExtension("cid", CandidateID(srflx));
  return std::optional<sice::Candidate>(std::move(c));
}

// Each call reaps tasks already marked done, so finished threads do not pile up. done is stored
// after f returns, so a joined thread is at most finishing its exit.
void TaskGroup::Go(std::function<void()> f) {
  std::list<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{std::thread([f = std::move(f), done] {
                            f();
                            done->store(true);
                          }),
                          done});
  }
  // Their threads are ending; join them outside the lock.
  for (auto& t : finished) {
    if (!t.t.joinable()) continue;
    // Joining the current thread would throw, so that thread is detached instead.
    if (t.t.get_id() == std::this_thread::get_id()) {
      t.t.detach();
    } else {
      t.t.join();
    }
  }
}

void TaskGroup::Wait() {
  // Loops because tasks being joined may start new tasks. It returns only when a swap finds the
  // list empty.
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (!t.t.joinable()) continue;
      if (t.t.get_id() == std::this_thread::get_id()) {
        t.t.detach();  // the last owner went away on this very task
      } else {
        t.t.join();
      }
    }
  }
}

// ---- construction

WorkerICE::WorkerICE(const ICEWorkerParams& p, std::shared_ptr<const ice::Config> cfg, Options opts)
    : ctx_(p.ctx),
      log_(p.log),
      config_(p.config),
      conn_(p.conn),
      signaler_(p.signaler),
      iFaceDiscover_(p.iFaceDiscover),
      statusRecorder_(p.statusRecorder),
      hasRelayOnLocally_(p.hasRelayOnLocally),
      portForwardManager_(p.portForwardManager),
      iceConfig_(std::move(cfg)),
      timings_(ice::TimingsFromEnv(p.log)),
      forceRelay_(ice::ForceRelayFromEnv()),
      opts_(std::move(opts)),
      localUfrag_(GenerateICECredential(lenUFrag).value()),
      localPwd_(GenerateICECredential(lenPwd).value()) {}

Result<std::shared_ptr<WorkerICE>> NewWorkerICE(const ICEWorkerParams& params, std::shared_ptr<const ice::Config> cfg,
                                                WorkerICE::Options opts) {
  // Without a config, or when no session ID can be made, no worker is built.
  if (!cfg) return NewError("no ICE configuration");
  auto sid = NewICESessionID();
  if (!sid) return Errorf("failed to generate session ID: %w", sid.error());
  std::shared_ptr<WorkerICE> w(new WorkerICE(params, std::move(cfg), std::move(opts)));
  w->sessionID_ = *sid;
  return w;
}

ICEWorkerFactory NewICEWorkerFactory(std::shared_ptr<const ice::Config> cfg, WorkerICE::Options opts) {
  return [cfg = std::move(cfg), opts = std::move(opts)](const ICEWorkerParams& p) -> Result<std::shared_ptr<ICEWorker>> {
    // A per-peer ICEConfig in the params wins over the factory's shared config.
    auto w = NewWorkerICE(p, p.config.ICEConfig ? p.config.ICEConfig : cfg, opts);
    if (!w) return w.error();
    return std::shared_ptr<ICEWorker>(*w);
  };
}

WorkerICE::~WorkerICE() {
  // The session is taken under the lock and torn down outside it. No onSessionEnded task is
  // started, since shared_from_this cannot be used while destroying.
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(muxAgent_);
    s = std::move(agent_);
  }
  if (s) {
    s->cancel();
    (void)s->agent->Close();
    s->closeData();
  }
}

// ---- the connection's calls

void WorkerICE::OnNewOffer(const OfferAnswer& remote) {
  log_.Debugf("OnNewOffer for ICE, serial: %s", remote.SessionIDString());
  std::unique_lock lk(muxAgent_);
  // An ongoing negotiation is kept for an offer without a session ID, or with the same remote
  // session ID. Any other ID tears it down and issues a new local session ID.
  // remoteSessionChanged_ later reaches OnStateDisconnected through discard.
  if (agent_ || agentConnecting_) {
    if (!remote.SessionID) {
      log_.Debugf("agent already exists, skipping the offer");
      return;
    }
    if (remoteSessionID_ && *remoteSessionID_ == *remote.SessionID) {
      log_.Debugf("agent already exists and session ID matches, skipping the offer: %s", *remote.SessionID);
      return;
    }
    log_.Debugf("agent already exists, recreate the connection");
    remoteSessionChanged_ = true;
    auto old = std::move(agent_);
    if (old) closeAndAnnounce(old);
    if (auto sid = NewICESessionID(); sid) {
      sessionID_ = *sid;
    } else {
      log_.Errorf("failed to create new session ID: %s", sid.error());
    }
    agentConnecting_ = false;
    remoteSessionID_.reset();
  }

  // Candidate types are chosen per offer, from the remote's relay address and the local settings.
  const auto types = CandidateTypesFor(hasRelayOnLocally_, remote, forceRelay_);
  if (remote.SessionID) log_.Debugf("recreate ICE agent: %s / %s", sessionID_, *remote.SessionID);

  // The dial context derives from the worker context, so stopping the worker also stops the dial.
  // cancel stops only this session.
  auto [dialCtx, cancel] = WithCancel(ctx_);
  auto a = ice::NewAgent(*iceConfig_, ice::AgentParams{types, localUfrag_, localPwd_, timings_}, log_);
  if (!a) {
    cancel();
    Error err = Errorf("create agent: %w", a.error());
    log_.Errorf("failed to recreate ICE Agent: %s", err);
    return;
  }
  auto s = std::make_shared<Session>();
  s->agent = std::make_shared<ice::ClosableAgent>(*a, log_);
  s->dialCtx = dialCtx;
  s->cancel = cancel;
  s->localSessionID = sessionID_;

  // The callbacks hold weak pointers, so the agent, which the session owns, does not keep the
  // session or the worker alive.
  std::weak_ptr<WorkerICE> w = weak_from_this();
  std::weak_ptr<Session> ws = s;
  auto& agent = **a;
  agent.OnCandidate([w, ws](const std::optional<sice::Candidate>& c) {
    auto self = w.lock();
    auto ss = ws.lock();
    if (self && ss) self->onLocalCandidate(ss, c);
  });
  agent.OnConnectionStateChange([w, ws](ConnectionState st) {
    auto self = w.lock();
    auto ss = ws.lock();
    if (self && ss) self->onConnectionStateChange(ss, st);
  });
  agent.OnSelectedCandidatePairChange([w, ws](const sice::Candidate& l, const sice::Candidate& r) {
    auto self = w.lock();
    auto ss = ws.lock();
    if (self && ss) self->onSelectedPairChange(ss, l, r);
  });
  agent.OnData([ws](std::span<const uint8_t> d, const IPAddrPort&) {
    if (auto ss = ws.lock()) ss->onData(d);
  });

  // Published before unlocking, so OnRemoteCandidate can add candidates before connect starts.
  // Clearing portForwardAttempted_ gives each session one port-forward try.
  agent_ = s;
  agentConnecting_ = true;
  portForwardAttempted_ = false;
  remoteSessionID_ = remote.SessionID;
  lk.unlock();

  // connect blocks in dial, so it runs on a task of its own.
  tasks_.Go([self = shared_from_this(), s, remote] { self->connect(s, remote); });
}

void WorkerICE::OnRemoteCandidate(const std::string& text) {
  // The text is parsed before muxAgent_ is taken.
  auto c = sice::UnmarshalCandidate(text);
  if (!c) {
    log_.Errorf("failed to parse remote candidate %q: %v", text, c.error());
    return;
  }
  log_.Debugf("OnRemoteCandidate from peer %s -> %s", config_.Key, c->String());
  std::lock_guard lk(muxAgent_);
  if (!agent_) {
    log_.Warnf("ICE Agent is not initialized yet");
    return;
  }
  auto* agent = agent_->agent->get();
  if (auto err = agent->AddRemoteCandidate(*c)) {
    log_.Errorf("error while handling remote candidate");
    log_.Debugf("remote candidate %s refused: %v", c->String(), err);
    return;
  }
  if (c->type == CandidateType::ServerReflexive && c->hasRelatedPort && c->port != c->relatedPort &&
      c->GetExtension("cid"))
    addExtraSrflx(*agent, *c);
}

// Behind a NAT that keeps the source port, the peer's WireGuard port on its
// public address is worth a try as well.
void WorkerICE::addExtraSrflx(sice::Agent& agent, const sice::Candidate& c) {
  auto ip = IPAddr::Parse(c.address);
  if (!ip) {
    log_.Errorf("failed creating extra server reflexive candidate %s", c.String());
    return;
  }
  sice::Candidate e;
  e.component = c.component;
  e.transport = c.transport;
  e.address = c.address;
  e.port = c.relatedPort;
  e.type = CandidateType::ServerReflexive;
  e.relatedAddress = c.relatedAddress;
  e.relatedPort = c.relatedPort;
  e.hasRelatedPort = true;
  // The priority is computed afresh, not copied from c.
  e.priority = sice::ComputePriority(CandidateType::ServerReflexive, 65535, e.component);
  e.foundation = sice::ComputeFoundation(CandidateType::ServerReflexive, *ip, "", e.transport);
  e.extensions = c.extensions;
  // The caller has already checked that cid is present.
  e.SetExtension("cid", c.GetExtension("cid")->value);
  if (auto err = agent.AddRemoteCandidate(e)) {
    log_.Errorf("failed creating extra server reflexive candidate %s", e.String());
    log_.Debugf("extra candidate refused: %v", err);
  }
}

IceCredentials WorkerICE::GetLocalUserCredentials() { return IceCredentials{localUfrag_, localPwd_}; }

ICESessionID WorkerICE::SessionID() {
  std::lock_guard lk(muxAgent_);
  return sessionID_;
}

// True from the moment an agent is created until connect succeeds or the session is discarded.
bool WorkerICE::InProgress() {
  std::lock_guard lk(muxAgent_);
  return agentConnecting_;
}

// Null when no negotiation is current.
std::shared_ptr<sice::Agent> WorkerICE::CurrentAgent() {
  std::lock_guard lk(muxAgent_);
  return agent_ ? agent_->agent->shared() : nullptr;
}

void WorkerICE::Close() {
  // The state is cleared at once. When the announced end arrives later, discard sees agent_ != s
  // and does not renew the session ID.
  std::lock_guard lk(muxAgent_);
  if (agent_) closeAndAnnounce(agent_);
  agent_.reset();
  agentConnecting_ = false;
  remoteSessionID_.reset();
}

void WorkerICE::closeAndAnnounce(const std::shared_ptr<Session>& s) {
  // Cancelling first wakes a dial that is still waiting. The end is announced on a task because
  // onSessionEnded takes muxAgent_, which callers such as OnNewOffer and Close already hold.
  s->cancel();
  if (auto err = s->agent->Close()) log_.Warnf("failed to close ICE agent: %s", err);
  s->closeData();
  tasks_.Go([self = shared_from_this(), s] { self->onSessionEnded(s); });
}

// ---- the connect task

void WorkerICE::connect(std::shared_ptr<Session> s, OfferAnswer remote) {
  // Every failure path ends in onSessionEnded, so the session is torn down and, if it had
  // connected, reported.
  auto* agent = s->agent->get();
  log_.Debugf("gather candidates");
  if (auto err = agent->GatherCandidates()) {
    log_.Warnf("failed to gather candidates: %s", err);
    onSessionEnded(s);
    return;
  }
  log_.Debugf("agent dial");
  // The role comes from the order of the two keys, so both sides reach opposite roles without
  // negotiating.
  const bool controlling = LocalKeySortsAfter(config_.LocalKey, config_.Key);
  const auto& cred = remote.IceCredentials;
  Error err = opts_.dialFunc ? opts_.dialFunc(s->dialCtx, *agent, controlling, cred.UFrag, cred.Pwd)
                             : dial(s, controlling, cred.UFrag, cred.Pwd);
  if (err) {
    log_.Debugf("failed to dial the remote peer: %s", err);
    onSessionEnded(s);
    return;
  }
  log_.Debugf("agent dial succeeded");
  {
    std::lock_guard lk(muxAgent_);
    // A newer offer or a Close may have replaced the session while it was dialing.
    if (agent_ != s) {
      log_.Warnf("discarding connection from a stale ICE negotiation");
      return;
    }
  }
  auto pair = agent->GetSelectedCandidatePair();
  if (!pair) {
    log_.Warnf("selected candidate pair is nil, cannot proceed");
    onSessionEnded(s);
    return;
  }
  // Plain references: lambdas below capture them (clang 14 cannot capture
  // structured bindings).
  const auto& local = pair->first;
  const auto& rem = pair->second;
  if (local.type != CandidateType::Relay) {
    // The punch targets the remote WireGuard port from the offer. A port of 0 means
    // kDefaultWgPort.
    const int port = remote.WgListenPort == 0 ? kDefaultWgPort : remote.WgListenPort;
    tasks_.Go([self = shared_from_this(), rem, port] { self->punch(rem, port); });
  }

  std::weak_ptr<WorkerICE> w = weak_from_this();
  std::weak_ptr<Session> ws = s;
  // Closing the connection tears the session down through closeAndAnnounce, but only while both
  // the worker and the session still exist.
  auto conn = std::make_shared<AgentConn>(s, CandidateEndpoint(local), CandidateEndpoint(rem), [w, ws] {
    auto self = w.lock();
    auto ss = ws.lock();
    if (self && ss) self->closeAndAnnounce(ss);
  });
  ICEConnInfo info;
  info.RemoteConn = conn;
  info.RosenpassPubKey = remote.RosenpassPubKey;
  info.RosenpassAddr = remote.RosenpassAddr;
  info.LocalIceCandidateType = std::string(sice::CandidateTypeName(local.type));
  info.RemoteIceCandidateType = std::string(sice::CandidateTypeName(rem.type));
  info.LocalIceCandidateEndpoint = CandidateEndpoint(local);
  info.RemoteIceCandidateEndpoint = CandidateEndpoint(rem);
  info.Relayed = local.type == CandidateType::Relay || rem.type == CandidateType::Relay;
  info.RelayedOnLocal = local.type == CandidateType::Relay;
  log_.Debugf("on ICE conn is ready to use");
  log_.Infof("connection succeeded with offer session: %s", remote.SessionIDString());

  {
    std::unique_lock lk(muxAgent_);
    // Checked again, since the session may have been replaced while the connection was being
    // built. Closing the stale connection runs its onClose, which closes that session.
    if (agent_ != s) {
      lk.unlock();
      (void)conn->Close();
      log_.Warnf("discarding connection from a stale ICE negotiation");
      return;
    }
    agentConnecting_ = false;
    lastSuccess_ = SteadyClock::now();
  }
  // A relay at either end makes the connection ICETurn; otherwise it is ICEP2P.
  if (conn_.OnConnectionReady)
    conn_.OnConnectionReady(info.Relayed ? ConnPriority::ICETurn : ConnPriority::ICEP2P, info);
}

Error WorkerICE::dial(const std::shared_ptr<Session>& s, bool controlling, const std::string& ufrag,
                      const std::string& pwd) {
  if (auto err = s->agent->get()->StartChecks(controlling, ufrag, pwd)) return err;
  // The hook takes mu before notifying. A cancel that lands between the wait's predicate check and
  // its sleep is therefore not lost.
  auto wake = s->dialCtx.OnDone([ws = std::weak_ptr<Session>(s)] {
    if (auto ss = ws.lock()) {
      std::lock_guard lk(ss->mu);
      ss->cv.notify_all();
    }
  });
  std::unique_lock lk(s->mu);
  // Wakes on success, on a terminal state, on cancellation or after closeData.
  s->cv.wait(lk, [&] {
    return s->dialCtx.Done() || s->state == ConnectionState::Connected || s->state == ConnectionState::Completed ||
           s->state == ConnectionState::Failed || s->state == ConnectionState::Disconnected ||
           s->state == ConnectionState::Closed || s->rxClosed;
  });
  const ConnectionState st = s->state;
  lk.unlock();
  wake.Stop();
  // Connected wins over a cancellation that arrived at the same time. Otherwise the context error
  // comes before the state name.
  if (st == ConnectionState::Connected || st == ConnectionState::Completed) return Error();
  if (auto err = s->dialCtx.Err()) return err;
  return Errorf("ICE agent is %s", std::string(sice::ConnectionStateName(st)));
}

bool WorkerICE::discard(const std::shared_ptr<Session>& s) {
  s->cancel();
  if (auto err = s->agent->Close()) log_.Warnf("failed to close ICE agent: %s", err);
  s->closeData();
  std::lock_guard lk(muxAgent_);
  // remoteSessionChanged_ is read and cleared even for a stale session. The ID is renewed and the
  // state cleared only when s is still current.
  const bool changed = std::exchange(remoteSessionChanged_, false);
  if (agent_ == s) {
    if (auto sid = NewICESessionID(); sid) {
      sessionID_ = *sid;
    } else {
      log_.Errorf("failed to create new session ID: %s", sid.error());
    }
    agent_.reset();
    agentConnecting_ = false;
    remoteSessionID_.reset();
  }
  return changed;
}

void WorkerICE::onSessionEnded(const std::shared_ptr<Session>& s) {
  if (s->ended.exchange(true)) return;
  const bool changed = discard(s);
  auto expected = ConnectionState::Connected;
  // Swapping Connected for Disconnected reports one disconnect per connection. A session that
  // never reached Connected ends without any callback.
  if (lastKnownState_.compare_exchange_strong(expected, ConnectionState::Disconnected) && conn_.OnStateDisconnected)
    conn_.OnStateDisconnected(changed);
}

// ---- agent handlers (on the agent's thread; they never take muxAgent_)

void WorkerICE::onConnectionStateChange(const std::shared_ptr<Session>& s, ConnectionState st) {
  {
    std::lock_guard lk(s->mu);
    // Updated under mu and notified, so dial's wait can see it.
    s->state = st;
    s->cv.notify_all();
  }
  log_.Debugf("ICE ConnectionState has changed to %s", std::string(sice::ConnectionStateName(st)));
  switch (st) {
    case ConnectionState::Connected:
      lastKnownState_.store(ConnectionState::Connected);
      logSuccessfulPaths(s);
      break;
    case ConnectionState::Failed:
    case ConnectionState::Disconnected:
    case ConnectionState::Closed:
      // Closing the agent from its own thread would wait for this very
      // callback: do it aside.
      tasks_.Go([self = shared_from_this(), s] { self->onSessionEnded(s); });
      break;
    default:
      break;
  }
}

void WorkerICE::logSuccessfulPaths(const std::shared_ptr<Session>& s) {
  auto* agent = s->agent->get();
  if (!agent) return;
  for (const auto& p : agent->GetCandidatePairsStats()) {
    if (p.state != sice::PairState::Succeeded) continue;
    // Example: a count of 2500000 prints as rtt=2.500ms.
    const double rttMs = double(p.currentRoundTripTime.count()) / 1e6;
    log_.Infof("successful ICE path %s: [%s %s %s:%d] <-> [%s %s %s:%d] rtt=%.3fms", s->localSessionID,
               p.local.NetworkType(), std::string(sice::CandidateTypeName(p.local.type)), p.local.address,
               int(p.local.port), p.remote.NetworkType(), std::string(sice::CandidateTypeName(p.remote.type)),
               p.remote.address, int(p.remote.port), rttMs);
  }
}

void WorkerICE::onSelectedPairChange(const std::shared_ptr<Session>& s, const sice::Candidate& local,
                                     const sice::Candidate& remote) {
  log_.Debugf("selected candidate pair [local <-> remote] -> [%s <-> %s], peer %s", local.String(), remote.String(),
              config_.Key);
  auto* agent = s->agent->get();
  auto stats = agent ? agent->GetSelectedCandidatePairStats() : std::nullopt;
  if (!stats) {
    log_.Warnf("failed to get selected candidate pair stats");
    return;
  }
  // The latency of the new selected pair is recorded on every change, when a recorder is present.
  if (!statusRecorder_) return;
  if (auto err = statusRecorder_->UpdateLatency(config_.Key, stats->currentRoundTripTime))
    log_.Debugf("failed to update latency for peer: %s", err);
}

void WorkerICE::onLocalCandidate(const std::shared_ptr<Session>& s, const std::optional<sice::Candidate>& c) {
  if (!c) return;  // end of gathering
  log_.Debugf("discovered local candidate %s", c->String());
  // Every local candidate is signalled. Server-reflexive ones may also produce a port-forwarded
  // candidate.
  signalCandidate(c->Marshal(), false);
  if (c->type == CandidateType::ServerReflexive) injectPortForwarded(s, *c);
}

void WorkerICE::signalCandidate(std::string text, bool portForwarded) {
  {
    std::lock_guard lk(holdMu_);
    // While held, candidates queue in arrival order. Once released, each send runs on its own
    // task, so the sends may reach the signaler in any order.
    if (holds_ > 0) {
      heldCandidates_.emplace_back(std::move(text), portForwarded);
      return;
    }
  }
  tasks_.Go([self = shared_from_this(), text = std::move(text), portForwarded] {
    if (!self->signaler_) return;
    if (auto err = self->signaler_->SignalICECandidate(self->ctx_, text, self->config_.Key)) {
      if (portForwarded) {
        self->log_.Warnf("signal port-forwarded candidate: %v", err);
      } else {
        self->log_.Errorf("failed signaling candidate to the remote peer %s %s", self->config_.Key, err);
      }
    }
  });
}

void WorkerICE::HoldLocalCandidates() {
  std::lock_guard lk(holdMu_);
  // Holds nest: each one needs a matching release.
  ++holds_;
}

void WorkerICE::ReleaseLocalCandidates() {
  std::vector<std::pair<std::string, bool>> held;
  {
    std::lock_guard lk(holdMu_);
    // A release at zero is ignored. Only the release that brings the count to zero flushes: with
    // two holds, the first release just leaves one.
    if (holds_ == 0 || --holds_ > 0) return;
    held.swap(heldCandidates_);
  }
  // Sent after holdMu_ is released. A Hold taken meanwhile queues them again.
  for (auto& [text, portForwarded] : held) signalCandidate(std::move(text), portForwarded);
}

void WorkerICE::injectPortForwarded(const std::shared_ptr<Session>& s, const sice::Candidate& srflx) {
  if (!portForwardManager_) return;
  auto m = portForwardManager_->GetMapping();
  // With no mapping the flag stays unset, so a later srflx of the same session can still try.
  if (!m) return;
  {
    std::lock_guard lk(muxAgent_);
    // Only the first srflx of the current session leads to an attempt, and a stale session leads
    // to none.
    if (agent_ != s || portForwardAttempted_) return;
    portForwardAttempted_ = true;
  }
  auto c = PortForwardedCandidate(srflx, *m);
  if (!c) {
    log_.Warnf("create forwarded candidate: %v", c.error());
    return;
  }
  // An empty optional means the mapping offers only IPv6.
  if (!*c) {
    log_.Debugf("skipping port-forwarded candidate: %s mapping is IPv6-only", m->NATType);
    return;
  }
  const sice::Candidate& pf = **c;
  log_.Debugf("injecting port-forwarded candidate: %s (mapping: %d -> %d via %s, priority: %d)", pf.String(),
              int(m->InternalPort), int(m->ExternalPort), m->NATType, int64_t(pf.priority));
  // Only the remote peer learns it: locally it is the same socket as the
  // server-reflexive candidate.
  signalCandidate(pf.Marshal(), true);
}

// ---- hole punching

void WorkerICE::punch(const sice::Candidate& remote, int wgPort) {
  // The punch waits opts_.punchDelay on the worker context and is dropped when that wait returns
  // true.
  if (ctx_.WaitFor(opts_.punchDelay)) return;
  // The port comes from the remote's offer: never let it wrap around.
  if (wgPort <= 0 || wgPort > 65535) {
    log_.Warnf("got an error while resolving the udp address, err: %s", Errorf("invalid port %d", wgPort));
    return;
  }
  auto ip = IPAddr::Parse(remote.address);
  if (!ip) {
    log_.Warnf("got an error while resolving the udp address, err: %s", ip.error());
    return;
  }
  const IPAddrPort to(*ip, uint16_t(wgPort));
  // Only a UdpMux can write a raw datagram to an address.
  auto mux = std::dynamic_pointer_cast<sice::UdpMux>(iceConfig_->UDPMuxSrflx);
  if (!mux) {
    log_.Warnf("invalid udp mux conversion");
    return;
  }
  // A fixed two-byte payload.
  static constexpr uint8_t kPunch[] = {'s', 'l'};
  // Counted before it leaves, so whoever sees it arrive sees it counted.
  punches_.fetch_add(1);
  if (auto err = mux->WriteTo(kPunch, to)) {
    // The count is undone when the send fails, so punches_ counts only datagrams that were sent.
    punches_.fetch_sub(1);
    log_.Warnf("got an error while sending the punch packet, err: %s", err);
  }
}

}  // namespace sl::peer
