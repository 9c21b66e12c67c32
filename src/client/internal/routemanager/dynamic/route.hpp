// The dynamic resolver: the route handler of a domain route when the network
// map does not ask for DNS interception. It resolves the route's domains
// itself at a fixed interval and routes the addresses found through the
// routing peer currently chosen.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/routemanager/handler.hpp"
#include "client/status/status.hpp"

namespace sl::routemanager::dynamic {

// All IPv4 and IPv6 addresses of a name, or an error.
using Resolver = std::function<Result<std::vector<IPAddr>>(const Context& ctx, const std::string& domain)>;

inline constexpr Duration kMinInterval = std::chrono::seconds(2);
inline constexpr Duration kFailureRetry = std::chrono::seconds(5);

struct Deps {
  routemanager::Route route;  // the group's first route
  std::shared_ptr<RouteRefCounter> routeRefCounter;
  std::shared_ptr<AllowedIPsRefCounter> allowedIPsRefCounter;
  Duration interval = std::chrono::seconds(60);
  std::shared_ptr<peer::Status> statusRecorder;
  Resolver resolver;  // the system resolver when unset
  std::function<iface::Address()> overlay;
};

class Route final : public RouteHandler {
 public:
  explicit Route(Deps deps);
  ~Route() override;

  Error AddRoute(const Context& ctx) override;
  Error RemoveRoute() override;
  Error AddAllowedIPs(const std::string& peerKey) override;
  Error RemoveAllowedIPs() override;
  std::string String() const override;

  // One resolution round (what the task runs on every tick).
  Error Update(const Context& ctx);
  std::vector<Prefix> Prefixes(const std::string& domain) const;

 private:
  void Run(Context ctx);
  void StopTask();

  Deps d_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Prefix>> dynamicDomains_;
  std::string currentPeerKey_;
  CancelFunc cancel_;
  std::thread task_;
};

}  // namespace sl::routemanager::dynamic
