/*
 * Maps receiver indices to a peer and an optional keypair under a reader-writer lock. New, Drop
 * and Set take the lock exclusively, while Lookup shares it and copies the entry out. New draws
 * random values until one is non-zero and unused.
 */
#include "wireguard/index_table.hpp"

#include <mutex>

#include "core/random.hpp"

namespace sl::wg {

uint32_t IndexTable::New(const PeerPtr& peer, KeypairPtr kp) {
  std::unique_lock lk(mu_);
  for (;;) {
    uint32_t idx = RandomUint32();
    if (idx == 0 || table_.count(idx)) continue;
    table_.emplace(idx, IndexEntry{peer, std::move(kp)});
    return idx;
  }
}

void IndexTable::Drop(uint32_t idx) {
  if (!idx) return;
  std::unique_lock lk(mu_);
  table_.erase(idx);
}

void IndexTable::Set(uint32_t idx, const PeerPtr& peer, KeypairPtr kp) {
  std::unique_lock lk(mu_);
  table_[idx] = IndexEntry{peer, std::move(kp)};
}

bool IndexTable::Lookup(uint32_t idx, IndexEntry& out) const {
  std::shared_lock lk(mu_);
  auto it = table_.find(idx);
  if (it == table_.end()) return false;
  out = it->second;
  return true;
}

}  // namespace sl::wg
