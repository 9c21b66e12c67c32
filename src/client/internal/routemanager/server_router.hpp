// The router for server routes (networks this peer serves to others): it
// turns routing on in the firewall while there is something to serve, hands
// it the masquerade pairs, and records the served networks in the status
// recorder. Forwarding itself is the host's (the kernel routes what the
// firewall lets through).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/routemanager/route.hpp"
#include "client/status/status.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace sl::firewall {
class Manager;
}

namespace sl::routemanager {

class ServerRouter {
 public:
  ServerRouter(const Context& ctx, std::shared_ptr<firewall::Manager> fw, std::shared_ptr<peer::Status> recorder);
  // routes: route ID → route (the routes this peer serves).
  Error UpdateRoutes(const std::map<std::string, Route>& routes, bool useNewDNSRoute);
  void CleanUp();
  bool RoutingEnabled() const;

 private:
  Error AddRoute(const Route& r);
  Error RemoveRoute(const Route& r);

  Context ctx_;
  std::shared_ptr<firewall::Manager> fw_;
  std::shared_ptr<peer::Status> recorder_;
  mutable std::mutex mu_;
  std::map<std::string, Route> routes_;
  bool routingEnabled_ = false;
};

}  // namespace sl::routemanager
