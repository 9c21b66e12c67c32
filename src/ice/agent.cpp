/*
 * Implements an ICE agent around a private Impl whose state is all guarded by one mutex.
 * GatherCandidates registers with the UDP multiplexer for host candidates and starts a thread per
 * STUN or TURN server for server-reflexive and relay candidates. StartChecks fixes the role and
 * remote credentials, and AddRemoteCandidate pairs signalled candidates with local ones. A
 * detached worker takes received datagrams from an inbox, paces connectivity checks, retransmits,
 * nominates and tracks liveness. Callbacks and outgoing datagrams are collected under the mutex
 * and run or sent only after it is released. Data on the selected pair bypasses the worker, and
 * Close waits at most closeTimeout for the worker and helper threads.
 */
#include "ice/agent.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "ice/stun.hpp"
#include "ice/turn_client.hpp"
#include "ice/udp_mux.hpp"

namespace sl::ice {

// Names for logging; a value outside the enum gives "Invalid".
std::string_view ConnectionStateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
  }
  return "Invalid";
}

std::string_view PairStateName(PairState s) {
  switch (s) {
    case PairState::Frozen: return "frozen";
    case PairState::Waiting: return "waiting";
    case PairState::InProgress: return "in-progress";
    case PairState::Succeeded: return "succeeded";
    case PairState::Failed: return "failed";
  }
  return "invalid";
}

namespace {

// Datagrams arriving while this many already wait for the worker are dropped in Enqueue.
constexpr size_t kInboxLimit = 1024;
// Beyond this count AddPairLocked refuses new pairs and returns -1.
constexpr size_t kMaxPairs = 256;
// Base index for locals on the shared multiplexer socket; any other value indexes bases.
constexpr int kMuxBase = -1;
// Caps the peer-reflexive locals learnt from check responses, whose mapped address the peer
// supplies.
constexpr size_t kMaxLocalCandidates = 64;

// An IPv4-mapped IPv6 address counts as IPv4, so it pairs and matches with IPv4 addresses.
bool IsV6(const IPAddr& ip) { return ip.Is6() && !ip.Is4In6(); }

// A literal address is returned without a lookup. Otherwise the first IPv4 result wins wherever it
// appears in the list, and an IPv6 result is kept only while no IPv4 one has been seen.
Result<IPAddr> Resolve(const std::string& host, bool ipv4Only) {
  if (auto ip = IPAddr::Parse(host); ip.ok()) return *ip;
  addrinfo hints{};
  hints.ai_family = ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return Errorf("resolve %q: %s", host, std::string(gai_strerror(rc)));
  IPAddr out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      out = IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4));
      break;
    }
    if (a->ai_family == AF_INET6 && !out.IsValid()) {
      auto* s = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      out = IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16));
    }
  }
  freeaddrinfo(res);
  if (!out.IsValid()) return Errorf("resolve %q: no address", host);
  return out;
}

}  // namespace

// Shared by the worker, helper threads and socket callbacks. Threads hold a shared_ptr and
// callbacks a weak_ptr, so datagrams arriving after Impl is gone are dropped.
struct Agent::Impl : std::enable_shared_from_this<Impl> {
  // A relay base: the TURN client and its relayed address. A Local's base value indexes this
  // vector.
  struct Base {
    bool relay = false;
    std::shared_ptr<TurnClient> turn;
    IPAddrPort addr;
  };
  struct Local {
    Candidate c;
    int base = kMuxBase;  // index into bases, or kMuxBase for the shared socket
    IPAddrPort addr;
  };
  struct Remote {
    Candidate c;
    IPAddrPort addr;
  };
  // Locals, remotes and pairs are only ever appended to here, so the indices kept in pairs, txs,
  // triggered and selected stay valid for the agent's life.
  struct Pair {
    int local = 0;
    int remote = 0;
    uint64_t priority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    bool nominateOnSuccess = false;
    CandidatePairStats stats;
  };
  enum class TxKind { Check, Nominate, KeepAlive };
  // An outstanding Binding request on a pair, kept for retransmission. sends counts transmissions
  // and rto doubles after each one.
  struct Tx {
    int pair = 0;
    TxKind kind = TxKind::Check;
    std::vector<uint8_t> wire;
    SteadyTime firstSent, nextSend;
    Duration rto{0};
    int sends = 0;
  };
  // A Binding request to a STUN server for a server-reflexive address, retransmitted until its
  // deadline.
  struct GatherTx {
    IPAddrPort server;
    std::string url;
    std::vector<uint8_t> wire;
    SteadyTime nextSend, deadline;
    Duration rto{0};
  };
  // A received datagram and the base it came through: kMuxBase or a relay index.
  struct In {
    int base;
    std::vector<uint8_t> data;
    IPAddrPort from;
  };

  AgentConfig cfg;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Atomic so that wait predicates and the callback loop can test it; set once, by Close.
  std::atomic<bool> closed{false};
  // Close waits until workerExited is set and activeThreads, which counts the helper threads
  // started by StartThreadLocked and by Close, reaches zero.
  bool workerExited = false;
  int activeThreads = 0;
  // Set by Run, so code can tell whether it is running on the worker, as Close and QueueOutLocked
  // need to.
  std::thread::id workerId;

  // Cleared by Close. Events already queued hold their own copies of these functions.
  std::function<void(const std::optional<Candidate>&)> onCandidate;
  std::function<void(ConnectionState)> onState;
  std::function<void(const Candidate&, const Candidate&)> onSelected;
  PacketHandler onData;

  std::shared_ptr<MuxConn> muxConn;
  std::vector<std::weak_ptr<TurnClient>> allocating;  // closed by Close to cut Allocate short
  std::vector<Base> bases;
  std::vector<Local> locals;
  std::vector<Remote> remotes;
  std::vector<Pair> pairs;
  // Pair indices due a triggered check, oldest first; they are served before ordinary checks.
  std::deque<int> triggered;
  // Outstanding check transactions by STUN transaction ID. A response is matched here, and its
  // entry is then removed.
  std::map<stun::TransactionID, Tx> txs;
  std::map<stun::TransactionID, GatherTx> gatherTxs;
  std::deque<In> inbox;
  // Callbacks queued under mu. Run invokes them after releasing mu, so a callback may call back
  // into Agent.
  std::vector<std::function<void()>> events;

  bool gathering = false, gatherDone = false;
  // Number of server gathering threads still running; end-of-candidates waits for it to reach
  // zero.
  int gatherPending = 0;
  bool started = false;
  bool controlling = false;
  // Compared with the peer's value in role conflicts.
  uint64_t tieBreaker = 0;
  std::string remoteUfrag, remotePwd;
  ConnectionState state = ConnectionState::New;
  // Index of the selected pair, or -1 when none is selected.
  int selected = -1;
  // True while a Nominate transaction is outstanding, so only one nomination is in flight at a
  // time.
  bool nominating = false;
  SteadyTime checkStart, lastRemoteAdded, lastReceivedSelected, lastKeepalive;
  // New work for the paced steps (checks started, a remote candidate added):
  // the worker looks at once instead of at its next tick.
  bool kick = false;
  SteadyTime lastCheckReal{};  // real time of the last check sent

  // Protocol timers read cfg.clock when it is set, else the steady clock; Run's pacing always uses
  // the steady clock.
  SteadyTime Now() const { return cfg.clock ? cfg.clock() : SteadyClock::now(); }

