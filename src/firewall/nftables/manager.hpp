// The kernel firewall backend over nftables. Everything lives in one table
// of the inet family named after the mesh interface ("skylace-ov0"), so the
// host's own tables are never read or changed; closing the manager deletes
// the table, and a state record lets a later start delete it after a crash.
//
// Inside the table: traffic arriving on the mesh interface for this host
// passes acl-in, and traffic it would forward passes acl-fwd: replies of
// tracked connections and connections our DNAT rules translated are
// admitted, then the deny chain, then the allow chain, and the rest is
// dropped. Forwarding is dropped unless routing is enabled. NAT chains hold
// port forwards, inbound and output redirections and masquerading.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "statemanager/state.hpp"
#include "core/json.hpp"
#include "firewall/iface.hpp"
#include "firewall/manager/manager.hpp"

namespace sl::firewall::nftables {

class Nft;

// "nftables_state": the table a running manager owns.
class State final : public statemanager::CleanableState {
 public:
  static constexpr const char* kName = "nftables_state";
  State() = default;
  State(std::string family, std::string table) : family_(std::move(family)), table_(std::move(table)) {}
  std::string Name() const override { return kName; }
  Result<std::string> MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
  // Deletes the table when it still exists. Only tables this backend names
  // are ever touched, whatever the file says.
  Error Cleanup() override;
  const std::string& Table() const { return table_; }

 private:
  std::string family_;
  std::string table_;
};

// The table name for a mesh interface.
std::string TableName(const std::string& ifaceName);

// Whether nftables answers here: lists every chain of every family.
Error Probe();

// Deletes a table of ours if it exists (nothing else happens when it does
// not). The name must be one TableName gives.
Error DeleteTable(const std::string& table);

class Manager final : public firewall::Manager {
 public:
  static Result<std::shared_ptr<Manager>> Create(std::shared_ptr<IFaceMapper> iface);
  ~Manager() override;

  Result<std::shared_ptr<Rule>> AddDNATRule(const ForwardRule& rule) override;
  Result<std::shared_ptr<Rule>> AddFilterRule(const std::string& id, const std::vector<Prefix>& sources,
                                              const Network& destination, const Protocol& proto,
                                              const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                              Action action) override;
  Error AddInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                       uint16_t translatedPort) override;
  Error AddNatRule(const RouterPair& pair) override;
  Error AddOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                      uint16_t translatedPort) override;
  Error Close(statemanager::Manager* stateManager) override;
  Error DeleteDNATRule(const std::shared_ptr<Rule>& rule) override;
  Error DeleteFilterRule(const std::shared_ptr<Rule>& rule) override;
  Error DisableRouting() override;
  Error EnableRouting() override;
  // Every change is applied when it is made, each as one transaction.
  Error Flush() override { return Error(); }
  Error Init(statemanager::Manager* stateManager) override;
  bool IsServerRouteSupported() const override { return true; }
  bool IsStateful() const override { return true; }
  Error RemoveInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                          uint16_t translatedPort) override;
  Error RemoveNatRule(const RouterPair& pair) override;
  Error RemoveOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                         uint16_t translatedPort) override;
  Error SetLegacyManagement(bool isLegacy) override;
  void SetLogLevel(log::Level) override {}
  Error SetupEBPFProxyNoTrack(uint16_t proxyPort, uint16_t wgPort) override;
  Error UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) override;

  const std::string& Table() const { return table_; }
  // Installed filter rules (for tests and status).
  size_t FilterRuleCount() const;

 private:
  struct Installed {
    std::string chain;
    std::vector<uint64_t> handles;
    std::shared_ptr<Rule> rule;
  };
  Manager() = default;

  json::Value Cmd(const char* verb, const char* kind, json::Value body) const;
  json::Value RuleCmd(const std::string& chain, json::Value expr, const std::string& comment) const;
  Result<std::vector<uint64_t>> AddRules(std::vector<json::Value> cmds);
  Error DeleteHandles(const std::string& chain, const std::vector<uint64_t>& handles);
  // Creates the named sets of s (one per address family) when missing.
  Error EnsureSetLocked(const Set& s);
  std::string SetName(const Set& s, bool v6) const;
  Error RewriteForwardLocked();
  Error AddRedirect(const char* chain, std::map<std::string, Installed>& into, const IPAddr& localAddr,
                    const Protocol& proto, uint16_t originalPort, uint16_t translatedPort);
  Error RemoveRedirect(std::map<std::string, Installed>& from, const IPAddr& localAddr, const Protocol& proto,
                       uint16_t originalPort, uint16_t translatedPort);

  std::shared_ptr<IFaceMapper> iface_;
  std::string ifname_;
  std::string table_;
  std::unique_ptr<Nft> nft_;

  mutable std::mutex mu_;
  bool initialized_ = false;
  bool closed_ = false;
  bool routing_ = false;
  bool legacy_ = false;
  bool noTrack_ = false;
  std::map<RuleID, Installed> filterRules_;
  std::map<std::string, Installed> dnatRules_;
  std::map<std::string, Installed> inboundDNAT_;
  std::map<std::string, Installed> outputDNAT_;
  std::map<std::string, Installed> natRules_;
  std::set<std::string> sets_;
};

}  // namespace sl::firewall::nftables
