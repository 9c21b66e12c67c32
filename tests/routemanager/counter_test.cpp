/*
 * Tests the generic reference counter, the exclusion-route counter's JSON form, Nexthop text and
 * equality, and the allowed-IPs counter. The counter calls its add callback on a key's first
 * reference and its remove callback, with add's stored output, on the last. Owners registered
 * through the WithID calls can be released all at once. The allowed-IPs counter keeps each prefix
 * on exactly one active WireGuard peer and hands it to another holder when that peer lets go.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/internal/routemanager/refcounter/allowed_ips.hpp"
#include "client/internal/routemanager/refcounter/counter.hpp"
#include "client/internal/routemanager/systemops/systemops.hpp"

namespace sl::refcounter {
namespace {

// Dereferences the parse result without a check; callers pass only valid literal prefixes.
Prefix P(const char* s) { return *Prefix::Parse(s); }

// Records each add and remove call in order; failRemove makes every remove fail until it is
// cleared.
struct Calls {
  std::vector<std::string> log;
  bool failRemove = false;
};

Counter<Prefix, Empty, std::string> MakeCounter(Calls& c) {
  return Counter<Prefix, Empty, std::string>(
      [&c](const Prefix& p, const Empty&) -> Result<std::string> {
        if (p == P("10.9.9.0/24")) return ErrIgnore;
        if (p == P("10.8.8.0/24")) return NewError("boom");
        c.log.push_back("add " + p.String());
        return "out-" + p.String();
      },
      [&c](const Prefix& p, const std::string& out) -> Error {
        if (c.failRemove) return NewError("busy");
        c.log.push_back("remove " + p.String() + " " + out);
        return Error();
      });
}

TEST(Counter, FirstReferenceAddsLastRemoves) {
  Calls c;
  auto counter = MakeCounter(c);
  auto [r1, e1] = counter.Increment(P("10.0.0.0/8"), Empty{});
  ASSERT_FALSE(e1);
  EXPECT_EQ(r1.Count, 1);
  EXPECT_EQ(r1.Out, "out-10.0.0.0/8");
  auto [r2, e2] = counter.Increment(P("10.0.0.0/8"), Empty{});
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Count, 2);
  EXPECT_EQ(c.log, std::vector<std::string>{"add 10.0.0.0/8"});
  auto [d1, de1] = counter.Decrement(P("10.0.0.0/8"));
  ASSERT_FALSE(de1);
  EXPECT_EQ(d1.Count, 1);
  EXPECT_EQ(c.log.size(), 1u) << "removed while still referenced";
  auto [d2, de2] = counter.Decrement(P("10.0.0.0/8"));
  ASSERT_FALSE(de2);
  EXPECT_EQ(c.log.back(), "remove 10.0.0.0/8 out-10.0.0.0/8");
  // Get returns the reference and a found flag.
  EXPECT_FALSE(counter.Get(P("10.0.0.0/8")).second);
  // An unknown key is not an error.
  auto [d3, de3] = counter.Decrement(P("10.0.0.0/8"));
  EXPECT_FALSE(de3);
}

TEST(Counter, IgnoreAndFailure) {
  Calls c;
  auto counter = MakeCounter(c);
  auto [r, err] = counter.Increment(P("10.9.9.0/24"), Empty{});
  // ErrIgnore from add is reported as success, but nothing is stored for that key.
  EXPECT_FALSE(err) << "ErrIgnore is success";
  EXPECT_FALSE(counter.Get(P("10.9.9.0/24")).second) << "an ignored key is not tracked";
  auto [r2, err2] = counter.Increment(P("10.8.8.0/24"), Empty{});
  ASSERT_TRUE(err2);
  // A failed add leaves no entry, and the error names the key.
  EXPECT_EQ(err2.Message(), "failed to add for key 10.8.8.0/24: boom");
  EXPECT_FALSE(counter.Get(P("10.8.8.0/24")).second);
}

// When remove fails, the reference stays at count 1 instead of dropping to 0, so the same
// Decrement can be retried once remove works.
TEST(Counter, FailedRemoveKeepsTheKey) {
  Calls c;
  auto counter = MakeCounter(c);
  (void)counter.Increment(P("192.0.2.0/24"), Empty{});
  c.failRemove = true;
  auto [r, err] = counter.Decrement(P("192.0.2.0/24"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove for key 192.0.2.0/24: busy");
  auto [ref, found] = counter.Get(P("192.0.2.0/24"));
  ASSERT_TRUE(found);
  EXPECT_EQ(ref.Count, 1);
  c.failRemove = false;
  // The second member of Decrement's result is its error.
  EXPECT_FALSE(counter.Decrement(P("192.0.2.0/24")).second);
  EXPECT_FALSE(counter.Get(P("192.0.2.0/24")).second);
}

TEST(Counter, OwnersReleaseTogether) {
  Calls c;
  auto counter = MakeCounter(c);
  ASSERT_FALSE(counter.IncrementWithID("conn-a", P("192.0.2.7/32"), Empty{}).second);
  ASSERT_FALSE(counter.IncrementWithID("conn-b", P("192.0.2.7/32"), Empty{}).second);
  ASSERT_FALSE(counter.IncrementWithID("conn-a", P("198.51.100.1/32"), Empty{}).second);
  auto [_, err] = counter.IncrementWithID("conn-a", P("10.8.8.0/24"), Empty{});
  ASSERT_TRUE(err);
  // rfind(s, 0) == 0 checks that the message starts with s; the failed add inside IncrementWithID
  // gets the "with ID: " prefix.
  EXPECT_EQ(err.Message().rfind("with ID: failed to add for key 10.8.8.0/24", 0), 0u);
  ASSERT_FALSE(counter.DecrementWithID("conn-a"));
  EXPECT_TRUE(counter.Get(P("192.0.2.7/32")).second) << "conn-b still holds it";
  EXPECT_FALSE(counter.Get(P("198.51.100.1/32")).second);
  ASSERT_FALSE(counter.DecrementWithID("conn-b"));
  EXPECT_FALSE(counter.Get(P("192.0.2.7/32")).second);
  EXPECT_EQ(counter.Size(), 0u);
}

// Both keys are tracked and every remove fails, yet Flush still empties the counter. It reports "2
// errors occurred", one per failed remove.
TEST(Counter, FlushRemovesEverythingWhateverTheOutcome) {
  Calls c;
  auto counter = MakeCounter(c);
  (void)counter.Increment(P("10.0.0.0/8"), Empty{});
  (void)counter.IncrementWithID("x", P("172.16.0.0/12"), Empty{});
  c.failRemove = true;
  Error err = counter.Flush();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("2 errors occurred"), std::string::npos) << err.Message();
  EXPECT_EQ(counter.Size(), 0u);
  // Flush also clears the owner map, so releasing "x" afterwards finds nothing and is not an
  // error.
  EXPECT_FALSE(counter.DecrementWithID("x")) << "owners are forgotten too";
}

// The JSON form has refCountMap, keyed by prefix with Count and the Nexthop Out, and idMap from
// owner to its keys. Owners appear in sorted order ("conn-1" before "init").
TEST(Counter, ExclusionStateJSON) {
  systemops::ExclusionCounter counter(
      [](const Prefix&, const Empty&) -> Result<systemops::Nexthop> {
        systemops::Nexthop nh;
        nh.IP = *IPAddr::Parse("198.18.1.1");
        // Flags 1|2|16|32 is written as 51; the raw hardware address bytes appear as a base64
        // string.
        nh.Intf = systemops::Interface{3, 1500, "eth0", std::string("\x02\x00\x00\x00\x00\x01", 6), 1 | 2 | 16 | 32};
        return nh;
      },
      [](const Prefix&, const systemops::Nexthop&) { return Error(); });
  (void)counter.IncrementWithID("init", P("192.0.2.7/32"), Empty{});
  (void)counter.IncrementWithID("conn-1", P("192.0.2.7/32"), Empty{});
  json::Value doc = systemops::ExclusionCounterToJSON(counter);
  EXPECT_EQ(json::Write(doc, json::Layout::Compact),
            "{\"refCountMap\":{\"192.0.2.7/32\":{\"Count\":2,\"Out\":{\"IP\":\"198.18.1.1\",\"Intf\":{\"Index\":3,"
            "\"MTU\":1500,\"Name\":\"eth0\",\"HardwareAddr\":\"AgAAAAAB\",\"Flags\":51}}}},\"idMap\":{\"conn-1\":["
            "\"192.0.2.7/32\"],\"init\":[\"192.0.2.7/32\"]}}\n");

  // Round trip, and missing or null maps decode as empty ones.
  systemops::ExclusionCounter back([](const Prefix&, const Empty&) -> Result<systemops::Nexthop> { return ErrIgnore; },
                                   [](const Prefix&, const systemops::Nexthop&) { return Error(); });
  // The restoring counter's add always returns ErrIgnore, yet the entry is found afterwards, so
  // loading from JSON fills the state without calling add.
  ASSERT_FALSE(systemops::ExclusionCounterFromJSON(back, doc));
  auto [ref, found] = back.Get(P("192.0.2.7/32"));
  ASSERT_TRUE(found);
  EXPECT_EQ(ref.Count, 2);
  EXPECT_EQ(ref.Out.String(), "198.18.1.1 @ 3 (eth0)");
  // A null refCountMap replaces the state with an empty one, dropping the entry loaded above.
  ASSERT_FALSE(systemops::ExclusionCounterFromJSON(back, *json::Parse("{\"refCountMap\":null}")));
  EXPECT_EQ(back.Size(), 0u);
  // A key that is not a prefix makes loading fail.
  EXPECT_TRUE(systemops::ExclusionCounterFromJSON(back, *json::Parse("{\"refCountMap\":{\"nope\":{}}}")));
}

// String writes ip%zone, adds " @ index (name)" when an interface is set, and writes "no-ip" when
// there is no address. Equality compares interfaces by Index only, so a changed MTU still compares
// equal while an absent interface does not.
TEST(Nexthop, TextAndEquality) {
  systemops::Nexthop a, b;
  a.IP = *IPAddr::Parse("fe80::1");
  a.Zone = "eth0";
  EXPECT_EQ(a.String(), "fe80::1%eth0");
  a.Intf = systemops::Interface{2, 1500, "eth0", "", 0};
  EXPECT_EQ(a.String(), "fe80::1%eth0 @ 2 (eth0)");
  systemops::Nexthop dev;
  dev.Intf = systemops::Interface{7, 1280, "ov0", "", 0};
  EXPECT_EQ(dev.String(), "no-ip @ 7 (ov0)");
  b = a;
  b.Intf->MTU = 9000;
  EXPECT_TRUE(a == b) << "interfaces compare by index";
  b.Intf->Index = 3;
  EXPECT_FALSE(a == b);
  b.Intf.reset();
  EXPECT_FALSE(a == b);
}

// ---- allowed IPs

struct WG {
  // One "+peer prefix" or "-peer prefix" entry per WireGuard change.
  std::vector<std::string> log;
  bool failAdd = false;
};

// The add callback fails with "no such peer" while failAdd is set; otherwise both callbacks only
// log.
AllowedIPsCounter MakeAllowed(WG& wg) {
  return AllowedIPsCounter(
      [&wg](const Prefix& p, const std::string& peer) -> Error {
        if (wg.failAdd) return NewError("no such peer");
        wg.log.push_back("+" + peer + " " + p.String());
        return Error();
      },
      [&wg](const Prefix& p, const std::string& peer) -> Error {
        wg.log.push_back("-" + peer + " " + p.String());
        return Error();
      });
}

// peerB comes first, so it becomes active and is the only peer added to WireGuard; peerC and peerA
// join with Total 3. When peerB lets go, the prefix is removed from B and added to the survivor
// whose key sorts first: "peerA" is before "peerC".
TEST(AllowedIPs, PrefixMovesToTheSurvivorWhoseKeySortsFirst) {
  WG wg;
  auto c = MakeAllowed(wg);
  const Prefix p = P("198.19.1.0/24");
  auto a = c.Increment(p, "peerB");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ActivePeer, "peerB");
  auto b = c.Increment(p, "peerC");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Total, 2);
  EXPECT_EQ(b->ActivePeer, "peerB") << "the first peer keeps it";
  ASSERT_TRUE(c.Increment(p, "peerA").ok());
  EXPECT_EQ(wg.log, std::vector<std::string>{"+peerB 198.19.1.0/24"});

  auto d = c.Decrement(p, "peerB");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ActivePeer, "peerA");
  EXPECT_EQ(wg.log, (std::vector<std::string>{"+peerB 198.19.1.0/24", "-peerB 198.19.1.0/24", "+peerA 198.19.1.0/24"}));
  ASSERT_TRUE(c.Decrement(p, "peerC").ok());
  EXPECT_EQ(wg.log.size(), 3u) << "a non-active peer letting go changes nothing in WireGuard";
  ASSERT_TRUE(c.Decrement(p, "peerA").ok());
  EXPECT_EQ(wg.log.back(), "-peerA 198.19.1.0/24");
  // Get returns an empty optional once no peer holds the prefix.
  EXPECT_FALSE(c.Get(p).has_value());
  // Unknown prefix or peer: nothing happens.
  EXPECT_TRUE(c.Decrement(p, "peerA").ok());
}

TEST(AllowedIPs, FlushAndReconcile) {
  WG wg;
  auto c = MakeAllowed(wg);
  ASSERT_TRUE(c.Increment(P("198.19.1.0/24"), "k1").ok());
  ASSERT_TRUE(c.Increment(P("198.19.2.0/24"), "k2").ok());
  ASSERT_TRUE(c.Increment(P("198.19.3.0/24"), "k1").ok());
  wg.log.clear();
  ASSERT_FALSE(c.ReconcilePeer("k1"));
  EXPECT_EQ(wg.log, (std::vector<std::string>{"+k1 198.19.1.0/24", "+k1 198.19.3.0/24"}));
  wg.log.clear();
  ASSERT_FALSE(c.Flush());
  EXPECT_EQ(wg.log.size(), 3u);
  EXPECT_FALSE(c.Get(P("198.19.1.0/24")).has_value());
  wg.failAdd = true;
  auto r = c.Increment(P("198.19.4.0/24"), "k3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to add allowed IP 198.19.4.0/24 for peer k3: no such peer");
  EXPECT_FALSE(c.Get(P("198.19.4.0/24")).has_value());
}

}  // namespace
}  // namespace sl::refcounter
