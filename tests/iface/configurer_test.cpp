/*
 * Tests WGUSPConfigurer against a real userspace wg::Device. The Recorded harness routes the
 * configurer's set and get callbacks into the device's IpcSet and IpcGet, and logs each text
 * written and whether each read asked for the private key. Most tests compare the exact text the
 * configurer emits, then read the state back through FullStats or GetStats to show the device
 * accepted it. ParseUAPIStats is run directly on hand-built text that includes malformed lines.
 */
#include "iface/configurer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/format.hpp"
#include "wireguard/device.hpp"
#include "wireguard/fake_tun.hpp"

namespace sl::iface {
namespace {

// Lower-case hex of the key's bytes, two digits per byte, which is how keys are spelled in the set
// text.
std::string Hex(const WgKey& k) {
  std::string s;
  for (uint8_t b : k.Bytes()) s += Sprintf("%02x", b);
  return s;
}

// Records every "set" text and answers "get" from a real device.
struct Recorded {
  std::unique_ptr<wg::Device> dev;
  std::vector<std::string> sets;
  // One entry per get call, true when that call asked for the private key;
  // OnlyFullStatsReadsThePrivateKey counts the trues.
  std::vector<bool> getsWithKey;
  std::unique_ptr<WGUSPConfigurer> cfg;
  // mark becomes the fwmark written by ConfigureInterface. dev is assigned before cfg is built
  // because both callbacks dereference it through this.
  explicit Recorded(uint32_t mark = 0) {
    dev = std::make_unique<wg::Device>(std::make_unique<sltest::FakeTun>(), wg::NewStdBind());
    cfg = std::make_unique<WGUSPConfigurer>(
        [this](std::string_view t) {
          // The text is logged before the device applies it, so a set that the device rejects
          // still shows up in sets.
          sets.emplace_back(t);
          return dev->IpcSet(t);
        },
        [this](bool withKey) {
          getsWithKey.push_back(withKey);
          return dev->IpcGet(withKey);
        },
        "ov0", nullptr, mark);
  }
};

// Public halves of fresh random keys, different on every run, so expectations are built with Hex
// and String rather than literals.
const WgKey kPeer = WgKey::GeneratePrivate().PublicKey();
const WgKey kOther = WgKey::GeneratePrivate().PublicKey();

TEST(USPConfigurer, ConfigureInterfaceText) {
  Recorded r;
  WgKey priv = WgKey::GeneratePrivate();
  ASSERT_FALSE(r.cfg->ConfigureInterface(priv.String(), 51820));
  // The key passed in String() form goes out as hex, and replace_peers=true drops any peers the
  // device already had.
  EXPECT_EQ(r.sets.back(), "private_key=" + Hex(priv) + "\nlisten_port=51820\nreplace_peers=true\nfwmark=0\n");
  Recorded marked(0x1BD00);
  ASSERT_FALSE(marked.cfg->ConfigureInterface(priv.String(), 1));
  // 0x1BD00 is 113920 in decimal; the set text carries the mark as a decimal number.
  EXPECT_NE(marked.sets.back().find("fwmark=113920\n"), std::string::npos);
  EXPECT_TRUE(r.cfg->ConfigureInterface("not a key", 1)) << "a bad key fails before anything is sent";
  EXPECT_EQ(r.sets.size(), 1u);
}

TEST(USPConfigurer, UpdatePeerText) {
  Recorded r;
  std::vector<Prefix> ips = {*Prefix::Parse("100.64.0.2/32"), *Prefix::Parse("10.9.0.0/16")};
  // 25900 ms is written as persistent_keepalive_interval=25, so the interval goes out in whole
  // seconds with the fraction dropped, not rounded up to 26.
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), ips, std::chrono::milliseconds(25900), std::nullopt, std::nullopt));
  EXPECT_EQ(r.sets.back(), "public_key=" + Hex(kPeer) +
                               "\npersistent_keepalive_interval=25\nallowed_ip=100.64.0.2/32\nallowed_ip=10.9.0.0/16\n");
  WgKey psk = WgKey::GeneratePrivate();
  // No prefixes, a zero keepalive, an endpoint and a preshared key: the lines come out as key,
  // psk, endpoint, keepalive, with no allowed_ip lines.
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), {}, Duration(0), *IPAddrPort::Parse("[fd00::1]:51820"), psk));
  EXPECT_EQ(r.sets.back(), "public_key=" + Hex(kPeer) + "\npreshared_key=" + Hex(psk) +
                               "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=0\n");
  auto st = r.cfg->FullStats();
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].PublicKey, kPeer.String());
  EXPECT_EQ(st->Peers[0].Endpoint->String(), "[fd00::1]:51820");
  EXPECT_EQ(st->Peers[0].AllowedIPs.size(), 2u) << "UpdatePeer adds to the allowed IPs";
  EXPECT_EQ(st->Peers[0].PresharedKey, psk.Bytes());
  // No handshake has happened with this made-up peer, so the time stays zero.
  EXPECT_TRUE(st->Peers[0].LastHandshake.IsZero());
}

