// A relay Client: one authenticated connection to one relay server carrying
// virtual connections (Conn) to any number of remote peers. Light header.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/queue.hpp"
#include "relay/messages.hpp"
#include "relay/transport.hpp"

namespace sl::relay {

class TransportConn;
class TransportFallback;
class Receiver;
class Client;

extern const Error ErrConnAlreadyExists;        // "connection already exists"
extern const Error ErrRelayClientNotConnected;  // "relay client not connected"
extern const Error ErrRelayNotEstablished;      // "relay connection is not established"
// Operations on a closed virtual connection.
extern const Error ErrConnClosed;  // "use of closed network connection"

inline constexpr size_t bufferSize = MaxMessageSize;
inline constexpr size_t connChannelSize = 100;
inline constexpr Duration serverResponseTimeout = std::chrono::seconds(8);
inline constexpr Duration OpenConnectionTimeout = std::chrono::seconds(30);
inline constexpr size_t earlyMsgCapacity = 10000;
// Bytes held for peers that have no connection yet, all peers together.
inline constexpr size_t earlyMsgMaxBytes = 1 << 20;
inline constexpr Duration earlyMsgTTL = std::chrono::seconds(5);

// Receive buffers of bufferSize bytes, reused.
class BufPool : public std::enable_shared_from_this<BufPool> {
 public:
  using Buf = std::array<uint8_t, bufferSize>;
  std::unique_ptr<Buf> Get();
  void Put(std::unique_ptr<Buf> b);
  size_t Idle() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Buf>> free_;
};

// One received message; its buffer returns to the pool when the Msg goes.
class Msg {
 public:
  Msg() = default;
  Msg(std::shared_ptr<BufPool> pool, std::unique_ptr<BufPool::Buf> buf, size_t off, size_t len)
      : pool_(std::move(pool)), buf_(std::move(buf)), off_(off), len_(len) {}
  Msg(Msg&&) = default;
  Msg& operator=(Msg&& o) noexcept {
    Free();
    pool_ = std::move(o.pool_);
    buf_ = std::move(o.buf_);
    owned_ = std::move(o.owned_);
    off_ = o.off_;
    len_ = o.len_;
    return *this;
  }
  ~Msg() { Free(); }
  View Payload() const {
    if (buf_) return View(buf_->data() + off_, len_);
    return owned_.empty() ? View() : View(owned_.data() + off_, len_);
  }
  // The same message in a buffer of its own size, the pool buffer returned:
  // for messages that may wait a while.
  Msg Compact() && {
    Msg m;
    View v = Payload();
    m.owned_.assign(v.begin(), v.end());
    m.len_ = m.owned_.size();
    return m;
  }
  // Memory the message holds.
  size_t Footprint() const { return buf_ ? sizeof(BufPool::Buf) : owned_.size(); }
  void Free() {
    if (buf_ && pool_) pool_->Put(std::move(buf_));
    buf_.reset();
  }

 private:
  std::shared_ptr<BufPool> pool_;
  std::unique_ptr<BufPool::Buf> buf_;
  std::vector<uint8_t> owned_;
  size_t off_ = 0, len_ = 0;
};

// The remote address of a virtual connection: the server's instance address.
struct RelayAddr {
  std::string addr;
  std::string Network() const { return "relay"; }
  std::string String() const { return addr; }
};

struct connContainer;

// A virtual datagram connection to one remote peer through a relay server.
class Conn {
 public:
  // The next message (at most n bytes of it); ErrConnClosed once closed.
  Result<size_t> Read(void* buf, size_t n);
  // Sends one datagram to the peer.
  Result<size_t> Write(const void* data, size_t n);
  // From now on messages go to fn as the client's read loop receives them,
  // in order (those already queued first), and Read only reports the end.
  // fn runs on the read loop: it must not block.
  void SetReceiver(std::function<void(View)> fn);
  // Write only queues for the server connection's own writer (WebSocket);
  // QUIC may wait a moment for path MTU discovery.
  bool WriteNeverWaits() const;
  Error Close();
  std::string LocalAddr() const;
  RelayAddr RemoteAddr() const { return RelayAddr{instanceURL_}; }
  const PeerID& dstID() const { return dstID_; }

 private:
  friend class Client;
  std::weak_ptr<Client> client_;
  std::weak_ptr<connContainer> container_;
  PeerID dstID_;
  std::string instanceURL_;
};

// Messages that arrive before the local side opened the peer's connection.
class earlyMsgBuffer : public std::enable_shared_from_this<earlyMsgBuffer> {
 public:
  bool put(const PeerID& peer, Msg msg);
  std::optional<Msg> pop(const PeerID& peer);
  void close();
  size_t size() const;
  size_t bytes() const;

