// The packet pipeline's machinery: pooled packet buffers, chunks (a run of
// one peer's packets that is encrypted or decrypted as a unit), the
// per-peer ordered queues that put chunks back in order after the crypto,
// and the worker pool that runs the crypto on every core.
//
// A chunk enters its peer's ordered queue when it is made (its nonces are
// taken there, so queue order is wire order) and the shared work queue (or
// is processed at once by the thread that made it). Whoever finishes a
// chunk then flushes the queue: the finished chunks at its head are sent or
// written to the packet device, in order, by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wireguard/bind.hpp"

namespace sl::wg {

struct Peer;
struct Keypair;

// Fixed-size buffers handed out and taken back in bulk: one lock per batch,
// and no allocation once the pool has grown to the traffic.
class BufferPool {
 public:
  explicit BufferPool(size_t bufSize) : bufSize_(bufSize) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t BufSize() const { return bufSize_; }
  void Get(std::span<uint8_t*> out);
  uint8_t* GetOne();
  void Put(std::span<uint8_t* const> bufs);
  // Keeps n buffers ready: the pool tops its free buffers up to n now, and
  // from then on frees what comes back beyond n, so a burst's buffers do not
  // stay for good. 0 (the default) keeps every buffer the traffic needed.
  void SetReserve(size_t n);
  size_t Reserve() const;
  // Buffers that exist, and those handed out now; for tests.
  size_t Allocated() const;
  size_t InUse() const;

 private:
  // Takes the free buffers beyond the reserve out of the pool (mu_ held).
  std::vector<uint8_t*> TrimLocked();
  uint8_t* Allocate() const;

  const size_t bufSize_;
  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;
  size_t allocated_ = 0;
  size_t reserve_ = 0;
};

// A run of one peer's packets under one keypair.
struct Chunk {
  static constexpr size_t kMaxPackets = 64;

  enum class Status : uint8_t { Bad, Keepalive, Data };

  bool tx = false;
  // Whether the buffers go back to the pool when the chunk is done with.
  bool pooled = true;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  uint32_t n = 0;
  // Sending: non-keepalive packets. Receiving: unused.
  uint32_t dataPackets = 0;
  uint64_t firstNonce = 0;
  std::array<uint8_t*, kMaxPackets> bufs{};
  // Sending: plaintext length, then the datagram's length once sealed.
  // Receiving: the datagram's length.
  std::array<uint32_t, kMaxPackets> sizes{};
  // Receiving: the counter, and after opening what came out.
  std::array<uint64_t, kMaxPackets> counters{};
  std::array<uint32_t, kMaxPackets> plainLen{};
  std::array<Status, kMaxPackets> status{};

  std::atomic<bool> done{false};
  Chunk* next = nullptr;      // in the ordered queue, or the free list
  Chunk* nextWork = nullptr;  // in the work queue
};

class ChunkPool {
 public:
  ChunkPool() = default;
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;
  Chunk* Get();
  // Clears the chunk's references; the caller has returned its buffers.
  void Put(Chunk* c);
  // Chunks out of the pool now.
  size_t InUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  Chunk* free_ = nullptr;
  std::vector<std::unique_ptr<Chunk>> all_;
  std::atomic<size_t> inUse_{0};
};

// One direction of one peer: chunks in the order they were made.
struct OrderedQueue {
  std::mutex mu;
  Chunk* head = nullptr;
  Chunk* tail = nullptr;
  bool flushing = false;

  void PushLocked(Chunk* c) {
    c->next = nullptr;
    if (tail) tail->next = c;
    else head = c;
    tail = c;
  }
  // Detaches the finished chunks at the head, in order.
  Chunk* TakeDoneLocked() {
    Chunk* first = head;
    Chunk* last = nullptr;
    for (Chunk* c = head; c && c->done.load(std::memory_order_acquire); c = c->next) last = c;
    if (!last) return nullptr;
    head = last->next;
    if (!head) tail = nullptr;
    last->next = nullptr;
    return first;
  }
};

// Threads that run chunks' crypto. Chunks are taken in submission order;
// each peer's order is restored by its ordered queue, not here.
class WorkerPool {
 public:
  using Handler = std::function<void(Chunk*)>;
  WorkerPool(size_t threads, Handler handler);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Chunk* c);
  // Runs one queued chunk on the calling thread; false when none waits.
  bool RunOne();
  // Runs what is queued, then stops the threads; idempotent.
  void Stop();
  size_t Threads() const { return threads_.size(); }

 private:
  Chunk* PopLocked();
  void Loop();

  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  Chunk* head_ = nullptr;
  Chunk* tail_ = nullptr;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sl::wg