TEST(USPConfigurer, RemoveAllowedIP) {
  Recorded r;
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), {*Prefix::Parse("100.64.0.2/32"), *Prefix::Parse("10.9.0.0/16")},
                                 Duration(0), std::nullopt, std::nullopt));
  ASSERT_FALSE(r.cfg->UpdatePeer(kOther.String(), {*Prefix::Parse("10.8.0.0/16")}, Duration(0), std::nullopt, std::nullopt));
  // The count of sets so far, so the failed removal can be shown to write nothing.
  size_t before = r.sets.size();
  // Another peer's prefix is not ours to remove.
  EXPECT_EQ(r.cfg->RemoveAllowedIP(kPeer.String(), *Prefix::Parse("10.8.0.0/16")), ErrAllowedIPNotFound);
  EXPECT_EQ(r.sets.size(), before) << "nothing is written when the prefix is not there";
  ASSERT_FALSE(r.cfg->RemoveAllowedIP(kPeer.String(), *Prefix::Parse("10.9.0.0/16")));
  // Removal rewrites the whole list. update_only stops the write from creating a peer,
  // replace_allowed_ips clears the old list, and only the remaining prefix is listed.
  EXPECT_EQ(r.sets.back(), "public_key=" + Hex(kPeer) + "\nupdate_only=true\nreplace_allowed_ips=true\nallowed_ip=100.64.0.2/32\n");
  ASSERT_FALSE(r.cfg->RemoveAllowedIP(kPeer.String(), *Prefix::Parse("100.64.0.2/32")));
  // Removing the last prefix sends replace_allowed_ips with no allowed_ip lines, which leaves the
  // list empty.
  EXPECT_EQ(r.sets.back(), "public_key=" + Hex(kPeer) + "\nupdate_only=true\nreplace_allowed_ips=true\n");
  auto st = *r.cfg->FullStats();
  for (const auto& p : st.Peers) {
    if (p.PublicKey == kPeer.String()) {
      EXPECT_TRUE(p.AllowedIPs.empty());
    } else {
      EXPECT_EQ(p.AllowedIPs.size(), 1u);
    }
  }
  ASSERT_FALSE(r.cfg->AddAllowedIP(kPeer.String(), *Prefix::Parse("10.7.0.0/16")));
  // Adding needs no read-back: without replace_allowed_ips the new prefix is appended to the
  // existing list.
  EXPECT_EQ(r.sets.back(), "public_key=" + Hex(kPeer) + "\nupdate_only=true\nallowed_ip=10.7.0.0/16\n");
}

TEST(USPConfigurer, RemoveEndpointAddressKeepsAllowedIPs) {
  Recorded r;
  WgKey psk = WgKey::GeneratePrivate();
  // Endpoint, keepalive and key are set so that their removal can be observed.
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), {*Prefix::Parse("100.64.0.2/32")}, std::chrono::seconds(25),
                                 *IPAddrPort::Parse("127.0.0.1:9"), psk));
  ASSERT_FALSE(r.cfg->RemoveEndpointAddress(kPeer.String()));
  auto st = *r.cfg->FullStats();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_FALSE(st.Peers[0].Endpoint);
  EXPECT_EQ(st.Peers[0].AllowedIPs, std::vector<Prefix>{*Prefix::Parse("100.64.0.2/32")});
  EXPECT_EQ(st.Peers[0].PresharedKey, (std::array<uint8_t, 32>{})) << "the key is gone until the next UpdatePeer";
  // An unknown peer gives an error whose message names the key.
  EXPECT_EQ(r.cfg->RemoveEndpointAddress(kOther.String()).Message(), Sprintf("peer %s not found", kOther.String()));
}

