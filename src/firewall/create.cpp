/*
 * Picks the firewall backend for the WireGuard interface and builds it. NewFirewall decides from
 * netstack mode, from whether WireGuard runs in this process, from environment overrides and from
 * whether NewKernelFirewall succeeds. The userspace path goes through CreateUserspace, which
 * copies the options into the userspace filter and, outside netstack mode, attaches a
 * host-firewall allower. NewKernelFirewall reports an unusable nftables as ErrNoFirewallManager,
 * so that NewFirewall can tell a missing backend from a failed one.
 */
#include "firewall/create.hpp"

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/nftables/manager.hpp"
#include "firewall/uspfilter/filter.hpp"

namespace sl::firewall {

const Error ErrNoFirewallManager = NewError("no firewall manager found");

namespace {

// Either variable forces the userspace filter, but it is only consulted when WireGuard runs in
// this process.
bool ForceUserspace() {
  return env::Bool("SL_FORCE_USERSPACE_FIREWALL") || env::Bool("SL_FORCE_USERSPACE_ROUTER");
}

// Tries the nftables allower first, then iptables; an unset factory counts as unavailable. Each
// failure is logged at info level, and null is returned when neither works; the userspace filter
// is then built without an allower.
std::shared_ptr<InterfaceAllower> MakeAllower(const NewFirewallOptions& opts) {
  Error nftErr = Errorf("not available in this build");
  if (opts.nftablesAllower) {
    auto a = opts.nftablesAllower();
    if (a) return *a;
    nftErr = a.error();
  }
  log::Infof("no nftables interface allower: %v", nftErr);
  Error iptErr = Errorf("not available in this build");
  if (opts.iptablesAllower) {
    auto a = opts.iptablesAllower();
    if (a) return *a;
    iptErr = a.error();
  }
  log::Infof("no iptables interface allower: %v", iptErr);
  return nullptr;
}

Result<std::shared_ptr<Manager>> CreateUserspace(const NewFirewallOptions& opts, bool netstack) {
  uspfilter::Options o;
  o.iface = opts.iface;
  // In netstack mode no allower is attached.
  if (!netstack) o.allower = MakeAllower(opts);
  o.disableServerRoutes = opts.disableServerRoutes;
  o.flowLogger = opts.flowLogger;
  o.mtu = opts.mtu;
  o.forwarderFactory = opts.forwarderFactory;
  o.hostForwarding = opts.hostForwarding;
  auto m = uspfilter::Manager::Create(std::move(o));
  if (!m) return m.error();
  return std::shared_ptr<Manager>(*m);
}

}  // namespace

Result<std::shared_ptr<Manager>> NewKernelFirewall(const NewFirewallOptions& opts) {
  // This build carries the nftables backend only, so iptables never counts
  // as usable and nftables is the one choice.
  Error why = NewError("the nftables check is skipped (SL_SKIP_NFTABLES_CHECK)");
  // Only the exact true value skips the probe. An injected probe replaces the real nftables check.
  if (!env::ExactTrue("SL_SKIP_NFTABLES_CHECK")) why = opts.probeNftables ? opts.probeNftables() : nftables::Probe();
  if (why) {
    log::Warnf("nftables is not usable on this host: %v", why);
    // Wrapping with %w keeps ErrNoFirewallManager matchable by Is, which NewFirewall relies on to
    // pick its log level.
    return Errorf("create firewall: %w (nftables: %v)", ErrNoFirewallManager, why);
  }
  log::Infof("creating an nftables firewall manager");
  auto m = nftables::Manager::Create(opts.iface);
  if (!m) return Errorf("create firewall: %w", m.error());
  // An Init failure is returned and the created manager is dropped.
  if (auto err = (*m)->Init(opts.stateManager)) return Errorf("init firewall: %s", err);
  return std::shared_ptr<Manager>(*m);
}

Result<std::shared_ptr<Manager>> NewFirewall(const NewFirewallOptions& opts) {
  if (!opts.iface) return Errorf("create firewall: no interface");
  if (env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    log::Infof("netstack mode, using userspace firewall");
    return CreateUserspace(opts, true);
  }
  // With kernel WireGuard the kernel result is returned as it is, success or error. With userspace
  // WireGuard any kernel failure falls back to the userspace filter, logged at info level for a
  // missing backend and as a warning otherwise.
  bool userspace = opts.iface->IsUserspaceBind();
  if (userspace && ForceUserspace()) {
    log::Infof("forcing userspace firewall");
    return CreateUserspace(opts, false);
  }
  auto kernel = NewKernelFirewall(opts);
  if (!userspace) return kernel;
  if (!kernel) {
    if (Is(kernel.error(), ErrNoFirewallManager)) {
      log::Infof("no native firewall backend available: %v. Proceeding with userspace", kernel.error());
    } else {
      log::Warnf("failed to create native firewall: %v. Proceeding with userspace", kernel.error());
    }
    return CreateUserspace(opts, false);
  }
  // With userspace WireGuard and a kernel backend, a filter that only runs the hooks is installed
  // on the device so that DNS over memory hooks works. A failure here is only logged, and the
  // kernel manager is still returned.
  auto hooks = std::make_shared<uspfilter::HooksFilter>();
  Error err = opts.setHooksFilter ? opts.setHooksFilter(hooks) : opts.iface->SetFilter(hooks);
  if (err) log::Warnf("failed to set hooks filter, DNS via memory hooks will not work: %v", err);
  return kernel;
}

}  // namespace sl::firewall
