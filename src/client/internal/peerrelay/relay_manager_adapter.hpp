// The relay manager as a peer connection sees it: virtual connections as
// DatagramConn, and close listeners that can be taken back.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/peer/interfaces.hpp"

namespace sl::relay {
class Manager;
}

namespace sl::peer {

class RelayManagerAdapter final : public RelayManager {
 public:
  explicit RelayManagerAdapter(std::shared_ptr<relay::Manager> mgr);
  ~RelayManagerAdapter() override;

  Result<std::shared_ptr<DatagramConn>> OpenConn(const Context& ctx, const std::string& serverAddress,
                                                 const std::string& peerKey,
                                                 const std::optional<IPAddr>& serverIP) override;
  Result<uint64_t> AddCloseListener(const std::string& serverAddress, std::function<void()> fn) override;
  void RemoveCloseListener(uint64_t id) override;
  Result<RelayInstance> RelayInstanceAddress() override;
  bool HasRelayAddress() override;
  bool Ready() override;
  void SetOnReconnectedListener(std::function<void()> fn) override;

  const std::shared_ptr<relay::Manager>& Underlying() const { return mgr_; }

  // The relay manager keeps a registered listener until its server is lost;
  // a taken-back listener leaves its slot there, and later listeners for the
  // same server reuse such slots instead of piling up new entries.
  struct Slot {
    std::string server;
    uint64_t id = 0;  // 0: free
    std::function<void()> fn;
  };
  struct Listeners {
    std::mutex mu;
    uint64_t nextID = 1;
    std::map<uint64_t, std::shared_ptr<Slot>> active;
    std::map<std::string, std::vector<std::shared_ptr<Slot>>> free;
  };

 private:
  std::shared_ptr<relay::Manager> mgr_;
  // Shared with the registered wrappers, which may outlive the adapter.
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace sl::peer
