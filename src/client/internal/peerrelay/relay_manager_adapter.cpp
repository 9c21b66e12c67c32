/*
 * Adapts the relay manager to the peer-side interfaces: each relay connection is wrapped as a
 * DatagramConn, and close listeners get numeric ids that can be removed later. Each listener lives
 * in a shared Slot, which is passed to the manager as both callback owner and tag. The adapter's
 * maps (active by id, free by server) sit in a Listeners block that the manager's callbacks reach
 * only through a weak pointer. When a listener is removed, its slot is parked for reuse, because
 * the manager keeps the registration until that server is lost.
 */
#include "client/internal/peerrelay/relay_manager_adapter.hpp"

#include <algorithm>
#include <atomic>

#include "relay/client.hpp"
#include "relay/manager.hpp"

namespace sl::peer {

namespace {

class RelayedConn final : public DatagramConn {
 public:
  explicit RelayedConn(std::shared_ptr<relay::Conn> c) : c_(std::move(c)) {}
  ~RelayedConn() override { (void)Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf.data(), buf.size()); }
  Result<size_t> Write(std::span<const uint8_t> data) override { return c_->Write(data.data(), data.size()); }
  bool WriteNeverWaits() const override { return c_->WriteNeverWaits(); }
  // Always reports push delivery as accepted, so a proxy reading through this wrapper treats Read
  // only as a signal that the connection has ended.
  bool SetReceiver(std::function<void(std::span<const uint8_t>)> fn) override {
    c_->SetReceiver([fn = std::move(fn)](relay::View d) { fn(d); });
    return true;
  }
  Error Close() override {
    // Only the first call, whether from the destructor or an explicit Close, reaches the relay
    // connection; every later call returns success.
    if (closed_.exchange(true)) return Error();
    Error err = c_->Close();
    // Already ended by the relay client (server or peer gone): closed is
    // what the caller asked for.
    if (Is(err, relay::ErrConnClosed)) return Error();
    return err;
  }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr().String(); }

 private:
  std::shared_ptr<relay::Conn> c_;
  std::atomic<bool> closed_{false};
};

// Runs on the relay manager's own thread for that listener.
void fire(const std::weak_ptr<RelayManagerAdapter::Listeners>& weak,
          const std::shared_ptr<RelayManagerAdapter::Slot>& slot) {
  auto ls = weak.lock();
  if (!ls) return;
  std::function<void()> fn;
  {
    std::lock_guard lk(ls->mu);
    // The manager has dropped its entry for this slot: it cannot be reused.
    if (auto it = ls->free.find(slot->server); it != ls->free.end()) {
      auto& v = it->second;
      v.erase(std::remove(v.begin(), v.end(), slot), v.end());
      if (v.empty()) ls->free.erase(it);
    }
    // A zero id means the listener was removed or the adapter was destroyed. The slot has still
    // been dropped from free above, so it cannot be handed out again.
    if (slot->id == 0) return;
    ls->active.erase(slot->id);
    slot->id = 0;
    // The callback is moved out under the lock and run after it is released, so it may call back
    // into the adapter.
    fn = std::move(slot->fn);
    slot->fn = nullptr;
  }
  if (fn) fn();
}

}  // namespace

RelayManagerAdapter::RelayManagerAdapter(std::shared_ptr<relay::Manager> mgr) : mgr_(std::move(mgr)) {}

RelayManagerAdapter::~RelayManagerAdapter() {
  // Registered wrappers stay with the manager; they must find nothing to run.
  std::map<uint64_t, std::shared_ptr<Slot>> active;
  {
    std::lock_guard lk(listeners_->mu);
    active.swap(listeners_->active);
    // Zeroing the ids under the lock makes any later fire return early. The callbacks themselves
    // are destroyed after the lock is released.
    for (auto& [_, s] : active) s->id = 0;
  }
  for (auto& [_, s] : active) s->fn = nullptr;
}

