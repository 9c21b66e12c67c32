// Allowed IPs: a binary trie per address family mapping prefixes to peers,
// used to pick the peer for an outgoing packet (longest prefix wins) and to
// check the source of a decrypted incoming one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/netip.hpp"

namespace sl::wg {

template <class Peer>
class AllowedIPs {
 public:
  // Inserting a prefix that exists moves it to the new peer.
  void Insert(const Prefix& p, Peer* peer) {
    Prefix m = p.Masked();
    Node*& root = m.Addr().Is4() ? v4_ : v6_;
    if (!root) root = NewNode();
    Node* n = root;
    const auto& b = m.Addr().Raw16();
    for (int i = 0; i < m.Bits(); ++i) {
      int bit = (b[i / 8] >> (7 - i % 8)) & 1;
      if (!n->child[bit]) n->child[bit] = NewNode();
      n = n->child[bit];
    }
    n->peer = peer;
  }

  // Removes one prefix, but only when it belongs to peer.
  void Remove(const Prefix& p, Peer* peer) {
    Prefix m = p.Masked();
    Node* n = m.Addr().Is4() ? v4_ : v6_;
    const auto& b = m.Addr().Raw16();
    for (int i = 0; n && i < m.Bits(); ++i) n = n->child[(b[i / 8] >> (7 - i % 8)) & 1];
    if (n && n->peer == peer) n->peer = nullptr;
  }

  void RemoveByPeer(Peer* peer) {
    Walk([&](Node* n, const Prefix&) {
      if (n->peer == peer) n->peer = nullptr;
    });
  }

  // The peer owning the longest prefix containing ip, or nullptr.
  Peer* Lookup(const IPAddr& ip) const { return Lookup(ip.Raw16().data(), ip.Is4()); }

  // Raw form for the packet path: 4 or 16 address bytes.
  Peer* Lookup(const uint8_t* addr, bool v4) const {
    const Node* n = v4 ? v4_ : v6_;
    const int bits = v4 ? 32 : 128;
    Peer* best = nullptr;
    for (int i = 0; n; ++i) {
      if (n->peer) best = n->peer;
      if (i == bits) break;
      n = n->child[(addr[i / 8] >> (7 - i % 8)) & 1];
    }
    return best;
  }

  std::vector<Prefix> EntriesForPeer(Peer* peer) const {
    std::vector<Prefix> out;
    const_cast<AllowedIPs*>(this)->Walk([&](Node* n, const Prefix& p) {
      if (n->peer == peer) out.push_back(p);
    });
    return out;
  }

  void Clear() {
    nodes_.clear();
    v4_ = v6_ = nullptr;
  }

 private:
  struct Node {
    Node* child[2] = {nullptr, nullptr};
    Peer* peer = nullptr;
  };

  Node* NewNode() {
    nodes_.push_back(std::make_unique<Node>());
    return nodes_.back().get();
  }

  void Walk(const std::function<void(Node*, const Prefix&)>& f) {
    std::array<uint8_t, 16> buf{};
    std::function<void(Node*, int, bool)> rec = [&](Node* n, int depth, bool v4) {
      if (!n) return;
      IPAddr a = v4 ? IPAddr::V4(buf[0], buf[1], buf[2], buf[3]) : IPAddr::V6(buf);
      f(n, Prefix(a, depth));
      for (int bit = 0; bit < 2; ++bit) {
        if (!n->child[bit]) continue;
        if (bit) buf[depth / 8] |= static_cast<uint8_t>(0x80 >> (depth % 8));
        rec(n->child[bit], depth + 1, v4);
        buf[depth / 8] &= static_cast<uint8_t>(~(0x80 >> (depth % 8)));
      }
    };
    rec(v4_, 0, true);
    buf.fill(0);
    rec(v6_, 0, false);
  }

  Node* v4_ = nullptr;
  Node* v6_ = nullptr;
  // Nodes are owned here and freed together; removals only clear the peer.
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace sl::wg