TEST(USPConfigurer, StatsCacheReadsOncePerSecond) {
  Recorded r;
  // The peer has to exist so that every cached snapshot contains it.
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), {}, Duration(0), std::nullopt, std::nullopt));
  std::vector<std::thread> ts;
  const auto start = SteadyClock::now();
  // Eight threads of twenty GetStats calls each race on the cache.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto s = r.cfg->GetStats();
        ASSERT_TRUE(s.ok());
        ASSERT_EQ(s->count(kPeer.String()), 1u);
      }
    });
  }
  for (auto& t : ts) t.join();
  // One read per started second however many callers race (a loaded
  // machine may stretch the loop past the cache's second).
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count();
  EXPECT_GE(r.cfg->StatsFetches(), 1u);
  // Each started second allows one read. For example, a run of 0.4 s truncates seconds to 0 and
  // allows exactly 1 read.
  EXPECT_LE(r.cfg->StatsFetches(), uint64_t(seconds) + 1);
}

TEST(USPConfigurer, OnlyFullStatsReadsThePrivateKey) {
  Recorded r;
  WgKey priv = WgKey::GeneratePrivate();
  ASSERT_FALSE(r.cfg->ConfigureInterface(priv.String(), 0));
  ASSERT_FALSE(r.cfg->UpdatePeer(kPeer.String(), {*Prefix::Parse("100.64.0.2/32")}, Duration(0), std::nullopt,
                                 std::nullopt));
  // GetStats and the two removals all read device state, and none of those reads may ask for the
  // key.
  ASSERT_TRUE(r.cfg->GetStats().ok());
  ASSERT_FALSE(r.cfg->RemoveAllowedIP(kPeer.String(), *Prefix::Parse("100.64.0.2/32")));
  ASSERT_FALSE(r.cfg->RemoveEndpointAddress(kPeer.String()));
  EXPECT_EQ(std::count(r.getsWithKey.begin(), r.getsWithKey.end(), true), 0)
      << "statistics and peer edits never pull the private key out of the device";
  // The device itself leaves the key out when asked without it, so a read with withKey false
  // cannot return it.
  EXPECT_EQ(r.dev->IpcGet(false).find("private_key="), std::string::npos);
  auto st = r.cfg->FullStats();
  ASSERT_TRUE(st.ok());
  // FullStats is the path that reads with the key; it reports the interface's public key, derived
  // from the private one.
  EXPECT_EQ(st->PublicKey, priv.PublicKey().String());
}

TEST(ParseUAPIStats, Fields) {
  WgKey priv = WgKey::GeneratePrivate();
  // Get-format text: device lines, a full peer, then a malformed prefix, key and endpoint that
  // must be skipped, a second peer, and a blank line that ends the text.
  std::string text = "private_key=" + Hex(priv) +
                     "\nlisten_port=51820\nfwmark=7\npublic_key=" + Hex(kPeer) +
                     "\npreshared_key=" + std::string(64, '0') +
                     "\nendpoint=[::ffff:1.2.3.4]:9\nlast_handshake_time_sec=0\ntx_bytes=10\nrx_bytes=20\n"
                     "allowed_ip=10.0.0.0/8\nallowed_ip=bogus\npublic_key=zz\nendpoint=noport\n"
                     "public_key=" + Hex(kOther) + "\nlast_handshake_time_sec=1700000000\n\n";
  Stats st = ParseUAPIStats(text);
  EXPECT_EQ(st.PublicKey, priv.PublicKey().String());
  EXPECT_EQ(st.ListenPort, 51820);
  EXPECT_EQ(st.FWMark, 7);
  // public_key=zz starts no peer, and neither it nor endpoint=noport changes peer 0, so two peers
  // are counted.
  ASSERT_EQ(st.Peers.size(), 2u);
  // The IPv4-mapped IPv6 address is reported in its plain IPv4 form.
  EXPECT_EQ(st.Peers[0].Endpoint->String(), "1.2.3.4:9");
  // A handshake second of 0 means no handshake, not a time at the epoch.
  EXPECT_TRUE(st.Peers[0].LastHandshake.IsZero());
  EXPECT_EQ(st.Peers[0].TxBytes, 10);
  EXPECT_EQ(st.Peers[0].RxBytes, 20);
  EXPECT_EQ(st.Peers[0].AllowedIPs.size(), 1u);
  EXPECT_EQ(st.Peers[0].PresharedKey, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(st.Peers[1].LastHandshake.UnixSeconds(), 1700000000);
}

}  // namespace
}  // namespace sl::iface
