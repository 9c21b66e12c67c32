// Allowed IPs: a binary trie per address family mapping prefixes to peers,
// used to pick the peer for an outgoing packet (longest prefix wins) and to
// check the source of a decrypted incoming one.
#pragma once

#include <array>
#include <cstdint>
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
    std::unique_ptr<Node>& root = m.Addr().Is4() ? v4_ : v6_;
    if (!root) root = NewNode();
    Node* n = root.get();
    const auto& b = m.Addr().Raw16();
    for (int i = 0; i < m.Bits(); ++i) {
      auto& c = n->child[Bit(b, i)];
      if (!c) c = NewNode();
      n = c.get();
    }
    n->peer = peer;
  }

  // Removes one prefix, but only when it belongs to peer; nodes that no
  // longer lead anywhere are freed.
  void Remove(const Prefix& p, Peer* peer) {
    Prefix m = p.Masked();
    std::unique_ptr<Node>* slots[129];
    std::unique_ptr<Node>* slot = m.Addr().Is4() ? &v4_ : &v6_;
    const auto& b = m.Addr().Raw16();
    int depth = 0;
    slots[0] = slot;
    for (; *slot && depth < m.Bits(); ++depth) {
      slot = &(*slot)->child[Bit(b, depth)];
      slots[depth + 1] = slot;
    }
    if (!*slot || (*slot)->peer != peer) return;
    (*slot)->peer = nullptr;
    for (; depth >= 0 && Empty(**slots[depth]); --depth) Free(*slots[depth]);
  }

  void RemoveByPeer(Peer* peer) {
    Prune(v4_, peer);
    Prune(v6_, peer);
  }

  // The peer owning the longest prefix containing ip, or nullptr.
  Peer* Lookup(const IPAddr& ip) const { return Lookup(ip.Raw16().data(), ip.Is4()); }

  // Raw form for the packet path: 4 or 16 address bytes.
  Peer* Lookup(const uint8_t* addr, bool v4) const {
    const Node* n = v4 ? v4_.get() : v6_.get();
    const int bits = v4 ? 32 : 128;
    Peer* best = nullptr;
    for (int i = 0; n; ++i) {
      if (n->peer) best = n->peer;
      if (i == bits) break;
      n = n->child[(addr[i / 8] >> (7 - i % 8)) & 1].get();
    }
    return best;
  }

  std::vector<Prefix> EntriesForPeer(Peer* peer) const {
    std::vector<Prefix> out;
    std::array<uint8_t, 16> buf{};
    Walk(v4_.get(), 0, true, buf, peer, out);
    buf.fill(0);
    Walk(v6_.get(), 0, false, buf, peer, out);
    return out;
  }

  void Clear() {
    v4_.reset();
    v6_.reset();
    nodes_ = 0;
  }

  // Nodes held, for tests of the clean-up.
  size_t Nodes() const { return nodes_; }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    Peer* peer = nullptr;
  };

  static int Bit(const std::array<uint8_t, 16>& b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

  std::unique_ptr<Node> NewNode() {
    ++nodes_;
    return std::make_unique<Node>();
  }
  static bool Empty(const Node& n) { return !n.peer && !n.child[0] && !n.child[1]; }
  void Free(std::unique_ptr<Node>& slot) {
    nodes_ -= Count(slot.get());
    slot.reset();
  }
  static size_t Count(const Node* n) {
    if (!n) return 0;
    return 1 + Count(n->child[0].get()) + Count(n->child[1].get());
  }

  // Clears peer everywhere below slot and frees what is left empty.
  void Prune(std::unique_ptr<Node>& slot, Peer* peer) {
    if (!slot) return;
    if (slot->peer == peer) slot->peer = nullptr;
    Prune(slot->child[0], peer);
    Prune(slot->child[1], peer);
    if (Empty(*slot)) Free(slot);
  }

  static void Walk(const Node* n, int depth, bool v4, std::array<uint8_t, 16>& buf, Peer* peer,
                   std::vector<Prefix>& out) {
    if (!n) return;
    if (n->peer == peer) {
      IPAddr a = v4 ? IPAddr::V4(buf[0], buf[1], buf[2], buf[3]) : IPAddr::V6(buf);
      out.push_back(Prefix(a, depth));
    }
    for (int bit = 0; bit < 2; ++bit) {
      if (!n->child[bit]) continue;
      if (bit) buf[depth / 8] |= static_cast<uint8_t>(0x80 >> (depth % 8));
      Walk(n->child[bit].get(), depth + 1, v4, buf, peer, out);
      buf[depth / 8] &= static_cast<uint8_t>(~(0x80 >> (depth % 8)));
    }
  }

  std::unique_ptr<Node> v4_;
  std::unique_ptr<Node> v6_;
  size_t nodes_ = 0;
};

}  // namespace sl::wg
