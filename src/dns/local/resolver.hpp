// The local records resolver: answers the mesh's own zones (peer names,
// account zones, reverse zones) from the records management sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include "core/duration.hpp"
#include "dns/config.hpp"
#include "dns/handler.hpp"
#include "dns/tasks.hpp"

namespace sl::dns {

// Wakes lazily connected peers before their addresses are handed out.
class PeerActivator {
 public:
  virtual ~PeerActivator() = default;
  // Blocks until the peers owning ips are connected or ctx ends.
  virtual void ActivatePeers(const Context& ctx, const std::vector<IPAddr>& ips) = 0;
};

// Whether the mesh peer at ip is connected; nullopt when no peer has it.
using PeerConnChecker = std::function<std::optional<bool>(const IPAddr& ip)>;

// Resolves a CNAME target outside the local zones; done runs once with the
// reply.
using ExternalResolver =
    std::function<void(const Context& ctx, const std::string& name, uint16_t qtype,
                       std::function<void(Result<Message>)> done)>;

// SL_DNS_LAZY_WARMUP_TIMEOUT, default 2 s.
Duration LazyWarmupTimeout();

class LocalResolver final : public Handler, public std::enable_shared_from_this<LocalResolver> {
 public:
  static constexpr int kMaxCNAMEChain = 8;

  LocalResolver();
  ~LocalResolver() override;

  // Replaces every zone and record.
  void Update(const std::vector<CustomZone>& zones);

  void ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) override;
  bool MatchSubdomains() const override { return true; }
  std::string String() const override;
  std::string ID() const override { return "local-resolver"; }
  void Stop() override;

  void SetPeerConnChecker(PeerConnChecker c);
  void SetPeerActivator(std::shared_ptr<PeerActivator> a);
  void SetExternalResolver(ExternalResolver r);

  // Whether name lies inside one of the zones.
  bool InLocalZone(const std::string& name) const;

 private:
  using Key = std::tuple<std::string, uint16_t, uint16_t>;  // name, type, class

  // Exact records, else (not for NS/SOA, and only when the name has no
  // records) the wildcard's, with the owner rewritten. Rotates the stored
  // list when it has several records.
  std::vector<RR> LookupRecords(const std::string& name, uint16_t qtype, uint16_t qclass);
  bool NameExists(const std::string& name, uint16_t qtype) const;
  std::optional<bool> ZoneNonAuthoritative(const std::string& name) const;

  void Finish(const Context& ctx, ResponseWriterPtr w, const Message& r, Message reply);
  void Deliver(ResponseWriter& w, const Message& r, Message reply);

  mutable std::shared_mutex mu_;
  std::map<Key, std::vector<RR>> records_;
  std::set<std::string> domains_;
  std::map<std::string, bool> zones_;  // zone → NonAuthoritative

  std::mutex depsMu_;
  PeerConnChecker connChecker_;
  std::shared_ptr<PeerActivator> activator_;
  ExternalResolver external_;
  TaskGroup tasks_;
};

}  // namespace sl::dns
