// skylace-wg: our userspace WireGuard device on a TUN interface, configured
// through its UAPI socket with the standard `wg` tool. Runs until SIGINT or
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "wireguard/device.hpp"
#include "wireguard/uapi.hpp"

using namespace sl;

int main(int argc, char** argv) {
  // Wrong usage exits with 2; runtime failures below exit with 1.
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: skylace-wg <interface> [mtu]\n");
    return 2;
  }
  std::string name = argv[1];
  // atoi gives 0 for text that is not a number, which the range check then rejects.
  int mtu = argc == 3 ? std::atoi(argv[2]) : 1420;
  if (mtu < 576 || mtu > 8192) {
    std::fprintf(stderr, "skylace-wg: mtu must be within 576..8192\n");
    return 2;
  }
  if (auto lvl = env::LookupNonEmpty("SL_LOG_LEVEL")) {
    if (auto l = log::ParseLevel(*lvl)) log::Default().SetLevel(*l);
  }
  // The signals are blocked before any thread starts, so every thread inherits the mask and only
  // sigwait receives them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // Opening the TUN device needs CAP_NET_ADMIN; the interface is left down.
  auto tun = wg::CreateLinuxTun(name, mtu);
  if (!tun) {
    std::fprintf(stderr, "skylace-wg: %s\n", tun.error().Message().c_str());
    return 1;
  }
  wg::DeviceOptions opts;
  // Tests shorten the protocol's timers to watch rekeys happen.
  opts.timers.rekeyAfterTime = env::DurationOr("SL_WG_REKEY_AFTER_TIME", opts.timers.rekeyAfterTime);
  // Unset variables keep the library defaults.
  opts.timers.rejectAfterTime = env::DurationOr("SL_WG_REJECT_AFTER_TIME", opts.timers.rejectAfterTime);
  opts.timers.keepaliveTimeout = env::DurationOr("SL_WG_KEEPALIVE_TIMEOUT", opts.timers.keepaliveTimeout);
  opts.timers.rekeyTimeout = env::DurationOr("SL_WG_REKEY_TIMEOUT", opts.timers.rekeyTimeout);
  opts.logger = log::WithField("iface", name);
  // Crypto threads (0: none, the readers seal and open themselves).
  if (auto w = env::LookupNonEmpty("SL_WG_WORKERS")) opts.workers = std::atoi(w->c_str());
  wg::Device dev(std::move(*tun), wg::NewStdBind(), opts);
  // The UAPI socket is listening before Up, so the wg tool can configure the device as soon as it
  // runs.
  auto uapi = wg::UapiListener::Listen(name, dev);
  if (!uapi) {
    std::fprintf(stderr, "skylace-wg: %s\n", uapi.error().Message().c_str());
    return 1;
  }
  if (auto err = dev.Up()) {
    std::fprintf(stderr, "skylace-wg: %s\n", err.Message().c_str());
    return 1;
  }
  log::Infof("skylace-wg: %s up on port %d", name, dev.ListenPort());
  int sig = 0;
  // The UAPI listener closes first, so no configuration request reaches a device that is shutting
  // down.
  sigwait(&set, &sig);
  (*uapi)->Close();
  dev.Close();
  return 0;
}
