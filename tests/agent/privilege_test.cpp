/*
 * Tests the Linux tun-privilege probe without touching the host: FakeSystem holds a status text,
 * an effective uid, whether the wireguard module path exists and a tun probe result, and Ops()
 * turns them into the PrivilegeSystem callbacks that linuxTunPrivilege calls. Each test sets
 * fields, calls linuxTunPrivilege on Ops() and compares the per-check findings, the Missing list,
 * OK, the remedy text, the one-line String() form and the JSON from PreflightReport. The
 * capEffFromStatus tests fix the exact error messages that the cap_net_admin findings later quote
 * word for word.
 */
#include "agent/privilege.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

using sl::Error;

struct FakeSystem {
  // The defaults (a non-zero CapEff, euid 0, tun openable, no module) make an untouched FakeSystem
  // report OK, as HeldReportHasNoMissingOrRemedy relies on.
  sl::Result<std::string> status = std::string("Name:\tx\nCapEff:\t000001ffffffffff\n");
  uid_t euid = 0;
  bool moduleLoaded = false;
  std::pair<std::string, bool> tun{"openable read-write", true};

  // The callbacks capture this, so they read the fields at call time and the FakeSystem must
  // outlive the returned PrivilegeSystem.
  PrivilegeSystem Ops() const {
    PrivilegeSystem s;
    s.readStatus = [this] { return status; };
    s.euid = [this] { return euid; };
    // The EXPECT_EQ makes any probe of a path other than the tun device fail the test.
    s.probeDevice = [this](const std::string& path) {
      EXPECT_EQ(path, "/dev/net/tun");
      return tun;
    };
    s.pathTest = [this](const std::string& path) -> Error {
      EXPECT_EQ(path, "/sys/module/wireguard");
      // ENOENT is what yields the "stat /sys/module/wireguard: no such file or directory" text in
      // the expected findings below.
      return moduleLoaded ? Error() : sl::PathError("stat", path, ENOENT);
    };
    return s;
  }
};

TEST(CapEff, Parse) {
  // The value is read as hex: 000001ffffffffff becomes 0x1ffffffffff, and later lines such as
  // CapBnd are ignored.
  EXPECT_EQ(*capEffFromStatus("Name:\ta\nCapEff:\t000001ffffffffff\nCapBnd:\t0\n"), 0x1ffffffffffULL);
  // Spaces instead of a tab and trailing blanks around the value are accepted.
  EXPECT_EQ(*capEffFromStatus("CapEff:   0000000000001000  "), 0x1000ULL);
  // The error quotes the whole line, with its tab shown escaped as \t.
  EXPECT_EQ(capEffFromStatus("CapEff:\t\n").error().Message(), "CapEff line has no value: \"CapEff:\\t\"");
  EXPECT_EQ(capEffFromStatus("CapEff:\tzz\n").error().Message(),
            "CapEff value \"zz\" is not a 64-bit hex mask: strconv.ParseUint: parsing \"zz\": invalid syntax");
  // Seventeen hex digits need 65 bits, so the parse must fail rather than wrap.
  EXPECT_FALSE(capEffFromStatus("CapEff:\t10000000000000000\n").ok()) << "more than 64 bits";
  // The byte count is the status length: "Name:\tx\n" is 8 bytes.
  EXPECT_EQ(capEffFromStatus("Name:\tx\n").error().Message(), "no CapEff line in 8 bytes of status");
  // With duplicate CapEff lines only the first is used.
  EXPECT_EQ(*capEffFromStatus("CapEff:\t1\nCapEff:\t2\n"), 1u) << "the first line counts";
}

