// Time to compute one peer's map from the components of a large account:
// 10,000 peers in 100 groups, 1,000 policies, routes, name-server groups and
// network resources. Each calculation runs beside the plain one it replaced
// (BM_ReferenceCalculate), whose result it must equal; BM_DecodeEnvelope
// reports the heap the decoded account holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "management/networkmap/networkmap.hpp"
#include "networkmap/envelope_builder.hpp"
#include "networkmap/reference_calculate.hpp"

namespace {

using sl::networkmap::testing::EnvelopeBuilder;
namespace mgmt = management;

// Each group g holds peers g, g+100, …, g+9,900, so every group among the 100 has 100 members.
constexpr uint32_t kPeers = 10000;
constexpr uint32_t kGroups = 100;
constexpr uint32_t kPolicies = 1000;
constexpr uint32_t kRoutes = 200;

// The account is built once, on the first call, by a lambda that initializes a function-local
// static; the builder is never deleted here, so every benchmark reads the same envelope for the
// life of the process.
EnvelopeBuilder& Account() {
  static EnvelopeBuilder* b = [] {
    auto* b = new EnvelopeBuilder;
    for (uint32_t i = 0; i < kPeers; ++i) {
      // Every third peer gets the first version string and the rest get the second; even-indexed
      // peers also get IPv6, and every fifth peer has SSH enabled.
      b->AddPeer(i % 3 == 0 ? "0.47.0" : "0.60.0");
      if (i % 2 == 0) b->SetIPv6(i);
      b->Peer(i).set_ssh_enabled(i % 5 == 0);
    }
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < kPeers; ++i) all.push_back(i);
    b->Group("all", all, true);
    for (uint32_t g = 0; g < kGroups; ++g) {
      std::vector<uint32_t> members;
      // Peers are assigned round-robin, so g3 holds 3, 103, …, 9,903.
      for (uint32_t i = g; i < kPeers; i += kGroups) members.push_back(i);
      b->Group("g" + std::to_string(g), members);
    }
    for (uint32_t p = 0; p < kPolicies; ++p) {
      // Policies 0, 100, …, 900 take their source from "all"; the rest take g(p%100). The second
      // source is g((p+7)%100) and the destination is g((p·37+1)%100), so p=1 gives g8 and g38.
      std::string src = p % 100 == 0 ? "all" : "g" + std::to_string(p % kGroups);
      std::string dst = "g" + std::to_string((p * 37 + 1) % kGroups);
      // The protocol cycles TCP (ports 22 and 443), ALL, UDP; UDP policies get the range 10000 to
      // 10000+p (p=2 gives 10000–10002), and even-numbered policies are bidirectional.
      auto proto = p % 3 == 0 ? mgmt::TCP : (p % 3 == 1 ? mgmt::ALL : mgmt::UDP);
      auto& pol = b->Policy("pol" + std::to_string(p), {src, "g" + std::to_string((p + 7) % kGroups)}, {dst}, proto,
                            proto == mgmt::TCP ? std::vector<uint32_t>{22, 443} : std::vector<uint32_t>{});
      pol.set_bidirectional(p % 2 == 0);
      if (proto == mgmt::UDP) {
        auto* r = pol.add_port_ranges();
        r->set_start(10000);
        r->set_end(10000 + p);
      }
    }
    for (uint32_t r = 0; r < kRoutes; ++r) {
      auto& route = b->Route("route" + std::to_string(r), "10." + std::to_string(r) + ".0.0/16",
                             {"g" + std::to_string(r % kGroups)});
      // Every fourth route adds a second peer group; the other routes name a single routing peer
      // by index r·41 mod 10,000 (r=3 gives 123). Every tenth route also gets an access-control
      // group.
      if (r % 4 == 0) {
        route.add_peer_group_ids("g" + std::to_string((r + 1) % kGroups));
      } else {
        route.set_peer_index_set(true);
        route.set_peer_index(r * 41 % kPeers);
      }
      if (r % 10 == 0) route.add_access_control_group_ids("g" + std::to_string((r + 3) % kGroups));
    }
    for (uint32_t n = 0; n < 20; ++n) {
      auto* g = b->full().add_nameserver_groups();
      g->set_id("ns" + std::to_string(n));
      g->set_enabled(true);
      g->add_group_ids("g" + std::to_string(n));
      auto* ns = g->add_nameservers();
      ns->set_ip("192.0.2." + std::to_string(n + 1));
      ns->set_port(53);
    }
    // The 50 subnet resources fall into five networks (n%5). Each adds a router entry for peer
    // n·97 mod 10,000 to its network's map, so each network ends up with ten routers, plus a
    // policy from g(n%100) aimed at the resource.
    for (uint32_t n = 0; n < 50; ++n) {
      auto* nr = b->full().add_network_resources();
      nr->set_id("res" + std::to_string(n));
      nr->set_network_seq("net" + std::to_string(n % 5));
      nr->set_type("subnet");
      nr->set_prefix_cidr("172.16." + std::to_string(n) + ".0/24");
      nr->set_enabled(true);
      auto* e = (*b->full().mutable_routers_map())["net" + std::to_string(n % 5)].add_entries();
      e->set_peer_index_set(true);
      e->set_peer_index(n * 97 % kPeers);
      e->set_enabled(true);
      auto& pol = b->Policy("respol" + std::to_string(n), {"g" + std::to_string(n % kGroups)}, {});
      pol.mutable_destination_resource()->set_type("subnet");
      pol.mutable_destination_resource()->set_id("res" + std::to_string(n));
    }
    return b;
  }();
  return *b;
}