  // ---- helpers (all *Locked functions run with mu held)

  void Emit(std::function<void()> f) { events.push_back(std::move(f)); }

  // Repeating the current state does nothing, and nothing leaves Closed through here. The callback
  // goes out as a queued event.
  void SetStateLocked(ConnectionState s) {
    if (state == s || state == ConnectionState::Closed) return;
    log::Debugf("ICE ConnectionState has changed to %s", std::string(ConnectionStateName(s)));
    state = s;
    if (auto f = onState) Emit([f, s] { f(s); });
  }

  void EmitCandidateLocked(const std::optional<Candidate>& c) {
    if (auto f = onCandidate) Emit([f, c] { f(c); });
  }

  // RFC 8445 pair priority: 2^32*min(G,D) + 2*max(G,D) + (G>D ? 1 : 0), where G is the controlling
  // side's candidate priority. G=100 and D=50 give (50<<32)+200+1. Because the result depends on
  // the role, every role change re-ranks all pairs.
  uint64_t PairPriority(const Pair& p) const {
    const uint64_t l = locals[size_t(p.local)].c.priority;
    const uint64_t r = remotes[size_t(p.remote)].c.priority;
    const uint64_t g = controlling ? l : r;
    const uint64_t d = controlling ? r : l;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }

  void RecomputePrioritiesLocked() {
    for (auto& p : pairs) p.priority = p.stats.priority = PairPriority(p);
  }

  // A datagram to send once mu is released: no socket I/O (nor a TURN
  // client's own lock) under mu.
  struct Out {
    std::shared_ptr<MuxConn> mux;
    std::shared_ptr<TurnClient> turn;
    std::vector<uint8_t> wire;
    IPAddrPort to;
  };
  std::vector<Out> outbox;

  // Where a datagram from local goes out: the shared socket or its TURN client.
  Result<Out> RouteLocked(int local, const IPAddrPort& to) const {
    const int b = locals[size_t(local)].base;
    Out o;
    o.to = to;
    // muxConn is gone after Close; the caller then drops the datagram.
    if (b == kMuxBase) {
      if (!muxConn) return NewError("ice: no multiplexer connection");
      o.mux = muxConn;
    } else {
      o.turn = bases[size_t(b)].turn;
    }
    return o;
  }

  // Every Out built in this file sets exactly one of mux and turn.
  static Error SendOut(const Out& o, std::span<const uint8_t> data) {
    return o.mux ? o.mux->WriteTo(data, o.to) : o.turn->SendTo(data, o.to);
  }

  void QueueSendLocked(int local, std::span<const uint8_t> data, const IPAddrPort& to) {
    // A datagram with no route is dropped silently.
    auto o = RouteLocked(local, to);
    if (!o) return;
    QueueOutLocked(std::move(*o), data);
  }

  void QueueOutLocked(Out o, std::span<const uint8_t> data) {
    // The bytes are copied because data may point into a buffer that is gone by the time mu is
    // released.
    o.wire.assign(data.begin(), data.end());
    outbox.push_back(std::move(o));
    // Off the worker, the worker sends it at once.
    if (workerId != std::this_thread::get_id()) cv.notify_all();
  }

  // Sends what was queued; mu must not be held.
  void FlushOutbox() {
    std::vector<Out> out;
    {
      std::lock_guard lk(mu);
      out.swap(outbox);
    }
    for (const auto& o : out) (void)SendOut(o, o.wire);
  }

