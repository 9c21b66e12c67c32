// The flow table of a tracker: chained hashing over a power-of-two bucket
// array, nodes recycled through a pool. A tracked packet costs one hash, a
// multiplication for the bucket and a short chain walk, where a standard
// table divided by a prime bucket count. Not thread-safe: the tracker's
// reader/writer lock covers it (lookups under the reader side, every change
// under the writer side).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "firewall/uspfilter/conntrack/common.hpp"

namespace sl::firewall::conntrack {

template <class Key, class Value, class Hash>
class FlowTable {
 public:
  // Link, key and the start of the value share the first cache line: a
  // lookup and an eviction's sample read that line and no other.
  struct Node {
    Node* next;
    const Key key;
    Value value;
  };

  // Buckets for `expected` flows up front, so that a table that stays within
  // it never rehashes on the packet path; twice as many buckets as flows,
  // so that most lookups of an absent key end at an empty bucket instead of
  // reading a flow from memory.
  FlowTable(size_t expected, NodePool* pool, Hash hash = Hash()) : pool_(pool), hash_(hash) {
    Allocate(std::bit_ceil(std::max<size_t>(expected, 8) * 2));
  }
  ~FlowTable() { Clear(); }
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  size_t BucketCount() const { return buckets_.size(); }
  size_t HashOf(const Key& k) const { return hash_(k); }
  size_t BucketOf(const Key& k) const { return Index(hash_(k)); }

  Node* Find(const Key& k) const { return Find(k, hash_(k)); }
  Node* Find(const Key& k, size_t h) const {
    for (Node* n = buckets_[Index(h)]; n; n = n->next) {
      if (n->key == k) return n;
    }
    return nullptr;
  }

  // Starts loading the bucket a lookup of hash h reads; lookups of keys
  // that miss the cache then overlap instead of waiting one after another.
  void Prefetch(size_t h) const { __builtin_prefetch(&buckets_[Index(h)]); }
  // Starts loading the first flow in hash h's bucket (waits for the bucket).
  void PrefetchHead(size_t h) const {
    if (const Node* n = buckets_[Index(h)]) PrefetchFirst64(n);
  }

  // The node under k, made with a default value when there was none.
  std::pair<Node*, bool> TryEmplace(const Key& k) {
    const size_t h = hash_(k);
    if (Node* n = Find(k, h)) return {n, false};
    return {Insert(k, h), true};
  }

  // A new node under k, which the caller knows is absent; h is its hash.
  Node* Insert(const Key& k, size_t h) {
    if (size_ * 2 >= buckets_.size()) Rehash(buckets_.size() * 2);
    Node* n = new (pool_->Allocate(sizeof(Node))) Node{nullptr, k, {}};
    Node*& head = buckets_[Index(h)];
    n->next = head;
    head = n;
    ++size_;
    return n;
  }

  void Erase(Node* victim) {
    for (Node** p = &buckets_[Index(hash_(victim->key))]; *p; p = &(*p)->next) {
      if (*p == victim) {
        *p = victim->next;
        Destroy(victim);
        return;
      }
    }
  }

  // Removes every node for which pred(node) answers true.
  template <class Pred>
  void EraseIf(Pred&& pred) {
    for (Node*& head : buckets_) {
      for (Node** p = &head; *p;) {
        Node* n = *p;
        if (pred(*n)) {
          *p = n->next;
          Destroy(n);
        } else {
          p = &n->next;
        }
      }
    }
  }

  // Where an eviction for a new key of hash h samples: from the first bucket
  // of the cache line that holds h's bucket, which the lookup that missed
  // has just read. New keys hash uniformly, so no flows are favoured.
  size_t SampleStart(size_t h) const { return Index(h) & ~size_t{7}; }

  // Starts loading the flows that Sample(start, limit) will look at, so that
  // they arrive together; safe under the reader lock, as nothing is read
  // through the pointers.
  void PrefetchSample(size_t start, size_t limit) const {
    const size_t count = buckets_.size();
    for (size_t i = 0, heads = 0; i < count && heads < limit; ++i) {
      if (Node* n = buckets_[(start + i) & mask_]) {
        PrefetchFirst64(n);
        ++heads;
      }
    }
  }

  // Up to `limit` nodes, bucket by bucket from bucket `start` on, into out
  // (room for limit + 1); returns how many. Callers read what they need of all of them before
  // comparing: a comparison per node between the reads made each read wait
  // for the one before.
  size_t Sample(size_t start, Node** out, size_t limit) const {
    const size_t count = buckets_.size();
    size_t seen = 0;
    for (size_t i = 0; i < count && seen < limit; ++i) {
      Node* n = buckets_[(start + i) & mask_];
      // Half the buckets are empty at random: counting instead of branching
      // on each keeps the walk from stalling on mispredictions.
      out[seen] = n;
      seen += n != nullptr;
      if (n != nullptr && n->next != nullptr) [[unlikely]] {
        for (n = n->next; n && seen < limit; n = n->next) out[seen++] = n;
      }
    }
    return seen;
  }

  // The least recently seen of up to N flows sampled around hash h (its
  // value's lastSeen); null when the table is empty.
  template <size_t N>
  Node* LeastRecentInSample(size_t h) const {
    Node* sample[N + 1];
    const size_t count = Sample(SampleStart(h), sample, N);
    if (count == 0) return nullptr;
    int64_t seen[N];
    for (size_t i = 0; i < count; ++i) seen[i] = sample[i]->value.lastSeen.load(std::memory_order_relaxed);
    size_t v = 0;
    for (size_t i = 1; i < count; ++i) v = seen[i] < seen[v] ? i : v;
    return sample[v];
  }

  void Clear() {
    for (Node*& head : buckets_) {
      while (head) {
        Node* n = head;
        head = n->next;
        Destroy(n);
      }
    }
  }

 private:
  // A node's first 64 bytes (link, key, lastSeen, TCP state and tombstone),
  // which straddle two cache lines unless the node starts on one.
  static void PrefetchFirst64(const Node* n) {
    __builtin_prefetch(n);
    __builtin_prefetch(reinterpret_cast<const char*>(n) + 63);
  }

  // The bucket of hash h: the top bits of h times 2^64 divided by the golden
  // ratio. Hashes that differ by small amounts land far apart and evenly
  // spaced, whatever their low bits.
  size_t Index(size_t h) const { return static_cast<size_t>((h * 0x9e3779b97f4a7c15ULL) >> shift_); }

  void Allocate(size_t count) {
    buckets_.assign(count, nullptr);
    mask_ = count - 1;
    shift_ = 64 - std::countr_zero(count);
  }

  void Rehash(size_t count) {
    std::vector<Node*> old = std::move(buckets_);
    Allocate(count);
    for (Node* head : old) {
      while (head) {
        Node* n = head;
        head = n->next;
        Node*& b = buckets_[Index(hash_(n->key))];
        n->next = b;
        b = n;
      }
    }
  }

  void Destroy(Node* n) {
    n->~Node();
    pool_->Deallocate(n, sizeof(Node));
    --size_;
  }

  NodePool* pool_;
  Hash hash_;
  std::vector<Node*> buckets_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace sl::firewall::conntrack
