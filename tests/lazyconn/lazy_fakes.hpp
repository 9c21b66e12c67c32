// In-memory stand-ins for what the lazy connection manager works through:
// the interface (with a bind whose relayed endpoints the test writes to),
// the peer store (which records what it was asked to do) and a clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/lazyconn/lazyconn.hpp"

namespace sl::lazyconn::testing {

// Polls cond every 2ms until it holds or the limit passes. The final check after the deadline
// catches a condition that became true during the last sleep.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Stores the writer registered for each fake IP so a test can play WireGuard's send path against
// it.
class FakeBind final : public EndpointManager {
 public:
  void SetEndpoint(const IPAddr& ip, Writer w) override {
    std::lock_guard lk(mu_);
    eps_[ip] = std::move(w);
  }
  void RemoveEndpoint(const IPAddr& ip) override {
    std::lock_guard lk(mu_);
    eps_.erase(ip);
  }
  bool Has(const IPAddr& ip) const {
    std::lock_guard lk(mu_);
    return eps_.count(ip) > 0;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return eps_.size();
  }
  // What WireGuard's send path does: write to the registered endpoint.
  // Returns nullopt when none is registered.
  std::optional<Error> Send(const IPAddr& ip, std::vector<uint8_t> data = std::vector<uint8_t>(148, 1)) {
    // The writer is copied out and called after the lock is released, so a writer that calls
    // SetEndpoint or RemoveEndpoint does not deadlock on mu_.
    Writer w;
    {
      std::lock_guard lk(mu_);
      auto it = eps_.find(ip);
      if (it == eps_.end()) return std::nullopt;
      w = it->second;
    }
    return w(data);
  }

 private:
  mutable std::mutex mu_;
  std::map<IPAddr, Writer> eps_;
};

// One recorded UpdatePeer call. psk records only whether a key was passed, not its value.
struct PeerUpdate {
  std::string key;
  std::vector<Prefix> allowed;
  Duration keepAlive;
  std::optional<IPAddrPort> endpoint;
  bool psk = false;
};

class FakeIface final : public WGIface {
 public:
  explicit FakeIface(bool userspace = true, Prefix net = *Prefix::Parse("100.64.0.0/10"))
      : userspace_(userspace), net_(net) {}

  bool IsUserspaceBind() const override { return userspace_; }
  // Setting withBind to false makes GetBind return null while IsUserspaceBind still answers true.
  EndpointManager* GetBind() override { return withBind ? &bind : nullptr; }
  Error UpdatePeer(const std::string& key, const std::vector<Prefix>& allowed, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& psk) override {
    std::lock_guard lk(mu_);
    // With failUpdates set, the call is refused and nothing is recorded.
    if (failUpdates) return NewError("update refused");
    updates_.push_back({key, allowed, keepAlive, endpoint, psk.has_value()});
    return Error();
  }
  Error RemovePeer(const std::string& key) override {
    std::lock_guard lk(mu_);
    removed_.push_back(key);
    return Error();
  }
  // Returns a copy of the activity map; a key that was never set is simply absent.
  std::optional<std::map<std::string, Time>> LastActivities() override {
    std::lock_guard lk(mu_);
    return activity_;
  }
  std::vector<std::string> Removed() const {
    std::lock_guard lk(mu_);
    return removed_;
  }
  Prefix Network() const override { return net_; }
  std::optional<Prefix> IPv6Network() const override { return v6net; }
  int MTU() const override { return 1280; }

  void SetActivity(const std::string& key, Time t) {
    std::lock_guard lk(mu_);
    activity_[key] = t;
  }
  std::vector<PeerUpdate> Updates() const {
    std::lock_guard lk(mu_);
    return updates_;
  }
  // The endpoint of the last update of key.
  std::optional<IPAddrPort> EndpointOf(const std::string& key) const {
    std::lock_guard lk(mu_);
    // Searches from the newest update, so a peer that was armed again reports its latest endpoint.
    for (auto it = updates_.rbegin(); it != updates_.rend(); ++it) {
      if (it->key == key) return it->endpoint;
    }
    return std::nullopt;
  }

  FakeBind bind;
  bool withBind = true;
  bool failUpdates = false;
  std::optional<Prefix> v6net;

 private:
  bool userspace_;
  Prefix net_;
  mutable std::mutex mu_;
  std::vector<PeerUpdate> updates_;
  std::vector<std::string> removed_;
  std::map<std::string, Time> activity_;
};

// Records "open KEY", "open+packet KEY N", "idle KEY", "close KEY".
class FakeStore final : public PeerStore {
 public:
  // The const overrides record through mutable members and a mutex.
  void PeerConnOpen(const Context&, const std::string& key) const override { Add("open " + key); }
  void PeerConnOpenWithFirstPacket(const Context&, const std::string& key,
                                   std::vector<uint8_t> packet) const override {
    Add("open+packet " + key + " " + std::to_string(packet.size()));
  }
  void PeerConnIdle(const std::string& key) const override { Add("idle " + key); }
  void PeerConnClose(const std::string& key) const override { Add("close " + key); }

  // Hands back the calls so far and clears them, so each check sees only what happened since the
  // previous one.
  std::vector<std::string> Take() const {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  // Waits until n calls are recorded; then takes them.
  std::vector<std::string> TakeN(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lk(mu_);
    // The result of the wait is ignored: on timeout it returns whatever has arrived, and the
    // test's comparison then fails showing that list.
    cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string s) const {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(s));
    }
    // Notifies after unlocking, so a woken TakeN can take the mutex straight away.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> calls_;
};

class FakeClock {
 public:
  explicit FakeClock(Time start = Time::FromUnix(1'800'000'000, 0)) : now_(start) {}
  Time Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Time moves only here, so a test decides exactly how much has passed.
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace sl::lazyconn::testing
