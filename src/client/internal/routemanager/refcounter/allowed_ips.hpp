// The WireGuard allowed-IP reference counter: per prefix a count per routing
// peer, a total, and the one active peer that holds the prefix in WireGuard.
// When the active peer lets go while another peer still references the
// prefix, the prefix moves to the remaining peer whose key sorts first.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::refcounter {

struct AllowedIPRef {
  int PeerCount = 0;  // the given peer's references after the operation
  int Total = 0;
  std::string ActivePeer;  // empty when nobody holds the prefix
};

class AllowedIPsCounter {
 public:
  // add/remove program WireGuard; add may answer ErrIgnore.
  using Func = std::function<Error(const Prefix&, const std::string& peerKey)>;
  AllowedIPsCounter(Func add, Func remove) : add_(std::move(add)), remove_(std::move(remove)) {}

  Result<AllowedIPRef> Increment(const Prefix& prefix, const std::string& peerKey);
  Result<AllowedIPRef> Decrement(const Prefix& prefix, const std::string& peerKey);
  // Removes every active allowed IP and forgets everything.
  Error Flush();
  // Adds again every prefix whose active peer is peerKey (its WireGuard
  // entry was re-created).
  Error ReconcilePeer(const std::string& peerKey);

  // For inspection.
  std::optional<AllowedIPRef> Get(const Prefix& prefix) const;

 private:
  struct Entry {
    std::map<std::string, int> peers;  // sorted keys: the survivor is the first
    int total = 0;
    std::string active;
  };

  Func add_, remove_;
  mutable std::mutex mu_;
  std::map<Prefix, Entry> entries_;
};

}  // namespace sl::refcounter