// Decodes a fresh components object from the shared envelope on every call and aborts on failure,
// because no benchmark can run without it. Setting PeerID to peer self's key picks the peer whose
// map Calculate computes.
sl::networkmap::NetworkMapComponents Components(uint32_t self) {
  auto comps = sl::networkmap::DecodeEnvelope(sl::Context(), Account().Envelope());
  if (!comps.ok()) {
    fprintf(stderr, "decode failed: %s\n", comps.error().Message().c_str());
    abort();
  }
  comps->PeerID = EnvelopeBuilder::Key(self);
  return std::move(comps).value();
}

// Checked once per peer before its first timing: a faster wrong answer is no
// result.
bool SameAsReference(benchmark::State& state, const sl::networkmap::NetworkMapComponents& comps) {
  // A failed calculation counts as a mismatch. Results are compared through their Dump text, and
  // on a mismatch the caller returns before the timing loop.
  auto m = comps.Calculate(sl::Context());
  if (!m.ok() || sl::networkmap::reference::Dump(*m) !=
                     sl::networkmap::reference::Dump(sl::networkmap::reference::Calculate(comps))) {
    fprintf(stderr, "MISMATCH: the calculation differs from the reference for peer %ld\n",
            static_cast<long>(state.range(0)));
    state.SkipWithError("result differs from the reference calculation");
    return false;
  }
  return true;
}

void BM_Calculate(benchmark::State& state) {
  // Components are built outside the loop, so only Calculate is timed; the arguments 0, 1 and 4321
  // pick three peers, and the counters keep the sizes from the last iteration.
  const auto comps = Components(static_cast<uint32_t>(state.range(0)));
  if (!SameAsReference(state, comps)) return;
  size_t rules = 0, peers = 0;
  for (auto _ : state) {
    auto m = comps.Calculate(sl::Context());
    rules = m->FirewallRules.size();
    peers = m->Peers.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["firewall_rules"] = static_cast<double>(rules);
  state.counters["peers"] = static_cast<double>(peers);
}
BENCHMARK(BM_Calculate)->Arg(0)->Arg(1)->Arg(4321)->Unit(benchmark::kMillisecond);

// The plain calculation the library used before, on the same components.
void BM_ReferenceCalculate(benchmark::State& state) {
  // Uses the same arguments and components as BM_Calculate, so the two rows compare directly; the
  // equality check is done there.
  const auto comps = Components(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto m = sl::networkmap::reference::Calculate(comps);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ReferenceCalculate)->Arg(0)->Arg(1)->Arg(4321)->Unit(benchmark::kMillisecond);

// What one sync costs the engine for this peer: decoding, the calculation and
// the message it applies.
void BM_EnvelopeToNetworkMapPeer(benchmark::State& state) {
  // Each iteration times decoding, calculation and building the message for peer 1, and the first
  // failed conversion ends the run.
  const auto& env = Account().Envelope();
  const std::string key = EnvelopeBuilder::Key(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto r = sl::networkmap::EnvelopeToNetworkMap(sl::Context(), env, key, "mesh.test");
    if (!r.ok()) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnvelopeToNetworkMapPeer)->Arg(1)->Unit(benchmark::kMillisecond);

// The same conversion for peer 0, registered once without arguments.
void BM_EnvelopeToNetworkMap(benchmark::State& state) {
  const auto& env = Account().Envelope();
  const std::string key = EnvelopeBuilder::Key(0);
  for (auto _ : state) {
    auto r = sl::networkmap::EnvelopeToNetworkMap(sl::Context(), env, key, "mesh.test");
    if (!r.ok()) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EnvelopeToNetworkMap)->Unit(benchmark::kMillisecond);

void BM_DecodeEnvelope(benchmark::State& state) {
  const auto& env = Account().Envelope();
  for (auto _ : state) {
    auto c = sl::networkmap::DecodeEnvelope(sl::Context(), env);
    benchmark::DoNotOptimize(c);
  }
  // Heap held by one decoded account (malloc's count of bytes in use).
  const size_t before = mallinfo2().uordblks;
  auto held = sl::networkmap::DecodeEnvelope(sl::Context(), env);
  const size_t after = mallinfo2().uordblks;
  state.counters["decoded_MiB"] = static_cast<double>(after - before) / (1 << 20);
  // The serialized envelope size, from protobuf's ByteSizeLong, is given beside it for comparison.
  state.counters["envelope_MiB"] = static_cast<double>(env.ByteSizeLong()) / (1 << 20);
  benchmark::DoNotOptimize(held);
}
BENCHMARK(BM_DecodeEnvelope)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
