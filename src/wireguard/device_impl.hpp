// The device's state and the steps of its packet path, shared by the files
// that implement them: send.cpp (packet device to peers), receive.cpp
// (peers to packet device), handshake.cpp, timers.cpp, uapi_text.cpp and
// device.cpp (life cycle).
//
// Threads: one reads the packet device, one per receive function reads the
// bind, a worker pool runs the crypto, one thread handles handshakes and
// one runs the timers. Lock order: configuration (cfgMu), then a peer (mu),
// then a peer's queue, then the index table.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "core/ratelimit.hpp"
#include "wireguard/allowedips.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/device.hpp"
#include "wireguard/index_table.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/peer.hpp"
#include "wireguard/pipeline.hpp"
#include "wireguard/ratelimiter.hpp"

namespace sl::wg {

constexpr size_t kMaxPacket = 8192 + 128;  // MTU bound plus transport overhead
constexpr size_t kMaxStaged = 128;
constexpr size_t kHandshakeQueue = 1024;
constexpr size_t kPaddingMultiple = 16;
// Runs shorter than this are sealed or opened by the thread that has them:
// a lone packet (a ping, an ACK) never waits for a hand-off.
constexpr size_t kInlinePackets = 8;
// Chunks in flight before the threads that make them help with the crypto.
constexpr size_t kMaxChunksInFlight = 64;

size_t PaddingFor(size_t size, size_t mtu);

struct HandshakeJob {
  std::array<uint8_t, kInitiationSize> data;
  size_t size = 0;
  EndpointPtr ep;
};

struct Device::Impl {
  Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, DeviceOptions o);
  ~Impl();

  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<Bind> bind;
  DeviceOptions opts;
  const TimerConstants T;
  const size_t mtu;

  // Configuration: identity, peers and allowed IPs.
  mutable std::shared_mutex cfgMu;
  StaticIdentity identity;
  std::map<Bytes32, PeerPtr> peers;
  AllowedIPs<Peer> allowed;
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  CookieChecker cookieChecker;

  IndexTable indices;

  std::mutex lifeMu;  // Up/Down/Close
  bool up = false;
  bool closed = false;
  // Receivers stop for Down and a rebind; the TUN reader only for Close.
  std::atomic<bool> receiversStop{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> tunReaderFailed{false};
  std::atomic<bool> faultReported{false};
  std::thread tunReader, handshakeWorker, timerThread;
  std::vector<std::thread> receivers;
  std::pair<Context, CancelFunc> ctx = WithCancel(Background());
  BoundedQueue<HandshakeJob> handshakes;
  std::atomic<int64_t> underLoadUntil{0};
  Ratelimiter limiter;
  std::atomic<uint64_t> initiationsConsumed{0}, handshakesRateLimited{0};
  LogBudget writeErrLog, junkLog, sendErrLog;

  // The packet path.
  BufferPool buffers{kMaxPacket};
  // Read batch limit; 0 for none.
  size_t maxBatch = 0;
  size_t BatchFor(size_t native) const { return maxBatch ? std::min(native, maxBatch) : native; }
  ChunkPool chunks;
  std::unique_ptr<WorkerPool> workers;  // null: every chunk runs inline
  // A producer over the in-flight limit with nothing to help with waits
  // here; releases wake it once the limit is met again.
  std::mutex inflightMu;
  std::condition_variable inflightCv;
  std::atomic<int> inflightWaiters{0};

  const log::Entry& L() const { return opts.logger; }

  // ---- device.cpp
  void ReportFault(const Error& err);
  void EnsureTunReader();
  Error Rebind(uint16_t port);
  void RemovePeerLocked(std::map<Bytes32, PeerPtr>::iterator it);
  void SetPrivateKeyLocked(const Bytes32& key);

  // ---- pipeline steps (send.cpp and receive.cpp)
  // Queues c on its peer's ordered queue and runs or hands off its crypto.
  // With held, a chunk run inline is not flushed: its peer joins held, and
  // the caller flushes each held peer once its whole batch is through (so
  // that a batch leaves in one send, or reaches the packet device in one
  // write, however many chunks it took).
  void Submit(Chunk* c, bool runInline, std::vector<PeerPtr>* held = nullptr);
  // The crypto of one chunk, then (with flush) the flush of its peer's queue.
  void Process(Chunk* c, bool flush = true);
  void Flush(const PeerPtr& peer, bool tx);
  void FlushHeld(std::vector<PeerPtr>& held, bool tx);
  void Release(Chunk* c);

  // ---- send.cpp
  void TunReadLoop();
  void SendRun(const PeerPtr& peer, std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<const uint32_t> idx,
               std::vector<PeerPtr>& held);
  void SendStaged(const PeerPtr& peer);
  void Stage(Peer& p, const uint8_t* pkt, size_t len);
  void SendKeepalive(const PeerPtr& peer);
  void SendBuffer(const PeerPtr& peer, const EndpointPtr& ep, std::span<const uint8_t> buf);
  void SealChunk(Chunk& c);
  void DeliverTx(Chunk* list);

  // ---- receive.cpp
  void ReceiveLoop(ReceiveFunc recv);
  // pooledBufs: the buffers are the pool's and may be kept by chunks
  // (taken ones are nulled); otherwise transport data is copied.
  void ProcessBatch(std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps, bool pooledBufs,
                    bool inlineAll);
  void OpenChunk(Chunk& c);
  void DeliverRx(Chunk* list);

  // ---- handshake.cpp
  void HandshakeLoop();
  void HandleHandshake(HandshakeJob& job, bool underLoad);
  void HandleInitiation(const uint8_t* msg, const EndpointPtr& ep);
  void HandleResponse(const uint8_t* msg, const EndpointPtr& ep);
  void SendHandshakeInitiation(const PeerPtr& peer, bool isRetry);

  // ---- timers.cpp (peer->mu held for the Timers* events)
  void TimersDataSent(Peer& p);
  void TimersDataReceived(Peer& p);
  void TimersAnySent(Peer& p);
  void TimersAnyReceived(Peer& p);
  void TimersTraversal(Peer& p);
  void TimersHandshakeInitiated(Peer& p);
  void TimersHandshakeComplete(Peer& p);
  void TimerLoop();
  void RunTimers(const PeerPtr& peer);

  // ---- uapi_text.cpp
  Error Set(std::string_view config);
  std::string Get(bool withPrivateKey = true);
};

}  // namespace sl::wg