  int FindPair(int local, int remote) const {
    for (size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].local == local && pairs[i].remote == remote) return int(i);
    return -1;
  }

  // Only host and relay locals are paired, and only with a remote of the same family; checks are
  // never sent from server-reflexive or peer-reflexive locals.
  static bool Pairable(const Local& l, const Remote& r) {
    if (l.c.type != CandidateType::Host && l.c.type != CandidateType::Relay) return false;
    return IsV6(l.addr.Addr()) == IsV6(r.addr.Addr());
  }

  // A duplicate returns the existing index, and at kMaxPairs the result is -1. New pairs start
  // Waiting with the current role's priority.
  int AddPairLocked(int local, int remote) {
    if (int p = FindPair(local, remote); p >= 0) return p;
    if (pairs.size() >= kMaxPairs) return -1;
    Pair p;
    p.local = local;
    p.remote = remote;
    p.stats.local = locals[size_t(local)].c;
    p.stats.remote = remotes[size_t(remote)].c;
    p.priority = p.stats.priority = PairPriority(p);
    p.state = p.stats.state = PairState::Waiting;
    pairs.push_back(std::move(p));
    return int(pairs.size() - 1);
  }

  void SetPairState(Pair& p, PairState s) { p.state = p.stats.state = s; }

  void PairLocalLocked(int local) {
    for (size_t r = 0; r < remotes.size(); ++r)
      if (Pairable(locals[size_t(local)], remotes[r])) AddPairLocked(local, int(r));
  }

  void PairRemoteLocked(int remote) {
    for (size_t l = 0; l < locals.size(); ++l)
      if (Pairable(locals[l], remotes[size_t(remote)])) AddPairLocked(int(l), remote);
  }

  int AddLocalLocked(Candidate c, int base, const IPAddrPort& addr, bool announce) {
    // The same address and type return the existing index, without announcing or pairing again.
    for (size_t i = 0; i < locals.size(); ++i)
      if (locals[i].addr == addr && locals[i].c.type == c.type) return int(i);
    locals.push_back(Local{c, base, addr});
    const int idx = int(locals.size() - 1);
    log::Debugf("discovered local candidate %s", c.String());
    // Hosts kept only as bases for server-reflexive candidates are added but not announced.
    if (announce) EmitCandidateLocked(c);
    PairLocalLocked(idx);
    return idx;
  }

  // Which host candidate a datagram on the shared socket belongs to: the
  // socket does not tell us the local address, so take one of the source's
  // family, loopback matching loopback.
  int LocalForMuxLocked(const IPAddrPort& from) const {
    int best = -1;
    for (size_t i = 0; i < locals.size(); ++i) {
      const auto& l = locals[i];
      if (l.base != kMuxBase || l.c.type != CandidateType::Host) continue;
      if (IsV6(l.addr.Addr()) != IsV6(from.Addr())) continue;
      if (l.addr.Addr().IsLoopback() == from.Addr().IsLoopback()) return int(i);
      if (best < 0) best = int(i);
    }
    return best;
  }

  int LocalForRelayLocked(int base) const {
    // The first relay local on that base.
    for (size_t i = 0; i < locals.size(); ++i)
      if (locals[i].base == base && locals[i].c.type == CandidateType::Relay) return int(i);
    return -1;
  }

  // Matches address and port exactly.
  int FindRemote(const IPAddrPort& a) const {
    for (size_t i = 0; i < remotes.size(); ++i)
      if (remotes[i].addr == a) return int(i);
    return -1;
  }

  // ---- sending checks

  void SendCheckLocked(int pi, TxKind kind, SteadyTime now) {
    Pair& p = pairs[size_t(pi)];
    const Local& l = locals[size_t(p.local)];
    stun::Message m(stun::Method::Binding, stun::Class::Request);
    // The username is the peer's fragment followed by ours, the order HandleRequestLocked checks
    // on the receiving side.
    m.AddString(stun::attr::Username, remoteUfrag + ":" + cfg.localUfrag);
    // Bits 8-23 of the candidate priority hold its local preference; PRIORITY announces it with
    // the peer-reflexive type preference.
    const uint16_t localPref = uint16_t((l.c.priority >> 8) & 0xFFFF);
    m.AddU32(stun::attr::Priority, ComputePriority(CandidateType::PeerReflexive, localPref, l.c.component));
    if (controlling) m.AddU64(stun::attr::IceControlling, tieBreaker);
    else m.AddU64(stun::attr::IceControlled, tieBreaker);
    // USE-CANDIDATE marks the request as a nomination.
    if (kind == TxKind::Nominate) m.AddFlag(stun::attr::UseCandidate);
    Tx tx;
    tx.pair = pi;
    tx.kind = kind;
    tx.wire = m.Encode(stun::ShortTermKey(remotePwd), true);
    tx.firstSent = now;
    tx.rto = cfg.checkRTO;
    // The first transmission counts as send 1; TickLocked resends at nextSend and doubles rto each
    // time.
    tx.nextSend = now + tx.rto;
    tx.sends = 1;
    QueueSendLocked(p.local, tx.wire, remotes[size_t(p.remote)].addr);
    p.stats.requestsSent++;
    // Keepalives leave the pair state alone and do not update lastCheckReal, so they do not take a
    // pacing slot.
    if (kind == TxKind::Check) SetPairState(p, PairState::InProgress);
    if (kind != TxKind::KeepAlive) lastCheckReal = SteadyClock::now();
    txs.emplace(m.tid, std::move(tx));
  }

  void SelectLocked(int pi) {
    // Reselecting the current pair does nothing. A newly selected pair is marked nominated, and
    // the previous pair keeps its mark.
    if (selected == pi) return;
    selected = pi;
    Pair& p = pairs[size_t(pi)];
    p.nominated = p.stats.nominated = true;
    // Restarts the disconnect timer and the keepalive interval for the new pair.
    lastReceivedSelected = lastKeepalive = Now();
    const Candidate l = locals[size_t(p.local)].c, r = remotes[size_t(p.remote)].c;
    log::Debugf("selected candidate pair [local <-> remote] -> [%s <-> %s]", l.String(), r.String());
    if (auto f = onSelected) Emit([f, l, r] { f(l, r); });
    SetStateLocked(ConnectionState::Connected);
    // Relayed traffic on the chosen pair is framed as ChannelData: 4 bytes
    // of overhead instead of a Send indication's 36.
    if (const int b = locals[size_t(p.local)].base; b != kMuxBase) {
      auto turn = bases[size_t(b)].turn;
      const IPAddrPort peer = remotes[size_t(p.remote)].addr;
      // Channel binding waits for the TURN server, so it runs on a helper thread outside mu.
      StartThreadLocked([turn, peer] {
        if (auto ch = turn->ChannelBind(peer); !ch) log::Debugf("channel bind to %s: %v", peer.String(), ch.error());
      });
    }
  }

  void TouchSelectedLocked(int pi) {
    // Any packet on the selected pair counts as a sign of life. It brings Disconnected back to
    // Connected but never undoes Failed.
    if (pi < 0 || pi != selected) return;
    lastReceivedSelected = Now();
    if (state == ConnectionState::Disconnected) SetStateLocked(ConnectionState::Connected);
  }

  // ---- receiving

  void HandleLocked(In& in) {
    std::span<const uint8_t> d(in.data);
    // Anything not classified as STUN is application data.
    if (Classify(d) != DatagramKind::STUN) {
      HandleDataLocked(in);
      return;
    }
    auto m = stun::Decode(d);
    if (!m) return;
    // Only Binding requests and responses are handled; indications and undecodable messages are
    // dropped.
    if (m->cls == stun::Class::Request && m->method == stun::Method::Binding) HandleRequestLocked(in, *m);
    else if (m->cls == stun::Class::Success || m->cls == stun::Class::Error) HandleResponseLocked(in, *m);
  }

  void HandleDataLocked(const In& in) {
    // Data is accepted only on the selected pair, from its remote address and through the same
    // base; the bytes are copied into the event.
    if (selected < 0) return;
    Pair& p = pairs[size_t(selected)];
    const Local& l = locals[size_t(p.local)];
    if (remotes[size_t(p.remote)].addr != in.from) return;
    if ((in.base == kMuxBase) != (l.base == kMuxBase) || (in.base != kMuxBase && in.base != l.base)) return;
    p.stats.bytesReceived += in.data.size();
    TouchSelectedLocked(selected);
    if (auto f = onData) Emit([f, data = in.data, from = in.from] { f(data, from); });
  }

  void HandleRequestLocked(const In& in, const stun::Message& m) {
    auto user = m.GetString(stun::attr::Username);
    // The username must start with our fragment, and the message must carry a valid fingerprint
    // and our password's integrity.
    if (!user || !m.CheckFingerprint()) return;
    const size_t colon = user->find(':');
    if (colon == std::string::npos || user->substr(0, colon) != cfg.localUfrag) return;
    if (!m.CheckIntegrity(stun::ShortTermKey(cfg.localPwd))) return;
    // Before StartChecks the remote fragment is unknown, so any suffix is accepted and the request
    // is still answered, since the peer may start its checks first.
    const bool hasRemoteCreds = started;
    if (hasRemoteCreds && user->substr(colon + 1) != remoteUfrag) return;

    // Replies leave through the base the request came in on.
    auto reply = [&](stun::Message& r) {
      auto wire = r.Encode(stun::ShortTermKey(cfg.localPwd), true);
      Out o;
      o.to = in.from;
      if (in.base == kMuxBase) {
        if (!muxConn) return;
        o.mux = muxConn;
      } else {
        o.turn = bases[size_t(in.base)].turn;
      }
      QueueOutLocked(std::move(o), wire);
    };

    // Role conflict (RFC 8445 section 7.3.1.1); before our checks start we
    // have no role yet to defend.
    auto theirControlling = m.GetU64(stun::attr::IceControlling);
    auto theirControlled = m.GetU64(stun::attr::IceControlled);
    // Both controlling: if our tie-breaker is at least theirs we answer 487 and stay; otherwise we
    // turn controlled and answer success. Both controlled: if ours is at least theirs we turn
    // controlling and answer success; otherwise we answer 487.
    if (!started) {
      // nothing to compare
    } else if (controlling && theirControlling) {
      if (tieBreaker >= *theirControlling) {
        stun::Message r(stun::Method::Binding, stun::Class::Error, m.tid);
        r.AddErrorCode(487, "Role Conflict");
        reply(r);
        return;
      }
      controlling = false;
      RecomputePrioritiesLocked();
    } else if (!controlling && theirControlled) {
      if (tieBreaker >= *theirControlled) {
        controlling = true;
        RecomputePrioritiesLocked();
      } else {
        stun::Message r(stun::Method::Binding, stun::Class::Error, m.tid);
        r.AddErrorCode(487, "Role Conflict");
        reply(r);
        return;
      }
    }

    stun::Message r(stun::Method::Binding, stun::Class::Success, m.tid);
    // XOR-MAPPED-ADDRESS reports the source as seen here, which the peer may learn as a
    // peer-reflexive local.
    r.AddXorAddress(stun::attr::XorMappedAddress, in.from);
    reply(r);

    // The local is inferred from the base, since the shared socket does not report the destination
    // address.
    const int local = in.base == kMuxBase ? LocalForMuxLocked(in.from) : LocalForRelayLocked(in.base);
    if (local < 0) return;
    int remote = FindRemote(in.from);
    if (remote < 0) {
      // Unknown sources beyond maxRemoteCandidates are answered but not checked.
      if (remotes.size() >= cfg.maxRemoteCandidates) return;
      // Peer-reflexive: an address we learn from the check itself.
      Candidate c;
      c.type = CandidateType::PeerReflexive;
      c.address = in.from.Addr().String();
      c.port = in.from.Port();
      // The priority comes from the request's PRIORITY attribute when present. The foundation is
      // random, so it matches no other.
      c.priority = m.GetU32(stun::attr::Priority).value_or(ComputePriority(CandidateType::PeerReflexive, 65535, 1));
      c.foundation = std::to_string(RandomUint32());
      remotes.push_back(Remote{c, in.from});
      remote = int(remotes.size() - 1);
      log::Debugf("adding a new peer-reflexive candidate: %s", c.String());
    }
    // A learnt remote is paired only with the receiving local, not through PairRemoteLocked.
    int pi = AddPairLocked(local, remote);
    if (pi < 0) return;
    Pair& p = pairs[size_t(pi)];
    p.stats.requestsReceived++;
    p.stats.responsesSent++;
    TouchSelectedLocked(pi);
    // A triggered check is queued for Waiting, Frozen or Failed pairs, at most once in the queue;
    // pairs in progress or already succeeded get none.
    if (p.state == PairState::Waiting || p.state == PairState::Frozen || p.state == PairState::Failed) {
      SetPairState(p, PairState::Waiting);
      if (std::find(triggered.begin(), triggered.end(), pi) == triggered.end()) triggered.push_back(pi);
    }
    // As controlled, USE-CANDIDATE selects a succeeded pair if it outranks the current selection.
    // Otherwise the nomination waits until the pair's own check succeeds.
    if (m.Has(stun::attr::UseCandidate) && !controlling) {
      if (p.state == PairState::Succeeded) {
        if (selected < 0 || p.priority > pairs[size_t(selected)].priority) SelectLocked(pi);
      } else {
        p.nominateOnSuccess = true;
      }
    }
  }

  void HandleResponseLocked(const In& in, const stun::Message& m) {
    // Gathering transactions are matched first, by transaction ID.
    if (auto g = gatherTxs.find(m.tid); g != gatherTxs.end()) {
      HandleGatherResponseLocked(g, m, in);
      return;
    }
    auto it = txs.find(m.tid);
    // Unknown IDs are dropped, including late answers to transactions already finished.
    if (it == txs.end()) return;
    if (!m.CheckIntegrity(stun::ShortTermKey(remotePwd))) return;
    // The transaction is removed before use, so a later answer to a retransmission finds nothing.
    Tx tx = std::move(it->second);
    txs.erase(it);
    Pair& p = pairs[size_t(tx.pair)];
    const Remote& rem = remotes[size_t(p.remote)];
    // The response must come from the address the request was sent to.
    if (in.from != rem.addr) {
      // Not symmetric: the answer came from elsewhere.
      SetPairState(p, PairState::Failed);
      return;
    }
    if (m.cls == stun::Class::Error) {
      auto ec = m.GetErrorCode();
      // 487 means we lost the role: flip it, re-rank the pairs and queue this pair for another
      // check under the new role.
      if (ec && ec->code == 487) {
        controlling = !controlling;
        RecomputePrioritiesLocked();
        SetPairState(p, PairState::Waiting);
        triggered.push_back(tx.pair);
        if (tx.kind == TxKind::Nominate) nominating = false;
        return;
      }
      SetPairState(p, PairState::Failed);
      if (tx.kind == TxKind::Nominate) nominating = false;
      return;
    }
    const auto now = Now();
    // RTT runs from the first transmission, so an answer to a retransmission includes the whole
    // wait.
    const Duration rtt = now - tx.firstSent;
    p.stats.responsesReceived++;
    p.stats.currentRoundTripTime = rtt;
    p.stats.totalRoundTripTime += rtt;
    SetPairState(p, PairState::Succeeded);
    TouchSelectedLocked(tx.pair);
    if (auto mapped = m.GetXorAddress(stun::attr::XorMappedAddress); mapped.ok()) {
      const Local& l = locals[size_t(p.local)];
      bool known = false;
      // Learnt only for checks on the shared socket and only when the mapped address is not
      // already a local. Such locals are neither announced nor paired.
      for (const auto& x : locals) known = known || x.addr == *mapped;
      // The mapped address comes from the peer: learn a bounded number.
      if (!known && l.base == kMuxBase && locals.size() < kMaxLocalCandidates) {
        Candidate c;
        c.type = CandidateType::PeerReflexive;
        c.address = mapped->Addr().String();
        c.port = mapped->Port();
        c.priority = ComputePriority(CandidateType::PeerReflexive, 65535, 1);
        c.foundation = ComputeFoundation(CandidateType::PeerReflexive, l.addr.Addr(), "", "udp");
        c.relatedAddress = l.addr.Addr().String();
        c.relatedPort = l.addr.Port();
        c.hasRelatedPort = true;
        locals.push_back(Local{c, kMuxBase, *mapped});
      }
    }
    // A successful nomination selects the pair when we are controlling. As controlled, a pending
    // USE-CANDIDATE is honoured if the pair outranks the current selection. In any other case a
    // nomination may now be due.
    if (tx.kind == TxKind::Nominate) {
      nominating = false;
      if (controlling) SelectLocked(tx.pair);
    } else if (!controlling && p.nominateOnSuccess) {
      if (selected < 0 || p.priority > pairs[size_t(selected)].priority) SelectLocked(tx.pair);
    } else {
      // The nomination concludes the checks: it goes as soon as a pair that
      // may be nominated succeeds, not a pacing interval later.
      MaybeNominateLocked(now);
    }
  }

  void HandleGatherResponseLocked(std::map<stun::TransactionID, GatherTx>::iterator g, const stun::Message& m,
                                  const In& in) {
    // Only a success from the server's own address completes the transaction; anything else leaves
    // it to retransmit until its deadline.
    if (in.from != g->second.server || m.cls != stun::Class::Success) return;
    auto mapped = m.GetXorAddress(stun::attr::XorMappedAddress);
    // Copied before erase, which invalidates g.
    const std::string url = g->second.url;
    gatherTxs.erase(g);
    if (mapped.ok()) {
      // The base is the host candidate of the mapped address's family.
      int base = -1;
      for (size_t i = 0; i < locals.size(); ++i)
        if (locals[i].c.type == CandidateType::Host && locals[i].base == kMuxBase &&
            IsV6(locals[i].addr.Addr()) == IsV6(mapped->Addr())) {
          base = int(i);
          break;
        }
      // Without a host of that family the mapping is discarded, but the transaction still ends.
      if (base >= 0) {
        const Local& h = locals[size_t(base)];
        Candidate c;
        c.type = CandidateType::ServerReflexive;
        c.address = mapped->Addr().String();
        c.port = mapped->Port();
        c.priority = ComputePriority(CandidateType::ServerReflexive, 65535, 1);
        c.foundation = ComputeFoundation(CandidateType::ServerReflexive, h.addr.Addr(), url, "udp");
        c.relatedAddress = h.addr.Addr().String();
        c.relatedPort = h.addr.Port();
        c.hasRelatedPort = true;
        // Announced, but Pairable rejects server-reflexive locals, so no pairs result.
        AddLocalLocked(c, kMuxBase, *mapped, true);
      }
    }
    CheckGatherDoneLocked();
  }

  void CheckGatherDoneLocked() {
    // End-of-candidates (nullopt) goes out once, after every gathering thread has finished and
    // every STUN transaction has been answered or has expired.
    if (!gathering || gatherDone || gatherPending > 0 || !gatherTxs.empty()) return;
    gatherDone = true;
    EmitCandidateLocked(std::nullopt);
  }

  // ---- timers

  Duration AcceptanceWait(const Pair& p) const {
    // The least direct type in the pair decides the wait: relay first, then peer-reflexive, then
    // server-reflexive, else host.
    auto t1 = locals[size_t(p.local)].c.type, t2 = remotes[size_t(p.remote)].c.type;
    auto has = [&](CandidateType t) { return t1 == t || t2 == t; };
    if (has(CandidateType::Relay)) return cfg.relayAcceptanceMinWait;
    if (has(CandidateType::PeerReflexive)) return cfg.prflxAcceptanceMinWait;
    if (has(CandidateType::ServerReflexive)) return cfg.srflxAcceptanceMinWait;
    return cfg.hostAcceptanceMinWait;
  }

  // The controlling agent nominates the best valid pair once its kind has
  // waited long enough.
  void MaybeNominateLocked(SteadyTime now) {
    // Only the controlling side nominates, one pair at a time, and not once a pair is selected.
    if (!started || !controlling || selected >= 0 || nominating) return;
    if (state == ConnectionState::Failed || state == ConnectionState::Closed) return;
    int best = -1;
    for (size_t i = 0; i < pairs.size(); ++i)
      if (pairs[i].state == PairState::Succeeded && (best < 0 || pairs[i].priority > pairs[size_t(best)].priority))
        best = int(i);
    // The wait is counted from checkStart, not from when the pair succeeded. Only the best
    // succeeded pair is considered; if it has not waited long enough, nothing is sent.
    if (best >= 0 && now - checkStart >= AcceptanceWait(pairs[size_t(best)])) {
      nominating = true;
      SendCheckLocked(best, TxKind::Nominate, now);
    }
  }

  // Whether a paced step has something to send: a triggered or waiting
  // check.
  bool HasCheckToSendLocked() const {
    // Frozen pairs count as sendable, since TickLocked checks them just like Waiting ones.
    if (!started || state == ConnectionState::Failed || state == ConnectionState::Closed) return false;
    if (!triggered.empty()) return true;
    return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) {
      return p.state == PairState::Waiting || p.state == PairState::Frozen;
    });
  }

  void TickLocked(SteadyTime now) {
    // Retransmissions.
    for (auto it = txs.begin(); it != txs.end();) {
      Tx& tx = it->second;
      if (now < tx.nextSend) {
        ++it;
        continue;
      }
      Pair& p = pairs[size_t(tx.pair)];
      // After maxBindingRequests sends the transaction is dropped. A check or nomination fails its
      // pair; a lost keepalive just ends.
      if (tx.sends >= cfg.maxBindingRequests) {
        if (tx.kind != TxKind::KeepAlive) SetPairState(p, PairState::Failed);
        if (tx.kind == TxKind::Nominate) nominating = false;
        it = txs.erase(it);
        continue;
      }
      QueueSendLocked(p.local, tx.wire, remotes[size_t(p.remote)].addr);
      p.stats.requestsSent++;
      tx.sends++;
      // With rto 250 ms, resends go out 250, 750 and 1750 ms after the first send.
      tx.rto *= 2;
      tx.nextSend = now + tx.rto;
      ++it;
    }
    for (auto it = gatherTxs.begin(); it != gatherTxs.end();) {
      GatherTx& g = it->second;
      if (now >= g.deadline) {
        log::Debugf("could not get server reflexive address %s: timeout", g.url);
        it = gatherTxs.erase(it);
        CheckGatherDoneLocked();
        continue;
      }
      // Gathering requests retransmit with doubling intervals while the shared socket remains;
      // only the deadline bounds them, not a send count.
      if (now >= g.nextSend && muxConn) {
        Out o;
        o.mux = muxConn;
        o.to = g.server;
        QueueOutLocked(std::move(o), g.wire);
        g.rto *= 2;
        g.nextSend = now + g.rto;
      }
      ++it;
    }

    if (!started) return;
    if (state == ConnectionState::Failed || state == ConnectionState::Closed) return;

    // One ordinary or triggered check per tick (pacing).
    int next = -1;
    // Triggered pairs that are already in progress or have succeeded are discarded from the queue.
    while (!triggered.empty() && next < 0) {
      int t = triggered.front();
      triggered.pop_front();
      if (pairs[size_t(t)].state != PairState::InProgress && pairs[size_t(t)].state != PairState::Succeeded) next = t;
    }
    // Otherwise the highest-priority Waiting or Frozen pair gets the check.
    if (next < 0) {
      for (size_t i = 0; i < pairs.size(); ++i)
        if ((pairs[i].state == PairState::Waiting || pairs[i].state == PairState::Frozen) &&
            (next < 0 || pairs[i].priority > pairs[size_t(next)].priority))
          next = int(i);
    }
    if (next >= 0) SendCheckLocked(next, TxKind::Check, now);

    MaybeNominateLocked(now);

    if (selected >= 0) {
      // A keepalive is a Binding request on the selected pair, sent every keepAliveInterval.
      if (now - lastKeepalive >= cfg.keepAliveInterval) {
        lastKeepalive = now;
        SendCheckLocked(selected, TxKind::KeepAlive, now);
      }
      const Duration quiet = now - lastReceivedSelected;
      // With disconnectedTimeout 5 s and failedTimeout 25 s, more than 5 s of silence gives
      // Disconnected and more than 30 s gives Failed.
      if (state == ConnectionState::Connected && quiet > cfg.disconnectedTimeout) {
        SetStateLocked(ConnectionState::Disconnected);
      } else if (state == ConnectionState::Disconnected && quiet > cfg.disconnectedTimeout + cfg.failedTimeout) {
        SetStateLocked(ConnectionState::Failed);
      }
      // Once a pair is selected, the checking timeout and the all-failed rule below no longer
      // apply.
      return;
    }
    // If nothing is selected within checkingTimeout of StartChecks, the agent fails.
    if (now - checkStart > cfg.checkingTimeout) {
      SetStateLocked(ConnectionState::Failed);
      return;
    }
    const bool allFailed = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), [](const Pair& p) {
      return p.state == PairState::Failed;
    });
    // With every pair failed, the agent fails only once gathering is done and failedTimeout has
    // passed both since the last remote candidate and since the checks began, leaving room for new
    // candidates.
    if (allFailed && gatherDone && now - lastRemoteAdded > cfg.failedTimeout && now - checkStart > cfg.failedTimeout)
      SetStateLocked(ConnectionState::Failed);
  }

  void Run() {
    std::unique_lock lk(mu);
    // Set under mu, so QueueOutLocked and Close compare against it consistently.
    workerId = std::this_thread::get_id();
    // Pacing runs on the real clock; protocol timers read the configured one.
    // Checks keep one interval apart, but new work is looked at when it
    // comes: the first check goes when the checks start or a candidate
    // arrives, and a check due after an idle spell does not wait for a tick.
    SteadyTime nextTick = SteadyClock::now();
    while (!closed.load()) {
      // Wakes at the next tick, or earlier for received datagrams, queued sends, new work or
      // Close.
      cv.wait_until(lk, nextTick, [&] { return closed.load() || !inbox.empty() || !outbox.empty() || kick; });
      if (closed.load()) break;
      // New work, such as the checks starting or a new remote, may make a nomination due now.
      if (std::exchange(kick, false)) MaybeNominateLocked(Now());
      while (!inbox.empty()) {
        In in = std::move(inbox.front());
        inbox.pop_front();
        HandleLocked(in);
      }
      const auto real = SteadyClock::now();
      // A tick runs on schedule, or early when a check is waiting and a full interval has passed
      // since the last one sent. With checkInterval 50 ms and the last check 80 ms ago, a new
      // candidate gets its check at once.
      if (real >= nextTick || (real - lastCheckReal >= cfg.checkInterval && HasCheckToSendLocked())) {
        TickLocked(Now());
        nextTick = real + cfg.checkInterval;
      }
      // clear() makes the moved-from vectors definitely empty for the next round.
      auto ev = std::move(events);
      events.clear();
      auto out = std::move(outbox);
      outbox.clear();
      lk.unlock();
      // Sends and callbacks run without mu. Callbacks stop being run once Close has set closed.
      for (const auto& o : out) (void)SendOut(o, o.wire);
      for (auto& f : ev) {
        if (closed.load()) break;
        f();
      }
      lk.lock();
    }
    // Close waits for this flag.
    workerExited = true;
    cv.notify_all();
  }

  void Enqueue(int base, std::span<const uint8_t> d, const IPAddrPort& from) {
    PacketHandler direct;
    {
      std::lock_guard lk(mu);
      // After Close every datagram is dropped.
      if (closed.load()) return;
      // Data on the selected pair goes straight to its handler, on the
      // caller's thread: no hand-over to the worker per datagram.
      if (Classify(d) != DatagramKind::STUN && selected >= 0) {
        Pair& p = pairs[size_t(selected)];
        const Local& l = locals[size_t(p.local)];
        if (remotes[size_t(p.remote)].addr != from) return;
        if ((base == kMuxBase) != (l.base == kMuxBase) || (base != kMuxBase && base != l.base)) return;
        p.stats.bytesReceived += d.size();
        TouchSelectedLocked(selected);
        direct = onData;
        if (!direct) return;
      } else {
        // Everything else, STUN included, goes to the worker; when kInboxLimit datagrams are
        // already queued, it is dropped.
        if (inbox.size() >= kInboxLimit) return;
        inbox.push_back(In{base, std::vector<uint8_t>(d.begin(), d.end()), from});
        cv.notify_all();
        return;
      }
    }
    direct(d, from);
  }

  // ---- gathering from servers, on threads of their own

  void GatherSTUN(const URI& u) {
    // Name resolution may block, so it runs before mu is taken.
    auto ip = Resolve(u.host, cfg.ipv4Only);
    std::lock_guard lk(mu);
    if (!ip) {
      log::Warnf("could not resolve STUN server %s: %v", u.String(), ip.error());
    } else if (!closed.load() && muxConn) {
      bool haveFamily = false;
      for (const auto& l : locals)
        haveFamily = haveFamily || (l.c.type == CandidateType::Host && IsV6(l.addr.Addr()) == IsV6(*ip));
      // Without a host candidate of the server's family there is no base for the mapping, so
      // nothing is sent.
      if (haveFamily) {
        stun::Message m(stun::Method::Binding, stun::Class::Request);
        GatherTx g;
        g.server = IPAddrPort(*ip, u.port);
        g.url = u.String();
        g.wire = m.Encode({}, true);
        // The first retransmission comes after 250 ms; TickLocked doubles the interval until
        // gatherTimeout.
        g.rto = std::chrono::milliseconds(250);
        const auto now = Now();
        g.nextSend = now + g.rto;
        g.deadline = now + cfg.gatherTimeout;
        Out o;
        o.mux = muxConn;
        o.to = g.server;
        QueueOutLocked(std::move(o), g.wire);
        gatherTxs.emplace(m.tid, std::move(g));
      }
    }
    // This server's thread is done whatever happened, but an outstanding transaction still holds
    // back end-of-candidates.
    gatherPending--;
    CheckGatherDoneLocked();
    cv.notify_all();
  }

  void GatherTURN(const URI& u) {
    std::shared_ptr<TurnClient> client;
    IPAddrPort relayed;
    Error err;
    // TURN over TLS is refused outright.
    if (u.IsSecure()) {
      err = Errorf("%s: TURN over TLS is not supported", u.String());
    } else if (auto ip = Resolve(u.host, cfg.ipv4Only); !ip) {
      err = ip.error();
    } else {
      TurnClientConfig tc;
      tc.server = IPAddrPort(*ip, u.port);
      tc.proto = u.proto;
      tc.username = u.username;
      tc.password = u.password;
      tc.localBind = cfg.turnLocalBind;
      tc.socketFactory = cfg.turnSocketFactory;
      tc.transactionTimeout = cfg.gatherTimeout;
      // Dialling and allocating happen without mu, because both wait on the server.
      auto c = TurnClient::Dial(tc);
      if (!c) {
        err = c.error();
      } else {
        client = *c;
        {
          std::lock_guard lk(mu);
          // Registered in allocating so that Close can close the client and end Allocate early;
          // after Close, Allocate is skipped.
          if (closed.load()) err = NewError("ice: agent closed");
          else allocating.push_back(client);
        }
        auto r = err ? Result<IPAddrPort>(err) : client->Allocate();
        if (!r) err = r.error();
        else relayed = *r;
      }
    }
    std::unique_lock lk(mu);
    // Removes this client's entry, along with any entries whose client is already gone.
    std::erase_if(allocating, [&](const std::weak_ptr<TurnClient>& w) {
      auto x = w.lock();
      return !x || x == client;
    });
    if (!err && !closed.load()) {
      bases.push_back(Base{true, client, relayed});
      const int b = int(bases.size() - 1);
      std::weak_ptr<Impl> w = weak_from_this();
      // The data callback holds only a weak_ptr, so the client does not keep the agent alive; b
      // fixes the base index.
      client->SetOnData([w, b](std::span<const uint8_t> d, const IPAddrPort& from) {
        if (auto s = w.lock()) s->Enqueue(b, d, from);
      });
      Candidate c;
      c.type = CandidateType::Relay;
      c.address = relayed.Addr().String();
      c.port = relayed.Port();
      c.priority = ComputePriority(CandidateType::Relay, 65535, 1);
      c.foundation = ComputeFoundation(CandidateType::Relay, relayed.Addr(), u.String(), "udp");
      const IPAddrPort mapped = client->MappedAddr();
      // Without a mapped address, the related address is given as 0.0.0.0.
      c.relatedAddress = mapped.IsValid() ? mapped.Addr().String() : "0.0.0.0";
      c.relatedPort = mapped.Port();
      c.hasRelatedPort = true;
      AddLocalLocked(c, b, relayed, true);
      // Reset so that the close below skips a client now owned by bases.
      client.reset();
    } else if (err) {
      log::Warnf("could not allocate on TURN server %s: %v", u.String(), err);
    }
    gatherPending--;
    CheckGatherDoneLocked();
    cv.notify_all();
    lk.unlock();
    if (client) client->Close();  // closed while allocating
  }

  void StartThread(std::function<void()> f) {
    std::lock_guard lk(mu);
    StartThreadLocked(std::move(f));
  }

  void StartThreadLocked(std::function<void()> f) {
    // Counted so that Close can wait for the thread, which holds a shared_ptr so that Impl
    // outlives it.
    activeThreads++;
    std::thread([self = shared_from_this(), f = std::move(f)] {
      f();
      std::lock_guard lk(self->mu);
      self->activeThreads--;
      self->cv.notify_all();
    }).detach();
  }
};

