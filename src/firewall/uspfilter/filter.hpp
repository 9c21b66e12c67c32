// The userspace packet filter: the firewall backend used when WireGuard
// runs in this process. It sees every packet crossing the interface's
// packet device, admits inbound traffic by peer and route rules, tracks
// connections so that replies pass, and rewrites packets for port
// redirection and MSS clamping.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "firewall/flow.hpp"
#include "firewall/iface.hpp"
#include "firewall/manager/manager.hpp"
#include "firewall/packet_filter.hpp"
#include "firewall/uspfilter/conntrack/icmp.hpp"
#include "firewall/uspfilter/conntrack/tcp.hpp"
#include "firewall/uspfilter/conntrack/udp.hpp"
#include "firewall/uspfilter/decoder.hpp"
#include "firewall/uspfilter/fragments.hpp"
#include "firewall/uspfilter/localip.hpp"
#include "firewall/uspfilter/log.hpp"
#include "firewall/uspfilter/rwlock.hpp"

namespace sl::firewall::uspfilter {

extern const Error ErrNotSupported;  // "not supported with userspace firewall"

// What a rule's protocol selects.
enum class ProtoSel : uint8_t { All, TCP, UDP, ICMPv4, ICMPv6, None };

struct PeerRule final : Rule {
  RuleID id;
  std::string mgmtId;
  std::vector<Prefix> sources;    // unmapped
  std::vector<IPAddr> sourceAddrs;  // addresses of single-address sources
  ProtoSel protoLayer = ProtoSel::None;
  std::optional<Port> srcPort;
  std::optional<Port> dstPort;
  Action action = ActionAccept;
  RuleID ID() const override { return id; }
};

struct RouteRule final : Rule {
  RuleID id;
  std::string mgmtId;
  std::vector<Prefix> sources;
  Set dstSet;                        // zero for a prefix destination
  std::vector<Prefix> destinations;  // the prefix, or the set's members
  ProtoSel protoLayer = ProtoSel::None;
  std::optional<Port> srcPort;
  std::optional<Port> dstPort;
  Action action = ActionAccept;
  RuleID ID() const override { return id; }
};

struct PacketHook {
  IPAddr ip;
  uint16_t port = 0;
  PacketHookFn fn;
};

struct Options {
  std::shared_ptr<IFaceMapper> iface;
  std::shared_ptr<InterfaceAllower> allower;
  bool disableServerRoutes = false;
  std::shared_ptr<FlowLogger> flowLogger;
  uint16_t mtu = 1280;
  // Builds the userspace forwarder for routed and locally forwarded
  // traffic; without one, forwarding is not supported.
  ForwarderFactory forwarderFactory;
  // Outside netstack mode: routed traffic is handed to the host, whose own
  // routing forwards it (the native router), instead of to a forwarder.
  bool hostForwarding = false;

