/*
 * Creates exposures through the management client and keeps each one alive by renewing it until
 * its wait ends. ExposeManager::Expose creates the exposure and wraps the response in an
 * ExposeSession that shares the client, the engine context and the interval. The session's Wait
 * renews once per interval and asks management to stop exposing before it returns, whatever ended
 * the loop.
 */
#include "client/internal/expose.hpp"

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::internal {

ExposeSession::ExposeSession(std::shared_ptr<mgmt::Client> mgm, Context engineCtx, mgmt::ExposeResponse info,
                             Duration renew)
    : mgm_(std::move(mgm)), engineCtx_(std::move(engineCtx)), info_(std::move(info)), renew_(renew) {}

Error ExposeSession::Wait(const Context& ctx) {
  // The wait context ends with either ctx or the engine, because the engine's OnDone cancels it.
  auto [wctx, cancel] = WithCancel(ctx);
  auto stopWithEngine = engineCtx_.OnDone(cancel);
  Error result;
  // Example: with a 30 s interval, the first renewal comes 30 s after Wait begins, not at once.
  while (!wctx.WaitFor(renew_)) {
    if (Error err = mgm_->RenewExpose(wctx, info_.domain)) {
      // A renewal error caused by the wait itself ending is not reported; Wait then returns no
      // error.
      if (wctx.Done()) break;
      result = Errorf("renew expose: %w", err);
      break;
    }
  }
  stopWithEngine.Stop();
  cancel();
  // The caller's context may be over: the withdrawal gets its own limit.
  auto [sctx, scancel] = WithTimeout(Background(), std::chrono::seconds(10));
  // A failed withdrawal is only logged; the returned value still reflects how the renewals ended.
  if (Error err = mgm_->StopExpose(sctx, info_.domain)) {
    log::Warnf("failed to stop exposing %s: %v", info_.domain, err);
  }
  scancel();
  return result;
}

ExposeManager::ExposeManager(std::shared_ptr<mgmt::Client> mgm, Context engineCtx, Duration renew)
    : mgm_(std::move(mgm)), engineCtx_(std::move(engineCtx)), renew_(renew) {}

Result<std::shared_ptr<ExposeSession>> ExposeManager::Expose(const Context& ctx, const mgmt::ExposeRequest& req) {
  auto r = mgm_->CreateExpose(ctx, req);
  // On failure no session is made, and management's error is returned as it is.
  if (!r) return r.error();
  log::Infof("exposed port %d as %s", req.port, r->serviceURL);
  return std::make_shared<ExposeSession>(mgm_, engineCtx_, std::move(*r), renew_);
}

}  // namespace sl::internal