// The table fixes the rule: a readable mask decides alone, so a zero mask is NOT held even for
// euid 0; when the status is unreadable or its CapEff is absent, euid 0 is "assumed" held and any
// other euid is "unknown" and counts as missing. A bad value gives "unknown" too.
TEST(Privilege, CapNetAdminTable) {
  struct Case {
    const char* name;
    sl::Result<std::string> status;
    uid_t euid;
    const char* finding;
    bool missing;
  } cases[] = {
      {"held, root", std::string("CapEff:\t000001ffffffffff\n"), 0, "held (CapEff=000001ffffffffff, euid=0)", false},
      {"stripped root", std::string("CapEff:\t0000000000000000\n"), 0, "NOT held (CapEff=0000000000000000, euid=0)",
       true},
      {"held, non-root", std::string("CapEff:\t0000000000001000\n"), 1000, "held (CapEff=0000000000001000, euid=1000)",
       false},
      {"no line, user", std::string("Name:\tx\n"), 1000, "unknown: no CapEff line in 8 bytes of status (euid=1000)",
       true},
      {"no line, root", std::string("Name:\tx\n"), 0, "assumed: no CapEff line in 8 bytes of status but euid=0", false},
      {"unreadable, user", sl::Result<std::string>(sl::NewError("boom")), 1000,
       "unknown: /proc/self/status unreadable (boom) and euid=1000", true},
      {"unreadable, root", sl::Result<std::string>(sl::NewError("boom")), 0,
       "assumed: /proc/self/status unreadable (boom) but euid=0", false},
      {"bad value", std::string("CapEff:\tzz\n"), 1000,
       "unknown: CapEff value \"zz\" is not a 64-bit hex mask: strconv.ParseUint: parsing \"zz\": invalid syntax "
       "(euid=1000)",
       true},
  };
  // Each case starts from a fresh FakeSystem whose tun device is openable, so cap_net_admin is the
  // only check that can fail and OK must equal its absence from Missing.
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.status = c.status;
    sys.euid = c.euid;
    TunPrivilege p = linuxTunPrivilege(sys.Ops());
    EXPECT_EQ(p.Checks.at("cap_net_admin"), c.finding) << c.name;
    bool missing = std::find(p.Missing.begin(), p.Missing.end(), "cap_net_admin") != p.Missing.end();
    EXPECT_EQ(missing, c.missing) << c.name;
    EXPECT_EQ(p.OK, !c.missing) << c.name;
  }
}

// The wireguard_or_tun check passes if either the module path exists or the tun device opens; only
// when both fail is it "neither" and OK false.
TEST(Privilege, WireguardOrTunTable) {
  FakeSystem sys;
  sys.moduleLoaded = true;
  sys.tun = {"open /dev/net/tun: no such file or directory", false};
  TunPrivilege p = linuxTunPrivilege(sys.Ops());
  EXPECT_EQ(p.Checks.at("wireguard_or_tun"),
            "in-kernel wireguard module present (/sys/module/wireguard); /dev/net/tun: open /dev/net/tun: no such file "
            "or directory");
  EXPECT_TRUE(p.OK);

  sys.moduleLoaded = false;
  sys.tun = {"openable read-write", true};
  p = linuxTunPrivilege(sys.Ops());
  EXPECT_EQ(p.Checks.at("wireguard_or_tun"),
            "/dev/net/tun openable read-write; no in-kernel wireguard module (stat /sys/module/wireguard: no such file "
            "or directory) so skylace uses userspace wireguard over tun");
  EXPECT_TRUE(p.OK);

  sys.tun = {"open /dev/net/tun: permission denied", false};
  p = linuxTunPrivilege(sys.Ops());
  EXPECT_EQ(p.Checks.at("wireguard_or_tun"),
            "neither: /dev/net/tun -> open /dev/net/tun: permission denied, and /sys/module/wireguard -> stat "
            "/sys/module/wireguard: no such file or directory");
  EXPECT_FALSE(p.OK);
}

