// The relay Manager behind the engine's relay interface. It lives with the
// engine, above the relay library, which knows nothing of the engine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/internal/components.hpp"
#include "relay/manager.hpp"

namespace sl::internal {

class EngineRelayManager final : public RelayManager {
 public:
  explicit EngineRelayManager(std::shared_ptr<relay::Manager> m) : m_(std::move(m)) {}
  Error UpdateToken(const std::string& payload, const std::string& signature) override {
    return m_->UpdateToken(relay::Token{payload, signature});
  }
  void UpdateServerURLs(const std::vector<std::string>& urls) override { m_->UpdateServerURLs(urls); }
  Error Serve() override { return m_->Serve(); }
  void Close() override { m_->Close(); }
  // What peer connections and the status recorder use.
  const std::shared_ptr<relay::Manager>& manager() const { return m_; }

 private:
  std::shared_ptr<relay::Manager> m_;
};

}  // namespace sl::internal
