// The infrastructure-name cache: keeps the addresses of the management,
// signal, relay, flow, STUN and TURN hosts so the mesh can reconnect even
// when this peer's DNS is the only one the host uses.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "dns/handler.hpp"
#include "dns/tasks.hpp"

namespace sl::dns {

class HandlerChain;

// Looks a host up through the host's own resolver; family is AF_INET or
// AF_INET6. Blocks at most until ctx ends.
using HostResolver = std::function<Result<std::vector<IPAddr>>(const Context& ctx, const std::string& host,
                                                                  int family)>;
// getaddrinfo on a thread of its own.
HostResolver SystemHostResolver();

// The hosts of the mesh's services, each given as a URI.
struct ServerDomains {
  std::string Signal;
  std::vector<std::string> Relays;
  std::string Flow;
  std::vector<std::string> Stuns;
  std::vector<std::string> Turns;
};

// The host part of a URI such as "stun:h:3478", "rels://h:443/x" or
// "https://h"; empty when there is none.
std::string HostFromURI(std::string_view uri);

// SL_MGMT_CACHE_TTL, default 300 s.
Duration MgmtCacheTTL();

class MgmtCacheResolver final : public Handler, public std::enable_shared_from_this<MgmtCacheResolver> {
 public:
  static constexpr int kChainMaxPriority = 50;
  static constexpr Duration kResolveTimeout = std::chrono::seconds(5);
  static constexpr Duration kFailureBackoff = std::chrono::seconds(30);

  MgmtCacheResolver(HandlerChain* chain, HostResolver hostResolver, Duration cacheTTL = MgmtCacheTTL());
  ~MgmtCacheResolver() override;

  void ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) override;
  std::string String() const override { return "MgmtCacheResolver"; }
  std::string ID() const override { return "mgmt-cache"; }
  void Stop() override;

  // Resolves host (A and AAAA) and caches it; registers it in the chain.
  Error AddDomain(const Context& ctx, const std::string& host);
  // Forgets host and removes it from the chain.
  void RemoveDomain(const std::string& host);
  Error PopulateManagementDomain(const Context& ctx, const std::string& mgmtURL);
  void UpdateServerConfig(const Context& ctx, const ServerDomains& domains);

  // Cached hosts (lower-case, fully qualified).
  std::vector<std::string> CachedDomains() const;
  std::string MgmtDomain() const;
  // Waits for background additions and refreshes (tests, Stop).
  void WaitTasks() { tasks_.Wait(); }

 private:
  struct Cached {
    std::vector<RR> records;
    SteadyTime cachedAt;
    SteadyTime lastFailure;
    bool failed = false;
    int consecutiveFailures = 0;
    uint64_t generation = 0;
  };
  using Key = std::pair<std::string, uint16_t>;

  // One family; records carry the cache TTL.
  Result<std::vector<RR>> ResolveFamily(const Context& ctx, const std::string& fqdn, uint16_t qtype);
  void Refresh(const Key& key, uint64_t generation);
  bool NeedsResolve(const std::string& fqdn, SteadyTime now) const;

  HandlerChain* chain_;
  HostResolver hostResolver_;
  Duration cacheTTL_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::map<Key, Cached> records_;
  std::string mgmtDomain_;
  std::set<std::string> serverDomains_;
  std::map<std::string, SteadyTime> failedResolves_;
  std::set<std::string> refreshing_;
  std::set<std::string> osInflight_;
  uint64_t nextGeneration_ = 1;
  TaskGroup tasks_;
};

}  // namespace sl::dns
