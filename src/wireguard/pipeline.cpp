/*
 * Pools packet buffers and chunks and runs chunk crypto on worker threads. BufferPool hands out
 * 64-byte-aligned buffers in batches under one lock and frees returns beyond a set reserve.
 * ChunkPool recycles chunks through an intrusive free list and keeps them all until it is
 * destroyed. WorkerPool is a FIFO of chunks linked through nextWork, drained by its threads and
 * finally by Stop's caller.
 */
#include "wireguard/pipeline.hpp"

#include <cstdlib>

namespace sl::wg {

// ---- buffers

BufferPool::~BufferPool() {
  // The device hands every buffer back before it goes.
  for (uint8_t* b : free_) std::free(b);
}

// Cache-line aligned: the crypto reads and writes whole blocks.
uint8_t* BufferPool::Allocate() const {
  // aligned_alloc wants a size that is a multiple of the alignment: a bufSize of 1500 is rounded
  // up to 1536.
  return static_cast<uint8_t*>(std::aligned_alloc(64, (bufSize_ + 63) & ~size_t(63)));
}

void BufferPool::Get(std::span<uint8_t*> out) {
  size_t i = 0;
  {
    std::lock_guard lk(mu_);
    while (i < out.size() && !free_.empty()) {
      out[i++] = free_.back();
      free_.pop_back();
    }
    // Buffers still to be allocated are counted here, before they exist, so the allocation itself
    // can run outside the lock.
    allocated_ += out.size() - i;
  }
  for (; i < out.size(); ++i) out[i] = Allocate();
}

uint8_t* BufferPool::GetOne() {
  uint8_t* b;
  Get(std::span<uint8_t*>(&b, 1));
  return b;
}

// Keeps the first reserve_ free buffers; with a reserve of 4 and 6 free, 2 are returned and
// allocated_ drops by 2.
std::vector<uint8_t*> BufferPool::TrimLocked() {
  std::vector<uint8_t*> surplus;
  if (reserve_ == 0 || free_.size() <= reserve_) return surplus;
  surplus.assign(free_.begin() + static_cast<std::ptrdiff_t>(reserve_), free_.end());
  free_.resize(reserve_);
  allocated_ -= surplus.size();
  return surplus;
}

void BufferPool::Put(std::span<uint8_t* const> bufs) {
  std::vector<uint8_t*> surplus;
  {
    std::lock_guard lk(mu_);
    // Null entries are skipped, so a partly filled array can be handed back whole.
    for (uint8_t* b : bufs)
      if (b) free_.push_back(b);
    surplus = TrimLocked();
  }
  for (uint8_t* b : surplus) std::free(b);
}

void BufferPool::SetReserve(size_t n) {
  size_t missing;
  std::vector<uint8_t*> surplus;
  {
    std::lock_guard lk(mu_);
    reserve_ = n;
    missing = n > free_.size() ? n - free_.size() : 0;
    surplus = TrimLocked();
  }
  for (uint8_t* b : surplus) std::free(b);
  if (missing == 0) return;
  // Allocated outside the lock: the packet path keeps running meanwhile.
  std::vector<uint8_t*> fresh(missing);
  for (auto& b : fresh) b = Allocate();
  {
    std::lock_guard lk(mu_);
    free_.insert(free_.end(), fresh.begin(), fresh.end());
    allocated_ += fresh.size();
    // Puts during the unlocked allocation may have filled the pool beyond the reserve, so it is
    // trimmed again.
    surplus = TrimLocked();
  }
  for (uint8_t* b : surplus) std::free(b);
}

size_t BufferPool::Reserve() const {
  std::lock_guard lk(mu_);
  return reserve_;
}

size_t BufferPool::Allocated() const {
  std::lock_guard lk(mu_);
  return allocated_;
}

size_t BufferPool::InUse() const {
  std::lock_guard lk(mu_);
  return allocated_ - free_.size();
}

// ---- chunks

ChunkPool::~ChunkPool() = default;

Chunk* ChunkPool::Get() {
  Chunk* c;
  {
    std::lock_guard lk(mu_);
    if (free_) {
      c = free_;
      free_ = c->next;
    } else {
      // New chunks stay owned by all_ and are freed only with the pool.
      all_.push_back(std::make_unique<Chunk>());
      c = all_.back().get();
    }
  }
  inUse_.fetch_add(1, std::memory_order_relaxed);
  // Only the bookkeeping is reset here; Put already dropped the shared references.
  c->next = c->nextWork = nullptr;
  c->n = 0;
  c->dataPackets = 0;
  c->firstNonce = 0;
  c->tx = false;
  c->pooled = true;
  c->done.store(false, std::memory_order_relaxed);
  return c;
}

void ChunkPool::Put(Chunk* c) {
  c->peer.reset();
  c->kp.reset();
  c->ep.reset();
  std::lock_guard lk(mu_);
  c->next = free_;
  free_ = c;
  inUse_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- workers

WorkerPool::WorkerPool(size_t threads, Handler handler) : handler_(std::move(handler)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(Chunk* c) {
  {
    std::lock_guard lk(mu_);
    c->nextWork = nullptr;
    if (tail_) tail_->nextWork = c;
    else head_ = c;
    tail_ = c;
  }
  cv_.notify_one();
}

Chunk* WorkerPool::PopLocked() {
  Chunk* c = head_;
  if (!c) return nullptr;
  head_ = c->nextWork;
  if (!head_) tail_ = nullptr;
  c->nextWork = nullptr;
  return c;
}

bool WorkerPool::RunOne() {
  Chunk* c;
  {
    std::lock_guard lk(mu_);
    c = PopLocked();
  }
  if (!c) return false;
  handler_(c);
  return true;
}

void WorkerPool::Loop() {
  for (;;) {
    Chunk* c;
    {
      std::unique_lock lk(mu_);
      // After stop_, a nonempty queue is still drained; a thread returns only when stopped and
      // empty.
      cv_.wait(lk, [&] { return head_ || stop_; });
      c = PopLocked();
      if (!c) return;  // stopping and drained
    }
    handler_(c);
  }
}

void WorkerPool::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock so a thread between its predicate check and its wait cannot miss the
    // wakeup.
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Without threads (or after them) the caller's thread drains the rest.
  while (RunOne()) {
  }
}

}  // namespace sl::wg