Result<std::shared_ptr<DatagramConn>> RelayManagerAdapter::OpenConn(const Context& ctx,
                                                                    const std::string& serverAddress,
                                                                    const std::string& peerKey,
                                                                    const std::optional<IPAddr>& serverIP) {
  if (!mgr_) return relay::ErrRelayClientNotConnected;
  auto c = mgr_->OpenConn(ctx, serverAddress, peerKey, serverIP);
  if (!c) {
    if (Is(c.error(), relay::ErrConnAlreadyExists)) return ErrRelayConnAlreadyExists;
    return c.error();
  }
  return std::shared_ptr<DatagramConn>(std::make_shared<RelayedConn>(std::move(*c)));
}

Result<uint64_t> RelayManagerAdapter::AddCloseListener(const std::string& serverAddress, std::function<void()> fn) {
  if (!mgr_) return relay::ErrRelayClientNotConnected;
  std::shared_ptr<Slot> slot;
  bool reused = false;
  uint64_t id;
  {
    std::lock_guard lk(listeners_->mu);
    // Ids start at 1 and only increase, so 0 stays free as the "unused" marker in Slot.
    id = listeners_->nextID++;
    // A parked slot for the same server is still registered with the manager, so reusing it adds
    // no new entry there.
    if (auto it = listeners_->free.find(serverAddress); it != listeners_->free.end() && !it->second.empty()) {
      slot = it->second.back();
      it->second.pop_back();
      if (it->second.empty()) listeners_->free.erase(it);
      reused = true;
    } else {
      slot = std::make_shared<Slot>();
      slot->server = serverAddress;
    }
    slot->id = id;
    slot->fn = std::move(fn);
    listeners_->active[id] = slot;
  }
  std::weak_ptr<Listeners> weak = listeners_;
  // The slot is the tag: a slot the manager still holds is not added twice.
  Error err = mgr_->AddCloseListener(serverAddress, [weak, slot] { fire(weak, slot); }, slot.get());
  if (err) {
    std::function<void()> drop;
    {
      std::lock_guard lk(listeners_->mu);
      // Undoes the add only if the id still matches, that is, if fire has not already claimed the
      // slot. A reused slot goes back to free because the manager still holds it. A new slot is
      // simply let go.
      if (slot->id == id) {
        listeners_->active.erase(id);
        slot->id = 0;
        drop = std::move(slot->fn);
        slot->fn = nullptr;
        if (reused) listeners_->free[serverAddress].push_back(slot);
      }
    }
    return err;
  }
  return id;
}

void RelayManagerAdapter::RemoveCloseListener(uint64_t id) {
  std::function<void()> drop;  // destroyed outside the lock
  {
    std::lock_guard lk(listeners_->mu);
    auto it = listeners_->active.find(id);
    if (it == listeners_->active.end()) return;
    auto slot = it->second;
    listeners_->active.erase(it);
    slot->id = 0;
    drop = std::move(slot->fn);
    slot->fn = nullptr;
    // The slot stays registered with the manager, so it is parked under its server for the next
    // AddCloseListener to reuse.
    listeners_->free[slot->server].push_back(slot);
  }
}

Result<RelayInstance> RelayManagerAdapter::RelayInstanceAddress() {
  if (!mgr_) return relay::ErrRelayClientNotConnected;
  auto a = mgr_->RelayInstanceAddress();
  if (!a) return a.error();
  return RelayInstance{a->address, a->ip};
}

bool RelayManagerAdapter::HasRelayAddress() { return mgr_ && mgr_->HasRelayAddress(); }

bool RelayManagerAdapter::Ready() { return mgr_ && mgr_->Ready(); }

void RelayManagerAdapter::SetOnReconnectedListener(std::function<void()> fn) {
  if (mgr_) mgr_->SetOnReconnectedListener(std::move(fn));
}

}  // namespace sl::peer
