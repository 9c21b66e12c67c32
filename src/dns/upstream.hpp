// Upstream resolver: forwards the queries of one domain pattern to the
// account's name-server groups (or the host's original servers). Groups race
// each other; the servers of one group are tried in order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "dns/handler.hpp"
#include "dns/upstream_client.hpp"

namespace sl::dns {

struct UpstreamHealth {
  Time LastOk;
  Time LastFail;
  std::string LastErr;
};

// A client route handed out by the route manager, as the DNS side sees it.
struct ClientRoute {
  Prefix Network;      // invalid for a domain route
  bool IsDomainRoute = false;
  std::string PeerKey;
};

// Describes the mesh peer through which ip is routed ("name (Status)"), or
// nullopt when no peer routes it.
using RoutePeerDescriber = std::function<std::optional<std::string>(const IPAddr& ip)>;

struct UpstreamOptions {
  int mtu = 1280;
  // Per-server limit when a group has one server.
  Duration upstreamTimeout = std::chrono::seconds(4);
  // Limit of a whole group with several servers, and the least each of its
  // servers gets.
  Duration groupTimeout = std::chrono::seconds(5);
  Duration minServerTimeout = std::chrono::seconds(2);
  RoutePeerDescriber routePeer;
};

class UpstreamResolver final : public Handler, public std::enable_shared_from_this<UpstreamResolver> {
 public:
  // parent: the DNS server's context; Stop cancels the resolver's own child.
  UpstreamResolver(const Context& parent, std::shared_ptr<UpstreamClient> client, std::string domain,
                   UpstreamOptions opts = {});
  ~UpstreamResolver() override;

  void AddGroup(std::vector<IPAddrPort> servers);
  std::vector<std::vector<IPAddrPort>> Groups() const;
  const std::string& Domain() const { return domain_; }

  void ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) override;
  bool MatchSubdomains() const override { return true; }
  void Stop() override;
  // "upstream-" and 16 hex digits of the domain and servers' digest.
  std::string ID() const override;
  std::string String() const override;

  std::map<std::string, UpstreamHealth> Health() const;

 private:
  struct Race;
  struct Try;
  void RunGroup(std::shared_ptr<Race> race, size_t group);
  void TryServer(std::shared_ptr<Race> race, size_t group, size_t index, Context groupCtx,
                 std::shared_ptr<CancelFunc> groupCancel);
  void GroupDone(const std::shared_ptr<Race>& race, std::optional<ExchangeResult> answer);
  void RecordOk(const std::string& server);
  void RecordFail(const std::string& server, const std::string& reason);

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<UpstreamClient> client_;
  std::string domain_;
  UpstreamOptions opts_;

  mutable std::mutex groupsMu_;
  std::vector<std::vector<IPAddrPort>> groups_;

  mutable std::shared_mutex healthMu_;
  std::map<std::string, UpstreamHealth> health_;
};

}  // namespace sl::dns
