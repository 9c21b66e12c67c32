// Status: the one place where the mesh client records what is going on —
// the local peer, every remote peer connection, management and signal
// reachability, relay and DNS health, routes and recent system events — and
// from which readers take consistent copies.
//
// Every operation is safe from any thread. The recorder never calls out
// while holding one of its locks: interface counters, relay states and
// forwarding rules are read before the lock is taken (or after it is
// released), and listeners and subscribers are reached through non-blocking
// hand-offs or from the recorder's own notification thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "client/status/events.hpp"
#include "client/status/notifier.hpp"
#include "client/status/route_lookup.hpp"
#include "peerstatus/recorder.hpp"
#include "peerstatus/types.hpp"
#include "core/context.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"

namespace sl::peer {

// "peer doesn't exist": an operation named a peer the recorder does not know.
extern const Error ErrPeerDoesNotExist;
// "peer already exist"
extern const Error ErrPeerAlreadyExists;
// "no peer with to remove"
extern const Error ErrNoPeerToRemove;

// A route watcher's subscription to one peer's state changes. Each snapshot
// maps every watched peer to its RouterState. The slot keeps only the newest
// snapshot: the recorder never waits for a watcher, and a watcher that falls
// behind reads the latest state, which is all it needs.
class StatusChangeSubscription {
 public:
  StatusChangeSubscription(std::string peerID, std::string id, Context ctx)
      : peerID_(std::move(peerID)), id_(std::move(id)), ctx_(std::move(ctx)) {}

  const std::string& PeerID() const { return peerID_; }
  const std::string& ID() const { return id_; }
  const Context& Ctx() const { return ctx_; }
  // Closed when the subscription is removed.
  LatestSlot<RouterStates>& Events() { return events_; }

 private:
  std::string peerID_;
  std::string id_;
  Context ctx_;
  LatestSlot<RouterStates> events_;
};

// An event subscriber's stream: room for eventQueueSize events; when it is
// full, new events are skipped for this subscriber.
class EventSubscription {
 public:
  explicit EventSubscription(std::string id) : id_(std::move(id)), events_(eventQueueSize) {}
  const std::string& ID() const { return id_; }
  // Closed by UnsubscribeFromEvents.
  BoundedQueue<SystemEvent>& Events() { return events_; }

 private:
  std::string id_;
  BoundedQueue<SystemEvent> events_;
};

// A pending "something changed" signal; many changes coalesce into one.
using StateChangeSignal = std::monostate;
struct StateChangeSubscription {
  std::string ID;
  std::shared_ptr<LatestSlot<StateChangeSignal>> Queue;
};

class Status final : public StatusRecorder {
 public:
  // managementAddress: the text form of the configured management URL.
  explicit Status(std::string managementAddress = "");
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // ---- peers
  Error AddPeer(const std::string& pubKey, const std::string& fqdn, const std::string& ip, const std::string& ipv6);
  Error RemovePeer(const std::string& pubKey);
  Error UpdatePeerFQDN(const std::string& pubKey, const std::string& fqdn);
  Error UpdatePeerSSHHostKey(const std::string& pubKey, const std::vector<uint8_t>& key);
  void ReplaceOfflinePeers(const std::vector<State>& peers);
  // Ends a batch of peer-list changes with one notification.
  void FinishPeerListModifications();
  Result<State> GetPeer(const std::string& pubKey) const;
  // Via the overlay address index (IPv4 or IPv6); an empty address is never
  // found.
  std::optional<State> PeerStateByIP(const std::string& ip) const override;
  // The FQDN of the peer whose IPv4 overlay address is ip.
  std::optional<std::string> PeerByIP(const std::string& ip) const;
  // Connected peers, then offline peers.
  std::vector<State> GetPeerStates() const override;

  // ---- connection state; each names the peer by the State's PubKey
  Error UpdatePeerState(const State& received);
  Error UpdatePeerICEState(const State& received);
  Error UpdatePeerICEStateToDisconnected(const State& received);
  Error UpdatePeerRelayedState(const State& received);
  Error UpdatePeerRelayedStateToDisconnected(const State& received);
  Error UpdateWireGuardPeerState(const std::string& pubKey, Time lastHandshake, int64_t bytesTx, int64_t bytesRx);
  // A latency of zero or less is ignored, even for an unknown peer.
  Error UpdateLatency(const std::string& pubKey, Duration latency);

  // ---- routes
  Error AddPeerStateRoute(const std::string& pubKey, const std::string& route, const std::string& resourceID);
  Error RemovePeerStateRoute(const std::string& pubKey, const std::string& route);
  void AddLocalPeerStateRoute(const std::string& route, const std::string& resourceID);
  void RemoveLocalPeerStateRoute(const std::string& route);
  void CleanLocalPeerStateRoutes();
  void AddResolvedIPLookupEntry(const Prefix& prefix, const std::string& resourceID);
  void RemoveResolvedIPLookupEntry(const std::string& route);
  void UpdateResolvedDomainsStates(const std::string& originalDomain, const std::string& resolvedDomain,
                                   const std::vector<Prefix>& prefixes, const std::string& resourceID);
  void DeleteResolvedDomainsStates(const std::string& domain);
  std::map<std::string, ResolvedDomainInfo> GetResolvedDomainsStates() const;
  // The resource that carries traffic to ip, and whether that is an exit
  // node (a /0 route).
  RouteMatch CheckRoutes(const IPAddr& ip) const;

