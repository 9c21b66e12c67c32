// The DNS interceptor: the route handler of a domain route when the network
// map asks for the newer handling. It sits in the client's DNS server as the
// handler of the route's domains (priority 100), forwards those queries to
// the DNS forwarder of the routing peer currently chosen, and routes every
// address found in the answers through that peer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/internal/routemanager/handler.hpp"
#include "client/status/status.hpp"
#include "dns/handler.hpp"

namespace sl::routemanager::dnsinterceptor {

using ExchangeDone = std::function<void(Result<dns::Message>)>;
// One exchange with the routing peer's forwarder; done runs exactly once.
using Exchanger = std::function<void(const Context& ctx, const dns::Message& query, const IPAddrPort& upstream,
                                     ExchangeDone done)>;

struct Deps {
  Route route;  // the group's first route
  std::shared_ptr<RouteRefCounter> routeRefCounter;
  std::shared_ptr<AllowedIPsRefCounter> allowedIPsRefCounter;
  std::shared_ptr<peer::Status> statusRecorder;
  std::shared_ptr<DNSServer> dnsServer;
  PeerAddrLookup peerAddr;
  // The overlay networks: answers inside them are never routed.
  std::function<iface::Address()> overlay;
  std::shared_ptr<std::atomic<uint16_t>> forwarderPort;
  Exchanger exchange;
  Duration timeout = std::chrono::seconds(8);
};

class DnsInterceptor final : public RouteHandler,
                             public dns::Handler,
                             public std::enable_shared_from_this<DnsInterceptor> {
 public:
  explicit DnsInterceptor(Deps deps);

  // RouteHandler
  Error AddRoute(const Context& ctx) override;
  Error RemoveRoute() override;
  Error AddAllowedIPs(const std::string& peerKey) override;
  Error RemoveAllowedIPs() override;
  std::string String() const override;

  // dns::Handler
  void ServeDNS(const Context& ctx, dns::ResponseWriterPtr w, const dns::Message& r) override;

  // Routes the A and AAAA answers of reply (a reply to query) and writes it.
  Error WriteReply(dns::ResponseWriter& w, const dns::Message& query, dns::Message reply);
  // The prefixes stored for a resolved domain, for inspection.
  std::vector<Prefix> Prefixes(const std::string& resolvedDomain) const;
  std::string CurrentPeer() const;

 private:
  void WriteError(dns::ResponseWriter& w, const dns::Message& r, const std::string& reason);
  // The registered domain (as given) that qname matched; qname when none.
  std::string MatchedPattern(const std::string& qname) const;
  Error UpdateDomainPrefixes(const std::string& resolved, const std::string& original, std::vector<Prefix> found,
                             uint16_t qtype);
  Error AddAllowedIPLocked(const Prefix& p, const std::string& peerKey, const std::string& domain);
  std::string PeerStatusNote(const std::string& peerKey) const;

  Deps d_;
  mutable std::shared_mutex mu_;
  std::string currentPeerKey_;
  std::map<std::string, std::vector<Prefix>> interceptedDomains_;
};

// A SERVFAIL answer to r: its id, the response flag, its opcode (RD and CD
// for a standard query) and its first question.
dns::Message ServFail(const dns::Message& r);

}  // namespace sl::routemanager::dnsinterceptor
