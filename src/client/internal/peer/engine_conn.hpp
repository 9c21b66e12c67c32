// A peer connection as the engine sees it (internal::PeerConn), and the
// factory the engine is given to make them.
#pragma once

#include <memory>

#include "client/internal/peer/conn.hpp"
#include "client/internal/peer_conn.hpp"

namespace sl::peer {

// What every connection of one engine shares beyond the engine's
// per-peer configuration.
struct EngineConnDeps {
  ServiceDependencies services;
  std::shared_ptr<peer::WgInterface> wgInterface;
  std::shared_ptr<const ice::Config> iceConfig;
  std::shared_ptr<NetWatcher> netMgr;  // optional
};

OfferAnswer FromEngine(const internal::OfferAnswer& oa);
ConnConfig FromEngine(const internal::PeerConnConfig& c, const EngineConnDeps& deps);

class EnginePeerConn final : public internal::PeerConn {
 public:
  static Result<std::shared_ptr<EnginePeerConn>> New(const internal::PeerConnConfig& config,
                                                     const EngineConnDeps& deps);

  const internal::PeerConnConfig& Config() const override { return config_; }
  std::string ConnID() const override;
  Error Open(const Context& engineCtx) override { return conn_->Open(engineCtx); }
  Error OpenWithFirstPacket(const Context& engineCtx, std::vector<uint8_t> packet) override {
    return conn_->OpenWithFirstPacket(engineCtx, std::move(packet));
  }
  void Close(bool signalToRemote) override { conn_->Close(signalToRemote); }
  void OnRemoteOffer(const internal::OfferAnswer& offer) override { conn_->OnRemoteOffer(FromEngine(offer)); }
  void OnRemoteAnswer(const internal::OfferAnswer& answer) override { conn_->OnRemoteAnswer(FromEngine(answer)); }
  void OnRemoteCandidate(const std::string& candidate) override { conn_->OnRemoteCandidate(candidate); }

  // The connection itself, for hooks and status.
  const std::shared_ptr<peer::Conn>& Conn() const { return conn_; }

 private:
  EnginePeerConn(internal::PeerConnConfig config, std::shared_ptr<peer::Conn> conn)
      : config_(std::move(config)), conn_(std::move(conn)) {}
  internal::PeerConnConfig config_;
  std::shared_ptr<peer::Conn> conn_;
};

internal::PeerConnFactory NewEnginePeerConnFactory(EngineConnDeps deps);

}  // namespace sl::peer