  // ---- route watcher subscriptions
  std::shared_ptr<StatusChangeSubscription> SubscribeToPeerStateChanges(const Context& ctx,
                                                                        const std::string& peerKey);
  // Idempotent; null is ignored.
  void UnsubscribePeerStateChanges(const std::shared_ptr<StatusChangeSubscription>& sub);

  // ---- local peer and services
  void UpdateLocalPeerState(const LocalPeerState& state);
  LocalPeerState GetLocalPeerState() const;
  void CleanLocalPeerState();
  void MarkManagementConnected();
  void MarkManagementDisconnected(const Error& err);
  void MarkSignalConnected();
  void MarkSignalDisconnected(const Error& err);
  void UpdateSignalAddress(const std::string& address);
  void UpdateManagementAddress(const std::string& address);
  void UpdateRosenpass(bool enabled, bool permissive);
  void UpdateLazyConnection(bool enabled);
  void SetSessionExpiresAt(Time t);
  Time GetSessionExpiresAt() const;
  ManagementState GetManagementState() const;
  SignalState GetSignalState() const;
  // Management is down and refused us (InvalidArgument or PermissionDenied).
  bool IsLoginRequired() const;
  void ClientStart();
  void ClientStop();
  void ClientTeardown();
  void SetNetworkAvailable(bool available);
  void SetConnectionListener(std::shared_ptr<Listener> listener);
  void RemoveConnectionListener();

  // ---- health
  void SetRelayMgr(std::shared_ptr<RelayStatusSource> mgr);
  void UpdateRelayStates(const std::vector<ProbeResult>& states);
  std::vector<ProbeResult> GetRelayStates() const;
  void UpdateDNSStates(const std::vector<NSGroupState>& states) override;
  std::vector<NSGroupState> GetDNSStates() const override;
  void SetIngressGwMgr(std::shared_ptr<IngressGwStatus> mgr);
  std::vector<ForwardRuleInfo> ForwardingRules() const;
  void SetWgIface(std::shared_ptr<WGIfaceStatus> iface);
  // Copies the interface's counters onto the known peers.
  Error RefreshWireGuardStats();
  Result<WGDeviceStats> PeersStatus() const;

  // ---- events
  void PublishEvent(EventSeverity severity, EventCategory category, const std::string& message,
                    const std::string& userMessage, const std::map<std::string, std::string>& metadata) override;
  std::shared_ptr<EventSubscription> SubscribeToEvents();
  // Idempotent; null is ignored.
  void UnsubscribeFromEvents(const std::shared_ptr<EventSubscription>& sub);
  std::vector<SystemEvent> GetEventHistory() const;

  // ---- generic change signal
  StateChangeSubscription SubscribeToStateChanges();
  void UnsubscribeFromStateChanges(const std::string& id);
  void NotifyStateChange();
  void BumpNetworksRevision();
  uint64_t GetNetworksRevision() const;

  // ---- snapshot
  FullStatus GetFullStatus() const;

 private:
  using SubMap = std::map<std::string, std::shared_ptr<StatusChangeSubscription>>;
  using SubList = std::vector<std::shared_ptr<StatusChangeSubscription>>;

  // The shared body of the five connection-state updaters.
  template <class Merge>
  Error UpdateConnState(const State& received, Merge merge);
  int PeerCountLocked() const;
  // Snapshot for every subscribed peer; keys no longer known go to missing.
  RouterStates RouterSnapshotLocked(std::vector<std::string>& missing) const;
  SubList SubscriptionsLocked(const std::string& key) const;
  static void DispatchSnapshot(const RouterStates& snapshot, const SubList& subs,
                               const std::vector<std::string>& missing);
  void NotifyAddressLocked();
  void NotifyServerStatesLocked();
  void UnsubscribeAll();

  // Main lock: peers, addresses, local peer, management and signal state,
  // routes, session, DNS states, resolved domains, subscriptions.
  mutable std::shared_mutex mux_;
  std::map<std::string, State> peers_;
  std::map<std::string, std::string> ipToKey_;
  std::map<std::string, SubMap> changeNotify_;
  bool signalConnected_ = false;
  Error signalError_;
  bool managementConnected_ = false;
  Error managementError_;
  LocalPeerState localPeer_;
  std::vector<State> offlinePeers_;
  std::string mgmAddress_;
  std::string signalAddress_;
  bool rosenpassEnabled_ = false;
  bool rosenpassPermissive_ = false;
  Time sessionExpiresAt_;
  std::vector<NSGroupState> nsGroupStates_;
  std::map<std::string, ResolvedDomainInfo> resolvedDomainsStates_;
  bool lazyConnectionEnabled_ = false;
  bool peerListChangedForNotification_ = false;
  std::shared_ptr<IngressGwStatus> ingressGwMgr_;
  std::shared_ptr<WGIfaceStatus> wgIface_;

  // Relay lock: probe results and the relay manager.
  mutable std::shared_mutex relayMux_;
  std::vector<ProbeResult> relayStates_;
  std::shared_ptr<RelayStatusSource> relayMgr_;

  // Event lock: event subscriber streams.
  mutable std::mutex eventMux_;
  std::map<std::string, std::shared_ptr<EventSubscription>> eventStreams_;
  EventQueue eventQueue_;

  mutable std::mutex stateChangeMux_;
  std::map<std::string, std::shared_ptr<LatestSlot<StateChangeSignal>>> stateChangeStreams_;

  std::atomic<uint64_t> networksRevision_{0};
  RouteIDLookup routeIDLookup_;

  // Last member: destroyed first, joining its notification thread while the
  // recorder is still whole.
  Notifier notifier_;
};

}  // namespace sl::peer
