// Publishing a local port through management's expose service: an exposure
// lives while its owner waits on it, renewed on the way, and is withdrawn
// when the wait ends.
#pragma once

#include <memory>
#include <mutex>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "management/client/client.hpp"

namespace sl::internal {

inline constexpr Duration kExposeRenewInterval = std::chrono::seconds(30);

class ExposeSession {
 public:
  ExposeSession(std::shared_ptr<mgmt::Client> mgm, Context engineCtx, mgmt::ExposeResponse info, Duration renew);
  const mgmt::ExposeResponse& Info() const { return info_; }
  // Renews until ctx or the engine ends (nil), or a renewal fails (the
  // error); either way the exposure is withdrawn before it returns.
  Error Wait(const Context& ctx);

 private:
  std::shared_ptr<mgmt::Client> mgm_;
  Context engineCtx_;
  mgmt::ExposeResponse info_;
  Duration renew_;
};

class ExposeManager {
 public:
  ExposeManager(std::shared_ptr<mgmt::Client> mgm, Context engineCtx, Duration renew = kExposeRenewInterval);
  Result<std::shared_ptr<ExposeSession>> Expose(const Context& ctx, const mgmt::ExposeRequest& req);

 private:
  std::shared_ptr<mgmt::Client> mgm_;
  Context engineCtx_;
  Duration renew_;
};

}  // namespace sl::internal
