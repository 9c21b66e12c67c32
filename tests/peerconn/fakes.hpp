// Test doubles for the peer connection's surroundings: a hand-driven clock,
// the signal client, the WireGuard interface with its proxies, the relay
// manager, the ICE worker and datagram connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/internal/peer/conn.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/sync.hpp"
#include "signal/client/client.hpp"

namespace sl::peer {
// Readable values in test failures.
inline void PrintTo(ConnPriority p, std::ostream* os) { *os << ToString(p); }
inline void PrintTo(WorkerStatus s, std::ostream* os) { *os << ToString(s); }
inline void PrintTo(ConnStatus s, std::ostream* os) { *os << ToString(s); }
}  // namespace sl::peer

namespace sl::peer::testing {

// Waits (in real time, bounded) until pred holds.
bool WaitUntil(const std::function<bool()>& pred, Duration limit = std::chrono::seconds(10));

// Threads of this process.
size_t ThreadCount();
// Starts the process-wide helper threads that appear on first use (the
// shared timer thread, a sanitizer's background thread), so that thread
// counts taken afterwards compare like with like.
void WarmUpThreads();

// ---- clock

class FakeClock final : public Clock {
 public:
  FakeClock();
  SteadyTime Now() override;
  Time WallNow() override;
  uint64_t Schedule(SteadyTime when, std::function<void()> f) override;
  bool Cancel(uint64_t id) override;
  bool Sleep(const Context& ctx, Duration d) override;

  // Moves time forward, running every timer that comes due, in order, on
  // the calling thread.
  void Advance(Duration d);
  size_t Pending() const;
  // The earliest pending deadline minus now; nullopt when none is pending.
  std::optional<Duration> NextIn() const;
  // Sleep returns at once (time does not move).
  void SetInstantSleep(bool on) { instant_ = on; }

 private:
  mutable std::mutex mu_;
  SteadyTime now_;
  Time wallBase_;
  SteadyTime steadyBase_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::pair<SteadyTime, std::function<void()>>> timers_;
  std::atomic<bool> instant_{false};
};

// ---- signal client

class FakeSignalClient final : public signal::Client {
 public:
  Error Close() override { return Error(); }
  std::string GetStatus() override { return ready ? signal::kStatusConnected : signal::kStatusDisconnected; }
  bool IsHealthy() override { return ready; }
  bool Ready() override { return ready; }
  Error Receive(const Context&, signal::MessageHandler) override { return NewError("not supported"); }
  Error Send(const Context& ctx, const signal::Message& msg) override;
  Error SendToStream(const signal::EncryptedMessage&) override { return Error(); }
  void SetOnReconnectedListener(std::function<void()> fn) override;
  bool StreamConnected() override { return ready; }
  bool WaitStreamConnected(const Context&) override { return ready; }
  void SetConnStateListener(std::shared_ptr<signal::ConnStateNotifier>) override {}

  std::vector<signal::Message> Sent();
  size_t CountType(int32_t type);
  void FireReconnected();

  std::atomic<bool> ready{true};
  // Send waits for its context to end, like a send stuck in retries.
  std::atomic<bool> hang{false};
  std::atomic<int> hanging{0};
  // fn runs inside Send (on the sender's thread) before recording.
  void SetOnSend(std::function<void(const signal::Message&)> fn);

 private:
  std::mutex mu_;
  std::function<void(const signal::Message&)> onSend_;
  std::vector<signal::Message> sent_;
  std::function<void()> reconnected_;
};

// ---- datagram connections

class FakeDatagramConn final : public DatagramConn {
 public:
  explicit FakeDatagramConn(std::string remote = "203.0.113.7:51820") : remote_(std::move(remote)) {}
  Result<size_t> Read(std::span<uint8_t>) override { return NewError("not supported"); }
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error Close() override {
    closed = true;
    return Error();
  }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddr() const override { return remote_; }