Result<std::shared_ptr<Agent>> Agent::New(AgentConfig cfg) {
  // RFC 8445 minimums: a ufrag of at least 4 characters and a password of at least 22.
  if (cfg.localUfrag.size() < 4 || cfg.localPwd.size() < 22)
    return NewError("ice: local ufrag must have at least 4 and the password at least 22 characters");
  auto impl = std::make_shared<Impl>();
  // A zero tie-breaker in the config means a random 64-bit one built from two 32-bit values. It is
  // read before cfg is moved in.
  impl->tieBreaker = cfg.tieBreaker != 0 ? cfg.tieBreaker : (uint64_t(RandomUint32()) << 32 | RandomUint32());
  impl->cfg = std::move(cfg);
  // The worker is detached and holds a shared_ptr to Impl; it ends once Close sets closed.
  std::thread([impl] { impl->Run(); }).detach();
  return std::shared_ptr<Agent>(new Agent(impl));
}

// Destruction closes the agent, which waits up to closeTimeout unless it is running on the worker.
Agent::~Agent() { (void)Close(); }

void Agent::OnCandidate(std::function<void(const std::optional<Candidate>&)> f) {
  // The setters take mu, so the worker always copies a whole function; events already queued keep
  // the previous one.
  std::lock_guard lk(impl_->mu);
  impl_->onCandidate = std::move(f);
}
void Agent::OnConnectionStateChange(std::function<void(ConnectionState)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->onState = std::move(f);
}
void Agent::OnSelectedCandidatePairChange(std::function<void(const Candidate&, const Candidate&)> f) {
  std::lock_guard lk(impl_->mu);
  impl_->onSelected = std::move(f);
}
void Agent::OnData(PacketHandler f) {
  std::lock_guard lk(impl_->mu);
  impl_->onData = std::move(f);
}