  // For tests: the monotonic clock, the filter logger's output, whether
  // the periodic cleanups run, and whether the host's own interface
  // addresses count as local.
  conntrack::Clock clock;
  Logger::Output logOutput;
  bool startCleanup = true;
  bool includeSystemAddresses = true;
};

class Manager final : public firewall::Manager,
                      public PacketFilter,
                      public std::enable_shared_from_this<Manager> {
 public:
  // Builds the filter and installs it on the interface.
  static Result<std::shared_ptr<Manager>> Create(Options opts);
  ~Manager() override;

  // ---- firewall::Manager
  Result<std::shared_ptr<Rule>> AddDNATRule(const ForwardRule& rule) override;
  Result<std::shared_ptr<Rule>> AddFilterRule(const std::string& id, const std::vector<Prefix>& sources,
                                              const Network& destination, const Protocol& proto,
                                              const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                              Action action) override;
  Error AddInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                       uint16_t translatedPort) override;
  Error AddNatRule(const RouterPair&) override { return Error(); }
  Error AddOutputDNAT(const IPAddr&, const Protocol&, uint16_t, uint16_t) override { return ErrNotSupported; }
  Error Close(statemanager::Manager* stateManager) override;
  Error DeleteDNATRule(const std::shared_ptr<Rule>&) override { return ErrNotSupported; }
  Error DeleteFilterRule(const std::shared_ptr<Rule>& rule) override;
  Error DisableRouting() override;
  Error EnableRouting() override;
  Error Flush() override { return Error(); }
  Error Init(statemanager::Manager*) override { return Error(); }
  bool IsServerRouteSupported() const override { return true; }
  bool IsStateful() const override { return stateful_; }
  Error RemoveInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                          uint16_t translatedPort) override;
  Error RemoveNatRule(const RouterPair&) override { return Error(); }
  Error RemoveOutputDNAT(const IPAddr&, const Protocol&, uint16_t, uint16_t) override { return Error(); }
  Error SetLegacyManagement(bool) override { return Error(); }
  void SetLogLevel(log::Level level) override { logger_->SetLevel(level); }
  Error SetupEBPFProxyNoTrack(uint16_t, uint16_t) override { return ErrNotSupported; }
  Error UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) override;

  // ---- PacketFilter
  bool FilterOutbound(uint8_t* packet, size_t size) override;
  bool FilterInbound(uint8_t* packet, size_t size) override;
  void SetTCPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) override;
  void SetUDPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) override;

  // ---- further operations
  void UpdateLocalIPs();
  bool IsLocalIP(const IPAddr& ip) const { return localIPs_.IsLocalIP(ip); }
  void RegisterNetstackService(uint8_t ipProto, uint16_t port);
  void UnregisterNetstackService(uint8_t ipProto, uint16_t port);
  void SetPacketCapture(std::shared_ptr<PacketCapture> capture);

  // ---- for tests and diagnostics
  conntrack::TCPTracker* TCPTrack() const { return tcpTracker_.get(); }
  conntrack::UDPTracker* UDPTrack() const { return udpTracker_.get(); }
  conntrack::ICMPTracker* ICMPTrack() const { return icmpTracker_.get(); }
  FragmentTracker* Fragments() const { return fragments_.get(); }
  const std::shared_ptr<Logger>& FilterLogger() const { return logger_; }
  bool RoutingEnabled() const { return routingEnabled_.load(); }
  bool NativeRouter() const { return nativeRouter_.load(); }
  bool MSSClampEnabled() const { return mssClampEnabled_; }
  uint16_t MSSClampValueIPv4() const { return mssClampValueIPv4_; }
  uint16_t MSSClampValueIPv6() const { return mssClampValueIPv6_; }
  bool LocalForwarding() const { return localForwarding_; }
  bool Netstack() const { return netstack_; }
  uint64_t SuppressedDropEvents() const { return dropEventsSuppressed_.load(); }

 private:
  explicit Manager(Options opts);

  struct AddrHash {
    size_t operator()(const IPAddr& a) const noexcept;
  };
  struct PeerRuleIndex {
    std::unordered_map<IPAddr, std::vector<PeerRule*>, AddrHash> bySource;
    std::vector<PeerRule*> nonHost;
  };
  struct PortDNATRule {
    uint8_t protocol;  // 6 or 17
    uint16_t origPort;
    uint16_t targetPort;
    IPAddr targetIP;
    friend bool operator==(const PortDNATRule&, const PortDNATRule&) = default;
  };
  struct AclVerdict {
    bool blocked = true;
    const std::string* ruleId = nullptr;  // valid while the rule lock is held
  };

  Error Init();
  Result<std::shared_ptr<Rule>> AddRouteRuleLocked(const std::string& id, const std::vector<Prefix>& sources,
                                                   const Network& destination, const Protocol& proto,
                                                   const std::optional<Port>& sPort,
                                                   const std::optional<Port>& dPort, Action action);
  Error DeleteRouteRuleLocked(const RuleID& id);
  Error DetermineRouting();
  Error BlockInvalidRouted();

  // Packet path.
  AclVerdict PeerACLsBlock(const IPAddr& src, const Decoder& d) const;
  AclVerdict RouteACLsPass(const IPAddr& src, const IPAddr& dst, TransLayer proto, uint16_t sPort,
                           uint16_t dPort) const;
  bool IsTrackedConnection(const Decoder& d, const uint8_t* pkt, size_t size);
  void TrackInbound(const Decoder& d, const uint8_t* pkt, std::string_view ruleId, size_t size);
  bool HandleLocal(uint8_t* pkt, Decoder& d, size_t size);
  bool HandleRouted(uint8_t* pkt, Decoder& d, size_t size);
  bool HandleFragment(uint8_t* pkt, Decoder& d, size_t size);
  bool ShouldForwardLocally(const Decoder& d) const;
  bool ApplyInboundDNAT(uint8_t* pkt, Decoder& d);
  void ReportDrop(std::string_view msg, const Decoder& d, std::string_view ruleId, size_t size);
  bool RunHook(const std::atomic<std::shared_ptr<const PacketHook>>& slot, const std::atomic<bool>& set,
               const Decoder& d, const uint8_t* pkt, size_t size);

  Options opts_;
  std::shared_ptr<Logger> logger_;

  mutable RWLock mu_;
  std::vector<std::shared_ptr<PeerRule>> incomingDenyRules_;
  std::vector<std::shared_ptr<PeerRule>> incomingAcceptRules_;
  PeerRuleIndex incomingDenyIndex_;
  PeerRuleIndex incomingAcceptIndex_;
  std::unordered_map<RuleID, std::shared_ptr<PeerRule>> peerRulesMap_;
  std::vector<std::shared_ptr<RouteRule>> routeRules_;
  std::unordered_map<RuleID, std::shared_ptr<RouteRule>> routeRulesMap_;
  std::vector<std::shared_ptr<Rule>> blockRules_;

  std::mutex routingMu_;  // serialises EnableRouting and DisableRouting
  bool disableServerRoutes_;
  std::atomic<bool> routingEnabled_{false};
  std::atomic<bool> nativeRouter_{false};
  bool stateful_ = true;
  bool netstack_ = false;
  bool localForwarding_ = false;

  LocalIPManager localIPs_;
  std::atomic<std::shared_ptr<const WGAddress>> overlay_;

  std::shared_ptr<conntrack::UDPTracker> udpTracker_;
  std::shared_ptr<conntrack::ICMPTracker> icmpTracker_;
  std::shared_ptr<conntrack::TCPTracker> tcpTracker_;
  std::unique_ptr<FragmentTracker> fragments_;

  std::atomic<std::shared_ptr<Forwarder>> forwarder_;
  std::atomic<std::shared_ptr<PacketCapture>> pendingCapture_;

  std::atomic<bool> portDNATEnabled_{false};
  mutable std::shared_mutex portDNATMutex_;
  std::vector<PortDNATRule> portDNATRules_;
  uint16_t mtu_;
  uint16_t mssClampValueIPv4_ = 0;
  uint16_t mssClampValueIPv6_ = 0;
  bool mssClampEnabled_ = false;

  mutable std::shared_mutex netstackServiceMutex_;
  std::set<std::pair<uint8_t, uint16_t>> netstackServices_;

  std::atomic<std::shared_ptr<const PacketHook>> udpHookOut_;
  std::atomic<std::shared_ptr<const PacketHook>> tcpHookOut_;
  std::atomic<bool> udpHookSet_{false};
  std::atomic<bool> tcpHookSet_{false};

  // Drop events are rate limited: a flood of denied packets must not turn
  // into a flood of flow records.
  std::atomic<int64_t> dropWindow_{0};
  std::atomic<uint32_t> dropEventsInWindow_{0};
  std::atomic<uint64_t> dropEventsSuppressed_{0};

  std::mutex closeMu_;
  bool closed_ = false;
};

// The hooks-only filter used beside a kernel firewall: it drops nothing but
// the packets its DNS hooks consume.
class HooksFilter final : public PacketFilter {
 public:
  bool FilterOutbound(uint8_t* packet, size_t size) override;
  bool FilterInbound(uint8_t*, size_t) override { return false; }
  void SetTCPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) override;
  void SetUDPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) override;

 private:
  std::atomic<std::shared_ptr<const PacketHook>> udpHook_;
  std::atomic<std::shared_ptr<const PacketHook>> tcpHook_;
};

// Drop events allowed per second before further ones are suppressed.
inline constexpr uint32_t kDropEventsPerSecond = 100;

}  // namespace sl::firewall::uspfilter