  std::atomic<bool> closed{false};
  std::vector<std::vector<uint8_t>> Written();

 private:
  std::string remote_;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> written_;
};

// ---- WireGuard interface and proxies

class FakeProxy final : public Proxy {
 public:
  explicit FakeProxy(IPAddrPort endpoint) : endpoint_(endpoint) {}
  Error AddRelayedConn(const Context&, const IPAddrPort& endpoint, std::shared_ptr<DatagramConn> conn) override;
  IPAddrPort EndpointAddr() override { return endpoint_; }
  void Work() override { Trace("Work"); }
  void Pause() override { Trace("Pause"); }
  void RedirectAs(const IPAddrPort& ep) override { Trace("RedirectAs(" + ep.String() + ")"); }
  Error CloseConn() override;
  void SetDisconnectListener(std::function<void()> fn) override;
  Error InjectPacket(std::span<const uint8_t> packet) override;

  // The operations so far, space separated.
  std::string Ops();
  std::shared_ptr<DatagramConn> Conn();
  // What the proxy does when its relayed connection fails.
  void FireDisconnect();
  std::vector<std::vector<uint8_t>> Injected();
  // Also told every operation (the interface's timeline).
  void SetSink(std::function<void(const std::string&)> sink);

 private:
  void Trace(std::string op);
  IPAddrPort endpoint_;
  std::function<void(const std::string&)> sink_;
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::shared_ptr<DatagramConn> conn_;
  std::function<void()> onDisconnect_;
  std::vector<std::vector<uint8_t>> injected_;
};

struct WgPeerState {
  bool present = false;
  std::optional<IPAddrPort> endpoint;
  std::optional<WgKey> psk;
};

class FakeWgInterface final : public WgInterface {
 public:
  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) override;
  Error RemoveEndpointAddress(const std::string& peerKey) override;
  Error RemovePeer(const std::string& peerKey) override;
  Error SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) override;
  Result<std::map<std::string, iface::WGStats>> GetStats() override;
  Result<std::shared_ptr<Proxy>> GetProxy() override;
  bool RedeliverInitiation(const IPAddrPort& from) override;

  WgPeerState Peer(const std::string& key);
  // The peer updates, the redeliveries ("redeliver <from>") and the
  // operations of every proxy ("proxy<n> <op>", n from 0), in order.
  std::vector<std::string> Timeline();
  // "update <endpoint or none>", "remove-endpoint", "remove"; in order.
  std::vector<std::string> Ops();
  std::vector<std::shared_ptr<FakeProxy>> Proxies();
  void SetHandshake(const std::string& key, Time t);
  void SetStatsError(Error e);
  void RemoveStats(const std::string& key);
  std::atomic<bool> failUpdate{false};

 private:
  std::mutex mu_;
  std::map<std::string, WgPeerState> peers_;
  std::vector<std::string> ops_;
  std::vector<std::string> timeline_;
  std::map<std::string, iface::WGStats> stats_;
  Error statsErr_;
  std::vector<std::shared_ptr<FakeProxy>> proxies_;
  uint16_t nextPort_ = 30000;
};

// ---- relay manager

class FakeRelayManager final : public RelayManager {
 public:
  bool Ready() override { return ready; }
  void SetOnReconnectedListener(std::function<void()> fn) override;
  Result<std::shared_ptr<DatagramConn>> OpenConn(const Context& ctx, const std::string& serverAddress,
                                                 const std::string& peerKey,
                                                 const std::optional<IPAddr>& serverIP) override;
  Result<uint64_t> AddCloseListener(const std::string& serverAddress, std::function<void()> fn) override;
  void RemoveCloseListener(uint64_t id) override;
  Result<RelayInstance> RelayInstanceAddress() override;
  bool HasRelayAddress() override { return hasRelay; }