Error Agent::GatherCandidates() {
  auto& s = *impl_;
  std::vector<URI> stunURLs, turnURLs;
  {
    std::lock_guard lk(s.mu);
    if (s.closed.load()) return NewError("ice: agent closed");
    // Gathering runs once per agent.
    if (s.gathering) return NewError("ice: gathering already started");
    s.gathering = true;
    auto wants = [&](CandidateType t) {
      return std::find(s.cfg.candidateTypes.begin(), s.cfg.candidateTypes.end(), t) != s.cfg.candidateTypes.end();
    };
    if (s.cfg.mux && (wants(CandidateType::Host) || wants(CandidateType::ServerReflexive))) {
      std::weak_ptr<Impl> w = s.weak_from_this();
      // Datagrams for our ufrag on the shared socket come back through Enqueue as kMuxBase; the
      // weak_ptr drops them once Impl is gone.
      auto conn = s.cfg.mux->Register(s.cfg.localUfrag, [w](std::span<const uint8_t> d, const IPAddrPort& from) {
        if (auto st = w.lock()) st->Enqueue(kMuxBase, d, from);
      });
      if (!conn) return Errorf("ice: register with the multiplexer: %w", conn.error());
      s.muxConn = *conn;
      // Local preference falls by one for each listen address, so the first listed ranks highest:
      // 65535, 65534 and so on, stopping at 0.
      uint16_t pref = 65535;
      for (const auto& a : s.cfg.mux->ListenAddrs()) {
        if (s.cfg.ipv4Only && IsV6(a.Addr())) continue;
        if (a.Addr().IsUnspecified() || !a.Addr().IsValid()) continue;
        IPAddr announced = a.Addr();
        // The first configured external IP of the same family replaces the announced address, and
        // it also becomes the local's address. The foundation still uses the listened address.
        for (const auto& ext : s.cfg.natExternalIPs)
          if (IsV6(ext) == IsV6(announced)) {
            announced = ext;
            break;
          }
        Candidate c;
        c.type = CandidateType::Host;
        c.address = announced.String();
        c.port = a.Port();
        c.priority = ComputePriority(CandidateType::Host, pref, 1);
        c.foundation = ComputeFoundation(CandidateType::Host, a.Addr(), "", "udp");
        if (pref > 0) pref--;
        // Without host candidates wanted they still serve as the bases of
        // server-reflexive ones, unannounced.
        s.AddLocalLocked(c, kMuxBase, IPAddrPort(announced, a.Port()), wants(CandidateType::Host));
      }
    }
    for (const auto& u : s.cfg.urls) {
      // Server-reflexive gathering needs the shared socket, so STUN URLs are skipped without it.
      if (!u.IsTURN() && wants(CandidateType::ServerReflexive) && s.muxConn) stunURLs.push_back(u);
      if (u.IsTURN() && wants(CandidateType::Relay)) turnURLs.push_back(u);
    }
    // Set before any thread starts. With no servers, CheckGatherDoneLocked signals
    // end-of-candidates at once.
    s.gatherPending = int(stunURLs.size() + turnURLs.size());
    s.CheckGatherDoneLocked();
  }
  // Threads start after mu is released, since StartThread takes mu itself.
  for (const auto& u : stunURLs) s.StartThread([p = impl_.get(), u] { p->GatherSTUN(u); });
  for (const auto& u : turnURLs) s.StartThread([p = impl_.get(), u] { p->GatherTURN(u); });
  s.cv.notify_all();
  return {};
}

