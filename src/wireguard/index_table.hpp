// The receiver index table: the 32-bit indices we hand to peers in our
// handshake messages, mapped to the handshake (keypair null) or to the
// session whose transport packets carry that index.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include "wireguard/peer.hpp"

namespace sl::wg {

struct IndexEntry {
  PeerPtr peer;
  KeypairPtr keypair;  // null while the index belongs to a handshake
};

class IndexTable {
 public:
  // A fresh random non-zero index.
  uint32_t New(const PeerPtr& peer, KeypairPtr kp);
  void Drop(uint32_t idx);
  void Set(uint32_t idx, const PeerPtr& peer, KeypairPtr kp);
  bool Lookup(uint32_t idx, IndexEntry& out) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, IndexEntry> table_;
};

}  // namespace sl::wg
