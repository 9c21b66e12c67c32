// The port-forward manager: asks the local gateway (PCP, NAT-PMP or UPnP
// IGD) to forward the WireGuard port, keeps the mapping alive while the
// engine runs, notices a PCP server that lost its state, and deletes the
// mapping when it stops. ICE workers read the mapping to offer one more
// candidate.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/internal/portforward/gateway.hpp"
#include "client/internal/portforward/mapping.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"

namespace sl::portforward {

inline constexpr Duration defaultMappingTTL = std::chrono::hours(2);
inline constexpr Duration healthCheckInterval = std::chrono::seconds(60);
inline constexpr Duration discoveryTimeout = std::chrono::seconds(10);
inline constexpr Duration pinholeDiscoveryTimeout = std::chrono::seconds(3);
inline constexpr Duration mappingRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration healthCheckTimeout = std::chrono::seconds(10);
inline constexpr Duration cleanupTimeout = std::chrono::seconds(10);
inline constexpr const char* kMappingDescription = "Skylace";
inline constexpr const char* kEnvDisableNATMapper = "SL_DISABLE_NAT_MAPPER";
inline constexpr const char* kEnvDisablePCPHealthCheck = "SL_DISABLE_PCP_HEALTH_CHECK";

// Whether a gateway's error says it takes permanent leases only (UPnP
// error 725 in the SOAP fault).
bool IsOnlyPermanentLeasesError(const Error& err);

class Manager final : public MappingSource {
 public:
  struct Options {
    // Null: the real network (DiscoverNAT/DiscoverPinhole with the default
    // configuration).
    DiscoverFunc discoverNAT;
    DiscoverFunc discoverPinhole;
    Duration mappingTTL = defaultMappingTTL;
    Duration healthInterval = healthCheckInterval;
    Duration discovery = discoveryTimeout;
    Duration pinholeDiscovery = pinholeDiscoveryTimeout;
    Duration requestTimeout = mappingRequestTimeout;
    Duration healthTimeout = healthCheckTimeout;
    Duration cleanup = cleanupTimeout;
  };

  Manager() : Manager(Options{}) {}
  explicit Manager(Options opts);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs until ctx ends or GracefullyStop is called: discovers the gateway,
  // maps wgPort, renews and health-checks the mapping, deletes it on the
  // way out. Returns at once when it runs already, is switched off or the
  // port is 0.
  void Start(const Context& ctx, uint16_t wgPort);
  std::optional<Mapping> GetMapping() const override;
  // Hands ctx to the running task for the deletion, stops it and waits for
  // it (or for ctx). Succeeds at once when nothing runs.
  Error GracefullyStop(const Context& ctx);

 private:
  Result<std::shared_ptr<Gateway>> setup(const Context& ctx);
  Result<std::shared_ptr<Gateway>> discover(const Context& ctx);
  Error createMapping(const Context& ctx, Gateway& gw);
  void renewLoop(const Context& ctx, Gateway& gw);
  Error renew(const Context& ctx, Gateway& gw);
  bool healthCheck(const Context& ctx, Gateway& gw);
  void cleanup(const Context& ctx, Gateway& gw);
  Duration renewInterval() const;

  Options opts_;
  CancelFunc cancel_;  // under mu_; none when not running
  std::optional<Mapping> mapping_;
  mutable std::mutex mappingLock_;
  uint16_t wgPort_ = 0;
  Context done_;  // ends when the task ends
  CancelFunc closeDone_;
  // One slot for the context GracefullyStop hands over.
  std::mutex stopMu_;
  std::optional<Context> stopCtx_;
  std::mutex mu_;
  // The lease asked for (0: permanent), reused by renewals; task only.
  Duration requestedLease_{0};
};

}  // namespace sl::portforward