Error Agent::StartChecks(bool controlling, const std::string& remoteUfrag, const std::string& remotePwd) {
  auto& s = *impl_;
  if (remoteUfrag.empty() || remotePwd.empty()) return NewError("ice: remote credentials are empty");
  std::lock_guard lk(s.mu);
  if (s.closed.load()) return NewError("ice: agent closed");
  // Checks start once. Role conflicts may still flip the role afterwards.
  if (s.started) return NewError("ice: checks already started");
  s.started = true;
  s.controlling = controlling;
  s.remoteUfrag = remoteUfrag;
  s.remotePwd = remotePwd;
  s.checkStart = s.lastRemoteAdded = s.Now();
  // Pairs made before this were ranked with controlling false, so they are re-ranked for the given
  // role.
  s.RecomputePrioritiesLocked();
  s.SetStateLocked(ConnectionState::Checking);
  // kick lets the worker send the first check and consider nomination at once.
  s.kick = true;
  s.cv.notify_all();
  return {};
}

Error Agent::AddRemoteCandidate(const Candidate& c) {
  auto& s = *impl_;
  // Only UDP candidates whose address is an IP literal are accepted; names are not resolved.
  if (c.transport != "udp") return Errorf("ice: remote candidate %s: only UDP is supported", c.String());
  auto ip = c.IP();
  if (!ip) return Errorf("ice: remote candidate %s: address is not an IP", c.String());
  // Unmapped, so an IPv4-mapped address is handled as IPv4.
  const IPAddr a = ip->Unmap();
  if (a.IsUnspecified() || a.IsMulticast() || (a.Is4() && a == IPAddr::V4(255, 255, 255, 255)))
    return Errorf("ice: remote candidate %s: unusable address", c.String());
  if (c.port == 0) return Errorf("ice: remote candidate %s: port 0", c.String());
  if (c.type == CandidateType::Unspecified) return Errorf("ice: remote candidate %s: no type", c.String());
  // A remote peer must not make us send checks to this host's own services
  // or to link-local neighbours: loopback only between agents that both
  // offer loopback (one host), link-local never (no zone to send on).
  if (a.IsLinkLocalUnicast()) return Errorf("ice: remote candidate %s: link-local address", c.String());
  if (a.IsLoopback()) {
    bool localLoopback = false;
    // Loopback is allowed only when the multiplexer listens on a loopback address.
    if (s.cfg.mux) {
      for (const auto& l : s.cfg.mux->ListenAddrs()) localLoopback = localLoopback || l.Addr().Unmap().IsLoopback();
    }
    if (!localLoopback) return Errorf("ice: remote candidate %s: loopback address", c.String());
  }
  std::lock_guard lk(s.mu);
  if (s.closed.load()) return NewError("ice: agent closed");
  if (s.cfg.ipv4Only && IsV6(a)) return Errorf("ice: remote candidate %s: IPv6 is disabled", c.String());
  const IPAddrPort addr(a, c.port);
  // A repeated address changes nothing and succeeds, unless it replaces a peer-reflexive entry.
  // That entry keeps its index, so existing pairs carry over.
  if (int r = s.FindRemote(addr); r >= 0) {
    // A signalled candidate replaces what we learnt peer-reflexively; its
    // pairs may now be nominated sooner (a host pair waits for nothing), so
    // the worker looks at once.
    if (s.remotes[size_t(r)].c.type == CandidateType::PeerReflexive) {
      s.remotes[size_t(r)].c = c;
      for (auto& p : s.pairs)
        if (p.remote == r) p.stats.remote = c;
      s.RecomputePrioritiesLocked();
      s.kick = true;
      s.cv.notify_all();
    }
    return {};
  }
  // Beyond maxRemoteCandidates the candidate is refused with an error.
  if (s.remotes.size() >= s.cfg.maxRemoteCandidates)
    return Errorf("ice: too many remote candidates (%d)", int(s.cfg.maxRemoteCandidates));
  s.remotes.push_back(Impl::Remote{c, addr});
  // Restarts the grace period before all-failed pairs can fail the agent.
  s.lastRemoteAdded = s.Now();
  s.PairRemoteLocked(int(s.remotes.size() - 1));
  s.kick = true;
  s.cv.notify_all();
  return {};
}