  struct Open {
    std::string server;
    std::string peer;
    std::optional<IPAddr> hint;
  };
  std::vector<Open> Opens();
  std::vector<std::shared_ptr<FakeDatagramConn>> Conns();
  size_t ListenerCount();
  // The server connection is lost: every listener of that server runs once.
  void FireServerLost(const std::string& server);
  void FireReconnected();

  std::atomic<bool> ready{true};
  std::atomic<bool> hasRelay{true};
  std::atomic<bool> alreadyExists{false};
  std::string home = "rels://home.relay.test:443";
  std::optional<IPAddr> homeIP = IPAddr::V4(198, 18, 0, 10);

 private:
  std::mutex mu_;
  std::vector<Open> opens_;
  std::vector<std::shared_ptr<FakeDatagramConn>> conns_;
  std::map<uint64_t, std::pair<std::string, std::function<void()>>> listeners_;
  uint64_t nextID_ = 1;
  std::function<void()> reconnected_;
};

// ---- ICE worker

class FakeICEWorker final : public ICEWorker {
 public:
  explicit FakeICEWorker(ICEWorkerParams p) : params(std::move(p)) {}
  void OnNewOffer(const OfferAnswer& remote) override;
  void OnRemoteCandidate(const std::string& candidate) override;
  IceCredentials GetLocalUserCredentials() override { return {"localufragxxxxxx", "localpasswordxxxxxxxxxxxxxxxxxxx"}; }
  ICESessionID SessionID() override { return "0a1b2c3d4e"; }
  bool InProgress() override { return inProgress; }
  void HoldLocalCandidates() override;
  void ReleaseLocalCandidates() override;
  void Close() override;

  std::vector<OfferAnswer> Offers();
  std::vector<std::string> Candidates();
  // Offers (as "offer"), candidates, "hold" and "release" in the order they
  // came.
  std::vector<std::string> Events();
  int Closes() const { return closes.load(); }

  ICEWorkerParams params;
  std::atomic<bool> inProgress{false};
  std::atomic<int> closes{0};
  // Runs inside Close, like an agent reporting its end while closing.
  std::function<void()> onClose;
  // Runs inside ReleaseLocalCandidates.
  std::function<void()> onRelease;

 private:
  std::mutex mu_;
  std::vector<OfferAnswer> offers_;
  std::vector<std::string> candidates_;
  std::vector<std::string> events_;
};

// Makes FakeICEWorkers and remembers the latest.
struct ICEFactory {
  std::mutex mu;
  std::shared_ptr<FakeICEWorker> last;
  int made = 0;
  ICEWorkerFactory Factory();
  std::shared_ptr<FakeICEWorker> Last();
};

// ---- a connection with all of the above

// A key of 32 bytes of fill. Raw 0x00.. sorts before 0xFF.., but as text
// "AAAA.." sorts after "////..": the two orders disagree.
std::string KeyOf(uint8_t fill);

struct Rig {
  // localIsInitiator: pick the local key so that its text sorts after the
  // remote's.
  explicit Rig(bool localIsInitiator = true, bool instantSleep = true);
  ~Rig();

  ConnConfig Config();
  ServiceDependencies Services();
  Result<std::shared_ptr<Conn>> Make();

  OfferAnswer RemoteOffer(bool withICE = true, bool withRelay = true);

  std::string localKey;
  std::string remoteKey;
  WgKey localPrivate;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Status> status = std::make_shared<Status>();
  std::shared_ptr<FakeSignalClient> signal = std::make_shared<FakeSignalClient>();
  std::shared_ptr<FakeWgInterface> wg = std::make_shared<FakeWgInterface>();
  std::shared_ptr<FakeRelayManager> relay = std::make_shared<FakeRelayManager>();
  std::shared_ptr<ICEFactory> ice = std::make_shared<ICEFactory>();
  std::shared_ptr<guard::SRWatcher> srWatcher;
  std::string rosenpassPubKey;  // local; empty: the exchange is off
  std::optional<WgKey> psk;
  Context ctx;
  CancelFunc cancel;
};

}  // namespace sl::peer::testing