TEST(Privilege, BothMissingReport) {
  FakeSystem sys;
  // "0" parses as an empty mask, so with euid 1000 the capability is NOT held; with tun denied as
  // well both checks fail.
  sys.status = std::string("CapEff:\t0\n");
  sys.euid = 1000;
  sys.tun = {"open /dev/net/tun: permission denied", false};
  TunPrivilege p = linuxTunPrivilege(sys.Ops());
  // Missing keeps the check order: cap_net_admin before wireguard_or_tun.
  EXPECT_EQ(p.Missing, (std::vector<std::string>{"cap_net_admin", "wireguard_or_tun"}));
  EXPECT_FALSE(p.OK);
  EXPECT_EQ(p.Platform, "linux");
  // Seven newlines and none at the end means the remedy is eight lines.
  EXPECT_EQ(std::count(p.Remedy.begin(), p.Remedy.end(), '\n'), 7) << "eight lines, no trailing newline";
  EXPECT_EQ(p.Remedy.rfind("grant this process CAP_NET_ADMIN", 0), 0u);
  EXPECT_NE(p.Remedy.find("\n      sudo setcap cap_net_admin,cap_net_raw+eip <path to quorlin-agent>\n"),
            std::string::npos);
  EXPECT_EQ(p.Remedy.substr(p.Remedy.rfind('\n') + 1),
            "--network-mode netstack explicitly -- it is never chosen automatically.");
  std::string line = p.String();
  // String() starts with the platform, the verdict, the comma-joined missing names and then the
  // bracketed findings.
  EXPECT_EQ(line.rfind("tun privilege on linux: MISSING cap_net_admin,wireguard_or_tun [cap_net_admin=NOT held (", 0),
            0u)
      << line;

  std::string json = sl::json::Write(PreflightReport("tun", p), sl::json::Layout::Indent2);
  EXPECT_NE(json.find("\"can_run\": false"), std::string::npos);
  EXPECT_NE(json.find("\\u003cpath to quorlin-agent\\u003e"), std::string::npos);
  EXPECT_NE(json.find("\"missing\": [\n      \"cap_net_admin\",\n      \"wireguard_or_tun\"\n    ]"), std::string::npos)
      << json;
  // The same failing report gives can_run true for netstack, which needs none of these privileges.
  std::string netstack = sl::json::Write(PreflightReport("netstack", p), sl::json::Layout::Indent2);
  EXPECT_NE(netstack.find("\"can_run\": true"), std::string::npos);
}

TEST(Privilege, HeldReportHasNoMissingOrRemedy) {
  FakeSystem sys;
  TunPrivilege p = linuxTunPrivilege(sys.Ops());
  ASSERT_TRUE(p.OK);
  EXPECT_EQ(p.String().rfind("tun privilege on linux: OK [cap_net_admin=held (", 0), 0u);
  std::string json = sl::json::Write(PreflightReport("tun", p), sl::json::Layout::Indent2);
  // When OK, the report has no "missing" or "remedy" keys at all, not empty ones; the exact text
  // also fixes key order and the trailing newline.
  EXPECT_EQ(json,
            "{\n"
            "  \"network_mode\": \"tun\",\n"
            "  \"can_run\": true,\n"
            "  \"tun_privilege\": {\n"
            "    \"ok\": true,\n"
            "    \"platform\": \"linux\",\n"
            "    \"checks\": {\n"
            "      \"cap_net_admin\": \"held (CapEff=000001ffffffffff, euid=0)\",\n"
            "      \"wireguard_or_tun\": \"/dev/net/tun openable read-write; no in-kernel wireguard module (stat "
            "/sys/module/wireguard: no such file or directory) so skylace uses userspace wireguard over tun\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

TEST(Privilege, WritableDevice) {
  // This uses the real filesystem: /dev/null opens read-write, and a missing path yields the open
  // error text as detail.
  auto [detail, ok] = writableDevice("/dev/null");
  EXPECT_TRUE(ok);
  EXPECT_EQ(detail, "openable read-write");
  auto [missing, ok2] = writableDevice("/nonexistent/tun");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(missing, "open /nonexistent/tun: no such file or directory");
}

}  // namespace
}  // namespace agent