ConnectionState Agent::State() const {
  // The getters copy under mu, so each result reflects a single moment of state.
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

bool Agent::IsControlling() const {
  std::lock_guard lk(impl_->mu);
  return impl_->controlling;
}

std::vector<Candidate> Agent::GetLocalCandidates() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Candidate> out;
  // Locals of unspecified type are left out.
  for (const auto& l : impl_->locals)
    if (l.c.type != CandidateType::Unspecified) out.push_back(l.c);
  return out;
}

std::vector<Candidate> Agent::GetRemoteCandidates() const {
  std::lock_guard lk(impl_->mu);
  std::vector<Candidate> out;
  for (const auto& r : impl_->remotes) out.push_back(r.c);
  return out;
}

Result<std::pair<Candidate, Candidate>> Agent::GetSelectedCandidatePair() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->selected < 0) return NewError("ice: no selected candidate pair");
  const auto& p = impl_->pairs[size_t(impl_->selected)];
  return std::make_pair(impl_->locals[size_t(p.local)].c, impl_->remotes[size_t(p.remote)].c);
}

std::vector<CandidatePairStats> Agent::GetCandidatePairsStats() const {
  std::lock_guard lk(impl_->mu);
  std::vector<CandidatePairStats> out;
  for (const auto& p : impl_->pairs) out.push_back(p.stats);
  return out;
}

