// The firewall backend contract shared by the userspace filter and the
// kernel backends, and used by the engine, the ACL manager, the route
// manager and DNS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "firewall/manager/types.hpp"

namespace sl::statemanager {
class Manager;
}

namespace sl::firewall {

class Manager {
 public:
  virtual ~Manager() = default;

  virtual Result<std::shared_ptr<Rule>> AddDNATRule(const ForwardRule& rule) = 0;
  // Admits inbound traffic from any of sources. A zero destination is traffic
  // to this peer (a peer rule); a prefix or set is traffic this peer forwards
  // (a route rule). id is the management policy id, kept with the rule.
  // Adding a rule equal to an installed one returns the installed one.
  virtual Result<std::shared_ptr<Rule>> AddFilterRule(const std::string& id, const std::vector<Prefix>& sources,
                                                      const Network& destination, const Protocol& proto,
                                                      const std::optional<Port>& sPort,
                                                      const std::optional<Port>& dPort, Action action) = 0;
  virtual Error AddInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                               uint16_t translatedPort) = 0;
  virtual Error AddNatRule(const RouterPair& pair) = 0;
  virtual Error AddOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                              uint16_t translatedPort) = 0;
  virtual Error Close(statemanager::Manager* stateManager) = 0;
  virtual Error DeleteDNATRule(const std::shared_ptr<Rule>& rule) = 0;
  virtual Error DeleteFilterRule(const std::shared_ptr<Rule>& rule) = 0;
  virtual Error DisableRouting() = 0;
  virtual Error EnableRouting() = 0;
  virtual Error Flush() = 0;
  virtual Error Init(statemanager::Manager* stateManager) = 0;
  virtual bool IsServerRouteSupported() const = 0;
  virtual bool IsStateful() const = 0;
  virtual Error RemoveInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                                  uint16_t translatedPort) = 0;
  virtual Error RemoveNatRule(const RouterPair& pair) = 0;
  virtual Error RemoveOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                                 uint16_t translatedPort) = 0;
  virtual Error SetLegacyManagement(bool isLegacy) = 0;
  virtual void SetLogLevel(log::Level level) = 0;
  virtual Error SetupEBPFProxyNoTrack(uint16_t proxyPort, uint16_t wgPort) = 0;
  virtual Error UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) = 0;
};

}  // namespace sl::firewall
