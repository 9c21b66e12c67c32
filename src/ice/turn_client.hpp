// TURN client (RFC 8656) over UDP or TCP with long-term credentials: Allocate
// (401 -> realm/nonce -> retry, 438 stale nonce), Refresh, CreatePermission,
// ChannelBind with ChannelData, Send and Data indications, and a refresh with
// lifetime 0 on Close. It owns its socket and one reading thread, which also
// retransmits requests and keeps the allocation, permissions and channels
// fresh. The password is used only to derive the key and is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "ice/transport.hpp"
#include "ice/uri.hpp"

namespace sl::ice {

struct TurnClientConfig {
  IPAddrPort server;
  ProtoType proto = ProtoType::UDP;  // TCP: one connection to the server
  std::string username;
  std::string password;
  // Local address of the client's own socket (port 0: any).
  IPAddrPort localBind;
  Duration lifetime = std::chrono::seconds(600);
  // Retransmission: first timeout, doubled each time, until the limit.
  Duration rto = std::chrono::milliseconds(250);
  Duration transactionTimeout = std::chrono::seconds(5);
  // Makes the client's socket (domain, type) when set, e.g. one carrying
  // the control-plane mark or living in another network namespace.
  std::function<Result<int>(int domain, int type)> socketFactory;
};

class TurnClient {
 public:
  static Result<std::shared_ptr<TurnClient>> Dial(TurnClientConfig cfg);
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Plain STUN Binding through the client's socket: the server-reflexive
  // address of that socket.
  Result<IPAddrPort> Binding();
  // Allocates a UDP relay; returns the relayed address.
  Result<IPAddrPort> Allocate();
  IPAddrPort RelayedAddr() const;
  IPAddrPort MappedAddr() const;
  IPAddrPort LocalAddr() const;
  Error Refresh(Duration lifetime);
  Error CreatePermission(const std::vector<IPAddr>& peers);
  // Binds a channel to peer (and keeps it bound); later sends to that peer
  // use ChannelData.
  Result<uint16_t> ChannelBind(const IPAddrPort& peer);
  // Sends through the relay: ChannelData when a channel is bound, a Send
  // indication otherwise. A peer without a permission gets one requested in
  // the background; data sent before it is installed may be dropped by the
  // server, as with any datagram.
  Error SendTo(std::span<const uint8_t> data, const IPAddrPort& peer);
  // Datagrams from peers (Data indications and ChannelData), on the
  // client's reading thread.
  void SetOnData(PacketHandler h);
  // Refresh with lifetime 0 (bounded wait), then close the socket. Safe to
  // call more than once and from the data handler.
  void Close();

  // How often a request was repeated after a 401 or 438 challenge.
  uint64_t AuthRetries() const;

  struct Impl;

 private:
  explicit TurnClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One STUN Binding request from a fresh socket: the server-reflexive
// address seen by server.
Result<IPAddrPort> StunBinding(const IPAddrPort& server, Duration timeout);

}  // namespace sl::ice