std::optional<CandidatePairStats> Agent::GetSelectedCandidatePairStats() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->selected < 0) return std::nullopt;
  return impl_->pairs[size_t(impl_->selected)].stats;
}

Error Agent::Send(std::span<const uint8_t> data) {
  auto& s = *impl_;
  Impl::Out o;
  int pi;
  {
    std::lock_guard lk(s.mu);
    // The route is taken under mu, and the datagram is sent after mu is released.
    if (s.closed.load()) return NewError("ice: agent closed");
    if (s.selected < 0) return NewError("ice: no selected candidate pair");
    pi = s.selected;
    auto& p = s.pairs[size_t(pi)];
    auto r = s.RouteLocked(p.local, s.remotes[size_t(p.remote)].addr);
    if (!r) return r.error();
    o = std::move(*r);
  }
  // Outside the agent's lock: the send may be slow, the agent never waits.
  Error e = Impl::SendOut(o, data);
  if (!e) {
    std::lock_guard lk(s.mu);
    // bytesSent counts only sends that succeeded.
    if (size_t(pi) < s.pairs.size()) s.pairs[size_t(pi)].stats.bytesSent += data.size();
  }
  return e;
}

Error Agent::Close() {
  auto self = impl_;
  auto& s = *self;
  std::shared_ptr<MuxConn> conn;
  std::vector<std::shared_ptr<TurnClient>> turns;
  bool first;
  {
    std::lock_guard lk(s.mu);
    // Only the first Close does the teardown; later callers just wait as it does.
    first = !s.closed.exchange(true);
    if (first) {
      // Closed is set directly, not through SetStateLocked, so no state callback fires. Callbacks
      // are cleared, and Run starts no queued event once it sees closed.
      s.state = ConnectionState::Closed;
      conn = std::move(s.muxConn);
      for (auto& b : s.bases)
        if (b.turn) turns.push_back(b.turn);
      // Clients still allocating are closed too, which cuts their Allocate short.
      for (auto& w : s.allocating)
        if (auto t = w.lock()) turns.push_back(t);
      s.onCandidate = nullptr;
      s.onState = nullptr;
      s.onSelected = nullptr;
      s.onData = nullptr;
      s.inbox.clear();
      s.cv.notify_all();
    }
  }
  // One deadline for the whole Close, counted from here for every caller.
  const auto deadline = SteadyClock::now() + s.cfg.closeTimeout;
  if (first) {
    // The multiplexer registration is closed outside mu.
    if (conn) conn->Close();
    // Releasing allocations waits for the server; do it aside so Close
    // stays bounded.
    if (!turns.empty()) {
      {
        std::lock_guard lk(s.mu);
        s.activeThreads++;
      }
      std::thread([turns, self] {
        for (auto& t : turns) t->Close();
        std::lock_guard lk(self->mu);
        self->activeThreads--;
        self->cv.notify_all();
      }).detach();
    }
  }
  std::unique_lock lk(s.mu);
  // From a callback the worker is this very thread: it stops once the
  // callback returns, and waiting here would only stall it. Any other
  // caller, first or not, returns once the callbacks are over (or the
  // bound has passed).
  if (s.workerId == std::this_thread::get_id()) return {};
  // Waits until the worker has exited and no helper thread remains, or until the deadline passes;
  // in both cases no error is returned.
  s.cv.wait_until(lk, deadline, [&] { return s.workerExited && s.activeThreads == 0; });
  return {};
}

}  // namespace sl::ice