 private:
  struct earlyMsg {
    PeerID peerID;
    Msg msg;
    SteadyTime createdAt;
  };
  void expire();
  void armLocked(Duration d);
  mutable std::mutex mu_;
  std::list<earlyMsg> order_;
  std::map<PeerID, std::list<earlyMsg>::iterator> index_;
  std::optional<uint64_t> timer_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

// Presence of remote peers on the server.
class PeersStateSubscription {
 public:
  using Writer = std::function<Error(View)>;
  PeersStateSubscription(log::Entry lg, Writer relayConn, std::function<void(const std::vector<PeerID>&)> offline);
  // Subscribes and waits (at most OpenConnectionTimeout) for peer to be online.
  Error WaitToBeOnlineAndSubscribe(const Context& ctx, const PeerID& peer);
  void OnPeersOnline(const std::vector<PeerID>& peers);
  void OnPeersWentOffline(const std::vector<PeerID>& peers);
  Error UnsubscribeStateChange(const std::vector<PeerID>& peers);
  void Cleanup();
  Duration waitLimit = OpenConnectionTimeout;

 private:
  struct waitSignal {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 0 waiting, 1 online, 2 cancelled
    void set(int s) {
      {
        std::lock_guard<std::mutex> lk(mu);
        if (state == 0) state = s;
      }
      cv.notify_all();
    }
  };
  log::Entry log_;
  Writer relayConn_;
  std::function<void(const std::vector<PeerID>&)> offlineCallback_;
  std::mutex mu_;
  std::set<PeerID> listenForOfflinePeers_;
  std::map<PeerID, std::shared_ptr<waitSignal>> waitingPeers_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClientWithServerIP(std::string serverURL, std::optional<IPAddr> serverIP,
                                                       std::shared_ptr<TokenStore> tokenStore,
                                                       const std::string& peerID, int mtu);
  ~Client();

  Error Connect(const Context& ctx);
  // Opens the virtual connection to a remote peer once it is online.
  Result<std::shared_ptr<Conn>> OpenConn(const Context& ctx, const std::string& remotePeer);
  bool Ready() const;
  bool HasConns() const;
  Result<std::string> ServerInstanceURL() const;
  std::optional<IPAddr> ConnectedIP() const;
  std::string Transport() const;
  const std::string& ConnectionURL() const { return connectionURL_; }
  void SetOnDisconnectListener(std::function<void(const std::string&)> fn);
  void SetTransportFallback(std::shared_ptr<TransportFallback> fb);
  // Graceful: sends a close message first.
  Error Close();

  // Tuning for tests.
  Duration subscriptionWaitLimit = OpenConnectionTimeout;
  std::optional<Duration> heartbeatTimeout;
  // Transports to dial instead of WebSocket and QUIC (tests and fuzzing).
  std::vector<Dialer> dialersOverride;

 private:
  friend class Conn;
  Client(std::string serverURL, std::optional<IPAddr> serverIP, std::shared_ptr<TokenStore> ts,
         const std::string& peerID, int mtu);
  Result<std::shared_ptr<TransportConn>> dial(const Context& ctx);
  Result<std::string> handShake(const Context& ctx, TransportConn& conn);
  void readLoop(std::shared_ptr<TransportConn> conn, std::shared_ptr<std::atomic<bool>> stopFlag, uint64_t epoch);
  void handleTransportMsg(View buf, Msg msg, bool& stop);
  // On the transport's receiving thread: a transport message handed to its
  // connection at once; false leaves the message to the read loop.
  bool fastTransport(View msg);
  void closeConnsByPeerID(const std::vector<PeerID>& peers);
  // gen 0: whatever connection is up; else only that one.
  Error close(bool graceful, uint64_t gen);
  Result<size_t> writeTo(const std::shared_ptr<connContainer>& c, const PeerID& dst, View payload);
  Error closeConn(const std::shared_ptr<connContainer>& c, const PeerID& dst);
  void datagramFallback(const std::shared_ptr<TransportConn>& conn, const Error& err);
  void notifyDisconnected();
  bool stopping() const;

  log::Entry baseLog_;
  std::string connectionURL_;
  std::optional<IPAddr> serverIP_;
  std::shared_ptr<TokenStore> authTokenStore_;
  PeerID hashedID_;
  std::shared_ptr<BufPool> bufPool_ = std::make_shared<BufPool>();
  int mtu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  log::Entry log_;  // under mu_
  std::shared_ptr<TransportConn> relayConn_;
  std::map<PeerID, std::shared_ptr<connContainer>> conns_;
  std::shared_ptr<earlyMsgBuffer> earlyMsgs_ = std::make_shared<earlyMsgBuffer>();
  bool serviceIsRunning_ = false;
  bool connecting_ = false;
  bool readLoopRunning_ = false;
  // The read loop's thread: joined by Close and by the next Connect, so nothing of it outlives them.
  std::thread readThread_;
  std::thread::id readThreadID_;
  void joinReadThread();
  uint64_t epoch_ = 0;
  uint64_t connGen_ = 0;
  std::shared_ptr<PeersStateSubscription> stateSubscription_;
  std::shared_ptr<Receiver> healthCheck_;
  std::shared_ptr<std::atomic<bool>> internalStopFlag_;
  AfterFunc ctxWatch_;
  std::string transport_;

  mutable std::mutex muInstanceURL_;
  std::string instanceURL_;

  std::mutex listenerMutex_;
  std::function<void(const std::string&)> onDisconnectListener_;

  std::shared_ptr<TransportFallback> transportFallback_;
  std::atomic<bool> datagramFallbackTriggered_{false};
};

}  // namespace sl::relay
