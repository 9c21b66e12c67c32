/*
 * Builds the pieces a peer's ICE agent is made from. SystemWgDeviceQuery and NewInterfaceFilter
 * produce an interface-name predicate, and FilteringMux applies it to the listen addresses of the
 * shared multiplexer. NewAgent wires that filtered multiplexer, a snapshot of the STUN/TURN list
 * and the timings into an agent config. Timings start from defaults and take overrides from
 * environment variables read as whole seconds. ClosableAgent closes an agent once, on a thread of
 * its own, and waits for it only up to a bound.
 */
#include "client/internal/iceworker/ice_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/env.hpp"
#include "ice/udp_mux.hpp"
#include "iface/kernel_configurer.hpp"

namespace sl::peer::ice {

namespace sice = ::sl::ice;

// The returned query owns uapiDir. It asks the kernel first: if a generic-netlink WireGuard
// transport opens and full stats for ifname can be read, the interface is a WireGuard device.
WgDeviceQuery SystemWgDeviceQuery(std::string uapiDir) {
  return [uapiDir = std::move(uapiDir)](const std::string& ifname) -> std::optional<bool> {
    bool anyClient = false;
    if (auto t = iface::OpenKernelWgTransport(); t.ok()) {
      // anyClient records that at least one way of asking was available. That lets a plain false
      // be told apart from "could not ask", which is nullopt.
      anyClient = true;
      // The unique transport is moved into a shared_ptr so the factory below, which may run once
      // per operation, can hand out several wrappers over one transport.
      std::shared_ptr<iface::WgGenlTransport> shared(std::move(*t));
      // The configurer opens a transport per operation; hand it the one we
      // already have.
      iface::KernelConfigurer kc(ifname, 0, [shared]() -> Result<std::unique_ptr<iface::WgGenlTransport>> {
        // Forwards each request to the shared transport. Destroying a Borrowed only drops its own
        // reference to it.
        struct Borrowed final : iface::WgGenlTransport {
          std::shared_ptr<iface::WgGenlTransport> t;
          Result<std::vector<std::vector<uint8_t>>> Request(std::vector<uint8_t> m) override {
            return t->Request(std::move(m));
          }
        };
        auto b = std::make_unique<Borrowed>();
        b->t = shared;
        return std::unique_ptr<iface::WgGenlTransport>(std::move(b));
      });
      // Failing stats do not mean false. The code falls through to the userspace check.
      if (kc.FullStats().ok()) return true;
    }
    struct stat st {};
    // An existing directory counts as an available client even when it holds no socket for this
    // name.
    if (::stat(uapiDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      anyClient = true;
      const std::string sock = uapiDir + "/" + ifname + ".sock";
      // A name with '/' is refused before the stat, so the path stays inside uapiDir. Example:
      // "wg0" with the default directory checks /var/run/wireguard/wg0.sock.
      if (ifname.find('/') == std::string::npos && ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        return true;
    }
    // With neither netlink nor the directory available, the result is nullopt, and the filter then
    // admits the interface.
    if (!anyClient) return std::nullopt;
    return false;
  };
}

// The prefix tests run before the query, so refused names never trigger a netlink call. Example:
// with blacklist {"docker"}, "docker0" is refused at once, and "eth0" goes on to the WireGuard
// query. The "lo" test refuses every name that begins with those letters.
std::function<bool(const std::string&)> NewInterfaceFilter(std::vector<std::string> blackList,
                                                           WgDeviceQuery isWireGuard) {
  return [blackList = std::move(blackList), isWireGuard = std::move(isWireGuard)](const std::string& name) {
    if (name.starts_with("lo")) return false;
    for (const auto& p : blackList)
      if (name.starts_with(p)) return false;
    // A null query skips the WireGuard test. Both nullopt and false admit the interface.
    if (isWireGuard) {
      auto wg = isWireGuard(name);
      if (wg && *wg) return false;
    }
    return true;
  };
}

namespace {

// Only ListenAddrs is changed; Register passes straight through to the wrapped multiplexer.
class FilteringMux final : public sice::PacketMux {
 public:
  FilteringMux(std::shared_ptr<sice::PacketMux> inner, std::function<bool(const std::string&)> filter, bool ipv4Only)
      : inner_(std::move(inner)), filter_(std::move(filter)), ipv4Only_(ipv4Only) {}

  std::vector<IPAddrPort> ListenAddrs() override {
    auto addrs = inner_->ListenAddrs();
    std::set<IPAddr> refused;
    if (filter_) {
      // With an empty filter, InterfaceAddrs lists every interface address. An address found both
      // on an admitted and on a refused interface stays in ok and is kept.
      auto all = sice::InterfaceAddrs({}, false, false);
      auto allowed = sice::InterfaceAddrs(filter_, false, false);
      std::set<IPAddr> ok(allowed.begin(), allowed.end());
      for (const auto& ip : all)
        if (!ok.contains(ip)) refused.insert(ip);
    }
    std::vector<IPAddrPort> out;
    for (const auto& a : addrs) {
      // Unmap lets an IPv4-mapped address match the plain IPv4 entries of refused, and lets it
      // count as IPv4 for ipv4Only.
      const IPAddr ip = a.Addr().Unmap();
      if (ipv4Only_ && !ip.Is4()) continue;
      // Loopback addresses survive even though the "lo" rule refuses their interface.
      if (!ip.IsLoopback() && refused.contains(ip)) continue;
      out.push_back(a);
    }
    return out;
  }
  Result<std::shared_ptr<sice::MuxConn>> Register(const std::string& ufrag, sice::PacketHandler onPacket) override {
    return inner_->Register(ufrag, std::move(onPacket));
  }

 private:
  std::shared_ptr<sice::PacketMux> inner_;
  std::function<bool(const std::string&)> filter_;
  bool ipv4Only_;
};

// Returns nullopt both when the variable is unset and when it is invalid, so the caller keeps its
// default. def is used only in the warning.
std::optional<Duration> secondsFromEnv(const log::Entry& log, const char* name, Duration def,
                                       const char* setMessage) {
  auto v = env::Lookup(name);
  if (!v) return std::nullopt;
  int64_t secs = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  // The value must consist entirely of an integer in 1..86400. Example: "30" gives 30 s. "5s"
  // fails because p stops before e, " 5" fails to parse, and "0" is warned about and the default
  // is kept.
  auto [p, ec] = std::from_chars(b, e, secs);
  // A zero or negative interval would switch the agent's timers off or make
  // them fire constantly: treat it as invalid too.
  if (ec != std::errc() || p != e || secs <= 0 || secs > 24 * 3600) {
    log.Warnf("invalid value %s set for %s, using default %v", *v, name, def);
    return std::nullopt;
  }
  log.Infof(setMessage, *v);
  return std::chrono::seconds(secs);
}

}  // namespace

std::shared_ptr<sice::PacketMux> FilteredMux(std::shared_ptr<sice::PacketMux> inner,
                                             std::function<bool(const std::string&)> filter, bool ipv4Only) {
  // A null inner yields null rather than a wrapper around nothing.
  if (!inner) return nullptr;
  return std::make_shared<FilteringMux>(std::move(inner), std::move(filter), ipv4Only);
}

// Each override is parsed on its own, so a bad value leaves only that one field at its default.
Timings TimingsFromEnv(const log::Entry& log) {
  Timings t;
  if (auto d = secondsFromEnv(log, kEnvKeepAlive, t.keepAlive, "setting ICE keep alive interval to %s seconds"))
    t.keepAlive = *d;
  if (auto d = secondsFromEnv(log, kEnvDisconnectedTimeout, t.disconnectedTimeout,
                              "setting ICE disconnected timeout to %s seconds"))
    t.disconnectedTimeout = *d;
  if (auto d = secondsFromEnv(log, kEnvFailedTimeout, t.failedTimeout, "setting ICE failed timeout to %s seconds"))
    t.failedTimeout = *d;
  if (auto d = secondsFromEnv(log, kEnvRelayAcceptanceMinWait, t.relayAcceptanceMinWait,
                              "setting ICE relay acceptance min wait to %s seconds"))
    t.relayAcceptanceMinWait = *d;
  return t;
}

bool ForceRelayFromEnv() {
  auto v = env::Lookup(kEnvForceRelayConn);
  if (!v) return false;
  std::string s = *v;
  // Example: "TRUE" and "True" give true; "1" and "yes" give false.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s == "true";
}

ClosableAgent::ClosableAgent(std::shared_ptr<sice::Agent> agent, log::Entry log, Duration bound,
                             std::function<Error()> closeFn)
    : agent_(std::move(agent)), log_(std::move(log)), bound_(bound), closeFn_(std::move(closeFn)) {}

Error ClosableAgent::Close() {
  // The exchange makes repeated or concurrent calls return at once with no error, even while the
  // first close is still running.
  if (closed_.exchange(true)) return Error();
  // With neither an agent nor a closeFn there is nothing to run, but closed_ stays set.
  if (!agent_ && !closeFn_) {
    log_.Warnf("ICE agent is nil during close, skipping");
    return Error();
  }
  // Shared lives on the heap and is co-owned by the thread, so a detached thread can still store
  // its result after Close has returned.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  auto sh = std::make_shared<Shared>();
  std::function<Error()> fn = closeFn_;
  if (!fn) fn = [a = agent_] { return a->Close(); };
  std::thread t([sh, fn = std::move(fn)] {
    Error e = fn();
    std::lock_guard lk(sh->mu);
    sh->err = e;
    sh->done = true;
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  // With a predicate, wait_for absorbs spurious wakeups. It returns false only if done is still
  // unset when the bound runs out.
  if (!sh->cv.wait_for(lk, bound_, [&] { return sh->done; })) {
    lk.unlock();
    // The close keeps the agent alive through its own capture.
    t.detach();
    log_.Warnf("ICE agent close timed out after %v, proceeding with cleanup", bound_);
    return Error();
  }
  // The error is copied while the lock is held. The lock is dropped before join, because the
  // thread needs it to finish.
  Error err = sh->err;
  lk.unlock();
  t.join();
  return err;
}

Result<std::shared_ptr<sice::Agent>> NewAgent(const Config& cfg, const AgentParams& p, const log::Entry& log) {
  // Prefers UDPMux and falls back to UDPMuxSrflx.
  auto base = cfg.UDPMux ? cfg.UDPMux : cfg.UDPMuxSrflx;
  if (!base) return NewError("no UDP multiplexer for ICE");
  sice::AgentConfig ac;
  // The server list is copied at creation, so a later Store does not reach an agent already built.
  ac.urls = *cfg.StunTurn.Load();
  ac.localUfrag = p.ufrag;
  ac.localPwd = p.pwd;
  // Uses the default system WireGuard query. DisableIPv6Discovery drives both this filter and the
  // agent's own ipv4Only setting.
  ac.mux = FilteredMux(base, NewInterfaceFilter(cfg.InterfaceBlackList), cfg.DisableIPv6Discovery);
  ac.candidateTypes = p.candidateTypes;
  ac.ipv4Only = cfg.DisableIPv6Discovery;
  ac.natExternalIPs = cfg.NATExternalIPs;
  ac.keepAliveInterval = p.timings.keepAlive;
  ac.disconnectedTimeout = p.timings.disconnectedTimeout;
  ac.failedTimeout = p.timings.failedTimeout;
  ac.relayAcceptanceMinWait = p.timings.relayAcceptanceMinWait;
  (void)log;
  return sice::Agent::New(std::move(ac));
}

}  // namespace sl::peer::ice
