// The nftables backend against the real nft in a private network namespace:
// the rules it installs (read back with the nft program), real traffic
// through them, its own table gone after Close and after a crash plus the
// start-up clean-up, and other tables never touched.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "statemanager/manager.hpp"
#include "core/context.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/create.hpp"
#include "firewall/nftables/manager.hpp"
#include "firewall/uspfilter/filter.hpp"
#include "support/fakes.hpp"
#include "support/netns.hpp"
#include "support/tempdir.hpp"

namespace sl::firewall::nftables {
namespace {

using nlohmann::json;

// Skips the calling test unless the effective uid is 0. It expands to a bare `if`, so it must
// stand alone as a full statement, as the first line of each test does.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root"

// Evaluates expr exactly once. A non-empty result is an error message and is returned from the
// enclosing function, which must therefore return std::string. The do/while(0) makes the macro a
// single statement.
#define TRY(expr)               \
  do {                          \
    std::string e_ = (expr);    \
    if (!e_.empty()) return e_; \
  } while (0)
// On failure, returns msg followed by the stringified condition and a newline. msg sits inside the
// `if`, so it is built only when cond is false; that is why messages such as `a.error().Message()`
// are safe to write when guarded by `a.ok()`.
#define CHECK(cond, msg)                                       \
  do {                                                         \
    if (!(cond)) return std::string(msg) + " (" #cond ")\n";   \
  } while (0)

// The fake interface is "sltest0", so our table is "skylace-sltest0".
constexpr const char* kTable = "skylace-sltest0";

// Runs cmd with stderr merged into stdout. Returns "" on exit status 0, otherwise the command
// followed by its output, so the result can be passed straight to TRY.
std::string Sh(const std::string& cmd) {
  int st = 0;
  std::string out = sltest::Shell(cmd + " 2>&1", &st);
  return st == 0 ? "" : cmd + ": " + out;
}

// The table as nft lists it, or null when it does not exist.
json Table(const std::string& family, const std::string& name) {
  // Any non-zero status from nft, such as a missing table, becomes null. With exceptions off,
  // unparsable output yields a discarded value rather than throwing; Rules treats that as an empty
  // table.
  int st = 0;
  std::string out = sltest::Shell("nft -j list table " + family + " " + name + " 2>/dev/null", &st);
  if (st != 0) return nullptr;
  return json::parse(out, nullptr, false);
}

// One rule flattened out of the `nft -j` listing, so tests can match its chain, its comment and
// substrings of its expressions.
struct Listed {
  std::string chain;
  std::string comment;
  std::string text;  // the rule's expressions as JSON text
};

// Walks the "nftables" array and keeps only the "rule" entries, skipping metainfo, table, chain
// and set entries. A rule without a comment gets "", which the leftover check after the deletes
// relies on. A null table yields an empty vector.
std::vector<Listed> Rules(const json& table) {
  std::vector<Listed> out;
  if (!table.is_object()) return out;
  for (const auto& o : table["nftables"]) {
    if (!o.contains("rule")) continue;
    const auto& r = o["rule"];
    out.push_back({r["chain"], r.value("comment", ""), r["expr"].dump()});
  }
  return out;
}

// Keeps the rules of one chain in the order nft lists them.
std::vector<Listed> RulesIn(const json& table, const std::string& chain) {
  std::vector<Listed> out;
  for (auto& r : Rules(table))
    if (r.chain == chain) out.push_back(r);
  return out;
}

// Returns the first rule whose comment matches, or null if none does. The pointer points into
// rules, so that vector must outlive every use of the pointer.
const Listed* ByComment(const std::vector<Listed>& rules, const std::string& comment) {
  for (const auto& r : rules)
    if (r.comment == comment) return &r;
  return nullptr;
}

// A plain substring test. The content checks on rule JSON are therefore loose: "22" would also
// match inside "22022".
bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Builds a Port from the given values and dereferences NewPort's result without checking it, so
// callers pass only valid port lists.
Port P(std::vector<int> v) { return *NewPort(v); }

std::shared_ptr<Manager> NewManager(bool userspace = false) {
  auto m = Manager::Create(std::make_shared<fwtest::FakeIface>("100.64.0.1/16", "fd00::1/64", userspace));
  return m ? *m : nullptr;
}

// Another program's table, and a stale one of ours from an earlier run.
std::string Neighbours() {
  // The first three commands build a foreign table with a commented rule, used to prove the
  // manager never touches it. The last three create a table under our own name with a "stale"
  // rule, which Init is expected to remove.
  TRY(Sh("nft add table inet other"));
  TRY(Sh("nft 'add chain inet other in { type filter hook input priority 10 ; }'"));
  TRY(Sh("nft add rule inet other in tcp dport 4444 accept comment keep-me"));
  TRY(Sh(std::string("nft add table inet ") + kTable));
  TRY(Sh(std::string("nft add chain inet ") + kTable + " leftover"));
  TRY(Sh(std::string("nft add rule inet ") + kTable + " leftover accept comment stale"));
  return "";
}

TEST(NftablesManager, InstallsAndRemovesEveryKindOfRule) {
  REQUIRE_ROOT();
  sltest::TempDir dir;
  const std::string statePath = dir.path() + "/state.json";
  // RunIsolated runs the lambda. The string it returns is the failure message, empty on success,
  // which EXPECT_EQ checks at the end.
  std::string res = sltest::RunIsolated([&]() -> std::string {
    TRY(Neighbours());
    // Snapshot of the foreign table as JSON, compared byte for byte after Close.
    const std::string otherBefore = Table("inet", "other").dump();
    statemanager::Manager sm(statePath);
    auto m = NewManager();
    CHECK(m, "create");
    CHECK(m->Table() == kTable, "table name " + m->Table());
    // Init must replace the stale table from Neighbours and record the table name in the state
    // file, as the next two checks show.
    if (Error e = m->Init(&sm)) return "init: " + e.Message();
    CHECK(!Has(Table("inet", kTable).dump(), "stale"), "the stale table of an earlier run is gone");
    CHECK(Has(sltest::Shell("cat " + statePath), kTable), "the state file names the table");

    // Peer rules: accept and deny chains, both families, ports and ranges.
    auto a = m->AddFilterRule("pol-1", {*Prefix::Parse("100.64.0.2/32"), *Prefix::Parse("100.64.0.3/32")},
                              Network{}, "tcp", std::nullopt, P({22}), ActionAccept);
    CHECK(a.ok(), "accept rule: " + (a.ok() ? "" : a.error().Message()));
    // The same sources in the other order, under a new policy id, must return the very rule object
    // already installed (pointer equality) instead of adding a second rule.
    auto again = m->AddFilterRule("pol-2", {*Prefix::Parse("100.64.0.3/32"), *Prefix::Parse("100.64.0.2/32")},
                                  Network{}, "tcp", std::nullopt, P({22}), ActionAccept);
    CHECK(again.ok() && again->get() == a->get(), "an identical rule is the installed one");
    // A drop rule with the port range 1000–2000. It must land in deny-in and be listed as a
    // "range" expression.
    auto d = m->AddFilterRule("pol-3", {*Prefix::Parse("100.64.0.9/32")}, Network{}, "udp", std::nullopt,
                              P({1000, 2000}), ActionDrop);
    CHECK(d.ok(), "drop rule");
    // A v6 source with protocol "icmp" must be listed as ipv6-icmp.
    auto v6 = m->AddFilterRule("pol-4", {*Prefix::Parse("fd00::9/128")}, Network{}, "icmp", std::nullopt,
                               std::nullopt, ActionAccept);
    CHECK(v6.ok(), "v6 rule");
    auto all = m->AddFilterRule("pol-5", {*Prefix::Parse("0.0.0.0/0")}, Network{}, "all", P({53}), std::nullopt,
                                ActionAccept);
    CHECK(all.ok(), "accept-all-sources rule");
    // An empty source list is refused with ErrNoSources.
    auto none = m->AddFilterRule("x", {}, Network{}, "tcp", std::nullopt, std::nullopt, ActionAccept);
    CHECK(!none.ok() && Is(none.error(), ErrNoSources), "no sources");
    // Route rules: a prefix and a domain set.
    Network routed;
    // A rule with a destination prefix is a route rule and is expected in allow-fwd.
    routed.prefix = *Prefix::Parse("198.19.0.0/16");
    auto r = m->AddFilterRule("pol-6", {*Prefix::Parse("100.64.0.0/16")}, routed, "all", std::nullopt, std::nullopt,
                              ActionAccept);
    CHECK(r.ok(), "route rule");
    Network domains;
    // A domain set. UpdateSet must split the prefixes by family: the v4 prefix into the named set,
    // the v6 prefix into the set with the "-v6" suffix.
    domains.set = NewDomainSet({"a.example", "b.example"});
    auto ds = m->AddFilterRule("pol-7", {*Prefix::Parse("100.64.0.0/16")}, domains, "tcp", std::nullopt, P({443}),
                               ActionAccept);
    CHECK(ds.ok(), "domain set rule: " + (ds.ok() ? "" : ds.error().Message()));
    if (Error e = m->UpdateSet(domains.set, {*Prefix::Parse("198.19.5.0/24"), *Prefix::Parse("fd00:5::/64")}))
      return "update set: " + e.Message();
    // A v6 destination paired with v4 sources must be refused.
    Network mismatch;
    mismatch.prefix = *Prefix::Parse("fd00:9::/64");
    CHECK(!m->AddFilterRule("pol-8", {*Prefix::Parse("100.64.0.0/16")}, mismatch, "all", std::nullopt, std::nullopt,
                            ActionAccept)
               .ok(),
          "a v6 destination for v4 sources is refused");
    // NAT.
    ForwardRule fwd{"tcp", P({8080}), *IPAddr::Parse("198.19.0.7"), P({80})};
    auto dn = m->AddDNATRule(fwd);
    CHECK(dn.ok(), "port forward");
    // Redirects 22 to 22022 in prerouting. The next line redirects 53 to 5053, which must appear
    // in output-nat.
    if (Error e = m->AddInboundDNAT(*IPAddr::Parse("100.64.0.1"), "tcp", 22, 22022)) return "inbound: " + e.Message();
    if (Error e = m->AddOutputDNAT(*IPAddr::Parse("100.64.0.1"), "tcp", 53, 5053)) return "output: " + e.Message();
    // A returned Error is truthy, so this checks that the icmp redirect is refused.
    CHECK(m->AddOutputDNAT(*IPAddr::Parse("100.64.0.1"), "icmp", 53, 5053), "only TCP and UDP redirect");
    RouterPair pair{"route-1", Network{{}, *Prefix::Parse("100.64.0.0/16")}, Network{{}, *Prefix::Parse("198.19.0.0/16")},
                    true, false, false};
    // The check on the listing expects exactly one postrouting rule, containing masquerade and the
    // destination prefix.
    if (Error e = m->AddNatRule(pair)) return "nat: " + e.Message();
    // EnableRouting must add a "jump deny-fwd" to acl-fwd; DisableRouting must remove it.
    if (Error e = m->EnableRouting()) return "routing: " + e.Message();

    // All the content checks below read one listing taken after every addition.
    json t = Table("inet", kTable);
    auto in = RulesIn(t, "allow-in");
    // Each rule carries its rule ID as its nft comment; that comment is how ByComment finds it.
    const Listed* la = ByComment(in, (*a)->ID());
    CHECK(la, "accept rule listed under its id " + (*a)->ID() + "\n" + t.dump());
    CHECK(Has(la->text, "100.64.0.2") && Has(la->text, "\"dport\"") && Has(la->text, "22") &&
              Has(la->text, "accept"),
          "accept rule content: " + la->text);
    const Listed* ld = ByComment(RulesIn(t, "deny-in"), (*d)->ID());
    CHECK(ld && Has(ld->text, "\"range\":[1000,2000]") && Has(ld->text, "drop"), "drop rule in the deny chain");
    const Listed* l6 = ByComment(in, (*v6)->ID());
    CHECK(l6 && Has(l6->text, "fd00::9") && Has(l6->text, "ipv6-icmp"), "v6 icmp rule");
    const Listed* lall = ByComment(in, (*all)->ID());
    CHECK(lall && Has(lall->text, "nfproto") && Has(lall->text, "\"sport\"") && !Has(lall->text, "saddr"),
          "any-source rule matches the family, not an address: " + (lall ? lall->text : ""));
    auto fwdRules = RulesIn(t, "allow-fwd");
    const Listed* lr = ByComment(fwdRules, (*r)->ID());
    CHECK(lr && Has(lr->text, "198.19.0.0") && Has(lr->text, "daddr"), "route rule");
    const Listed* lds = ByComment(fwdRules, (*ds)->ID());
    CHECK(lds && Has(lds->text, "@" + domains.set.HashedName()), "domain rule uses the named set");
    CHECK(Has(sltest::Shell(std::string("nft list set inet ") + kTable + " " + domains.set.HashedName()),
              "198.19.5.0/24"),
          "set filled");
    CHECK(Has(sltest::Shell(std::string("nft list set inet ") + kTable + " " + domains.set.HashedName() + "-v6"),
              "fd00:5::/64"),
          "v6 set filled");
    auto pre = RulesIn(t, "prerouting");
    // Exactly two prerouting rules. The texts are concatenated so the checks do not depend on the
    // listing order.
    CHECK(pre.size() == 2, "port forward and inbound redirect: " + t.dump());
    CHECK(Has(pre[0].text + pre[1].text, "198.19.0.7") && Has(pre[0].text + pre[1].text, "22022"), "dnat targets");
    auto outNat = RulesIn(t, "output-nat");
    CHECK(outNat.size() == 1 && Has(outNat[0].text, "5053"), "output redirect");
    auto post = RulesIn(t, "postrouting");
    CHECK(post.size() == 1 && Has(post[0].text, "masquerade") && Has(post[0].text, "198.19.0.0"), "masquerade");
    CHECK(Has(sltest::Shell(std::string("nft list chain inet ") + kTable + " acl-fwd"), "jump deny-fwd"),
          "routing enabled");

    // Deleting takes each away again.
    for (auto* rule : {&*a, &*d, &*v6, &*all, &*r, &*ds})
      if (Error e = m->DeleteFilterRule(*rule)) return "delete: " + e.Message();
    // A second delete of the same rule must return an error.
    CHECK(m->DeleteFilterRule(*a), "a second delete finds no rule");
    if (Error e = m->DeleteDNATRule(*dn)) return "delete dnat: " + e.Message();
    if (Error e = m->RemoveInboundDNAT(*IPAddr::Parse("100.64.0.1"), "tcp", 22, 22022)) return e.Message();
    if (Error e = m->RemoveOutputDNAT(*IPAddr::Parse("100.64.0.1"), "tcp", 53, 5053)) return e.Message();
    if (Error e = m->RemoveNatRule(pair)) return e.Message();
    if (Error e = m->DisableRouting()) return e.Message();
    // After all removals no commented rule may remain. Rules without a comment are allowed to
    // stay.
    t = Table("inet", kTable);
    for (const auto& l : Rules(t))
      CHECK(l.comment.empty(), "rule left behind: " + l.chain + " " + l.comment);
    CHECK(!Has(sltest::Shell(std::string("nft list chain inet ") + kTable + " acl-fwd"), "jump deny-fwd"),
          "routing disabled");

    // Close must delete the whole table and its state record. A second Close returns no error.
    if (Error e = m->Close(&sm)) return "close: " + e.Message();
    CHECK(Table("inet", kTable).is_null(), "table gone after Close");
    CHECK(!m->Close(&sm), "Close twice");
    CHECK(Table("inet", "other").dump() == otherBefore, "the other table is untouched");
    CHECK(!Has(sltest::Shell("cat " + statePath), kTable), "the state record is gone");
    return "";
  });
  EXPECT_EQ(res, "");
}

TEST(NftablesManager, ACrashIsCleanedUpAtTheNextStart) {
  REQUIRE_ROOT();
  sltest::TempDir dir;
  const std::string statePath = dir.path() + "/state.json";
  std::string res = sltest::RunIsolated([&]() -> std::string {
    TRY(Neighbours());
    const std::string otherBefore = Table("inet", "other").dump();
    {
      // The scope ends without Close, standing in for a crash. The check below confirms the table
      // survives the destruction of both m and sm.
      statemanager::Manager sm(statePath);
      auto m = NewManager();
      if (Error e = m->Init(&sm)) return "init: " + e.Message();
      auto a = m->AddFilterRule("p", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "all", std::nullopt,
                                std::nullopt, ActionAccept);
      CHECK(a.ok(), "rule");
      // The process dies here: nothing is closed.
    }
    CHECK(!Rules(Table("inet", kTable)).empty(), "a crashed run leaves its table");

    // A fresh state manager on the same file plays the next start. State is registered before
    // PerformCleanup, and PersistState writes the cleared record, so no saved names remain.
    statemanager::Manager sm(statePath);
    sm.RegisterState<State>();
    if (Error e = sm.PerformCleanup()) return "cleanup: " + e.Message();
    if (Error e = sm.PersistState(Background())) return "persist: " + e.Message();
    CHECK(Table("inet", kTable).is_null(), "the clean-up deletes the table");
    CHECK(Table("inet", "other").dump() == otherBefore, "the other table is untouched");
    auto names = sm.GetSavedStateNames();
    CHECK(names.ok() && names->empty(), "the record is cleared");

    // A state file naming someone else's table never deletes it.
    State foreign("inet", "other");
    // Cleanup of a State naming the foreign table returns no error yet leaves that table in place.
    // DeleteTable with the same name returns an error.
    CHECK(!foreign.Cleanup(), "cleanup of a foreign name succeeds without doing anything");
    CHECK(!Table("inet", "other").is_null(), "foreign table kept");
    CHECK(DeleteTable("other"), "DeleteTable refuses foreign names");
    return "";
  });
  EXPECT_EQ(res, "");
}

// Real packets from a second namespace over a veth pair whose local end is
// the mesh interface.
TEST(NftablesManager, FiltersTrafficFromTheMeshInterface) {
  REQUIRE_ROOT();
  std::string res = sltest::RunIsolated([&]() -> std::string {
    // The peer namespace's veth has its local end named sltest0, the fake interface's name, so the
    // manager's rules apply to it. Peer address .2 is the admitted source and .3 the other one.
    TRY(Sh("ip netns add slpeer"));
    TRY(Sh("ip link add sltest0 type veth peer name p0 netns slpeer"));
    TRY(Sh("ip addr add 100.64.0.1/16 dev sltest0 && ip link set sltest0 up"));
    TRY(Sh("ip -n slpeer addr add 100.64.0.2/16 dev p0 && ip -n slpeer addr add 100.64.0.3/16 dev p0"));
    TRY(Sh("ip -n slpeer link set p0 up && ip -n slpeer link set lo up"));
    // Two listeners here; connect() answers whether a SYN got through.
    static const char* kServe =
        "python3 -c 'import socket,threading,time\n"
        "def serve(p):\n"
        " s=socket.socket(); s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1); s.bind((\"100.64.0.1\",p)); "
        "s.listen(16)\n"
        " while True: s.accept()[0].close()\n"
        "for p in (7000,7001): threading.Thread(target=serve,args=(p,),daemon=True).start()\n"
        "time.sleep(50)' >/dev/null 2>&1 &";
    // Starts a background listener on 7000 and 7001 that accepts and closes connections, then
    // exits after 50 seconds. The trailing & lets Shell return at once.
    sltest::Shell(kServe);
    // From the peer namespace, binds the given source address and connects with a one-second
    // timeout. A dropped SYN times out, prints SHUT, and yields false.
    auto reach = [](const char* src, int port) {
      std::string cmd = Sprintf(
          "ip netns exec slpeer python3 -c 'import socket,sys\n"
          "s=socket.socket(); s.settimeout(1); s.bind((\"%s\",0))\n"
          "try:\n s.connect((\"100.64.0.1\",%d)); print(\"OPEN\")\n"
          "except Exception as e: print(\"SHUT\", e)'",
          src, port);
      return Has(sltest::Shell(cmd), "OPEN");
    };
    // Waits up to 50 × 100 ms = 5 s for the listener to come up.
    for (int i = 0; i < 50 && !reach("100.64.0.2", 7000); ++i) usleep(100000);
    CHECK(reach("100.64.0.2", 7000), "listener reachable before the firewall");

    auto m = NewManager();
    // With a null state manager nothing is recorded.
    if (Error e = m->Init(nullptr)) return "init: " + e.Message();
    // Once initialised, the mesh interface drops everything that no rule admits.
    CHECK(!reach("100.64.0.2", 7000), "without rules the mesh interface admits nothing");
    auto a = m->AddFilterRule("p", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "tcp", std::nullopt, P({7000}),
                              ActionAccept);
    CHECK(a.ok(), "rule");
    CHECK(reach("100.64.0.2", 7000), "the admitted source and port pass");
    CHECK(!reach("100.64.0.3", 7000), "another source is dropped");
    CHECK(!reach("100.64.0.2", 7001), "another port is dropped");
    auto deny = m->AddFilterRule("q", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "all", std::nullopt,
                                 std::nullopt, ActionDrop);
    CHECK(deny.ok(), "deny rule");
    // The drop rule is added after the accept rule yet still blocks the connection.
    CHECK(!reach("100.64.0.2", 7000), "a deny rule wins over an accept rule added before it");
    if (Error e = m->DeleteFilterRule(*deny)) return e.Message();
    CHECK(reach("100.64.0.2", 7000), "deleting the deny rule admits again");
    if (Error e = m->Close(nullptr)) return e.Message();
    // After Close, even the source that no rule ever admitted gets through.
    CHECK(reach("100.64.0.3", 7000), "after Close nothing of ours filters");
    sltest::Shell("ip netns del slpeer");
    return "";
  }, 120);
  EXPECT_EQ(res, "");
}

// Collects the default logger's output at debug level for its lifetime. The mutex guards text_
// against writes from other threads. The destructor points output back at fd 2, which replaces the
// writer capturing this, and restores the previous level.
class Logs {
 public:
  Logs() : level_(log::Default().GetLevel()) {
    log::Default().SetLevel(log::Level::Debug);
    log::Default().SetWriter([this](std::string_view l) {
      std::lock_guard lk(mu_);
      text_.append(l);
    });
  }
  ~Logs() {
    log::Default().SetOutputFd(2);
    log::Default().SetLevel(level_);
  }
  bool Contains(const std::string& s) {
    std::lock_guard lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  log::Level level_;
  std::mutex mu_;
  std::string text_;
};

// Backend choice with nftables present (a private namespace) and absent (a
// failing probe, as on a host without nf_tables).
TEST(NftablesFactory, ChoosesNftablesOrSaysWhyNot) {
  // Four cases: kernel or userspace WireGuard, each with nftables present or absent.
  REQUIRE_ROOT();
  std::string res = sltest::RunIsolated([&]() -> std::string {
    struct Case {
      const char* name;
      bool userspace;
      bool nftAbsent;
      const char* wantLog;
      bool wantNft;
    } cases[] = {
        {"kernel wireguard, nftables here", false, false, "creating an nftables firewall manager", true},
        {"userspace wireguard, nftables here", true, false, "creating an nftables firewall manager", true},
        {"kernel wireguard, no nftables", false, true, "nftables is not usable on this host: no nf_tables", false},
        {"userspace wireguard, no nftables", true, true, "no native firewall backend available", false},
    };
    for (const auto& c : cases) {
      // A fresh Logs per case, so each case's log is checked on its own.
      Logs logs;
      // A null v6 address gives the fake interface no v6 prefix.
      auto ifc = std::make_shared<fwtest::FakeIface>("100.64.0.1/16", nullptr, c.userspace);
      NewFirewallOptions o;
      o.iface = ifc;
      // Overriding the probe with an error stands in for a host without nf_tables. Its message
      // must reach the log and, for kernel WireGuard, the returned error.
      if (c.nftAbsent) o.probeNftables = [] { return NewError("no nf_tables"); };
      auto fw = NewFirewall(o);
      CHECK(logs.Contains(c.wantLog), std::string(c.name) + ": log");
      // Only kernel WireGuard without nftables must fail. The userspace case still gets a working
      // firewall, just not the nftables one.
      if (!c.userspace && c.nftAbsent) {
        CHECK(!fw.ok() && Is(fw.error(), ErrNoFirewallManager), std::string(c.name) + ": error");
        CHECK(Has(fw.error().Message(), "no nf_tables"), std::string(c.name) + ": the reason is named");
        continue;
      }
      CHECK(fw.ok(), std::string(c.name) + ": " + (fw.ok() ? "" : fw.error().Message()));
      // The nftables backend is recognised by a dynamic_cast to Manager.
      const bool isNft = dynamic_cast<Manager*>(fw->get()) != nullptr;
      CHECK(isNft == c.wantNft, std::string(c.name) + ": backend");
      // A table must exist only when the nftables backend is chosen.
      CHECK(c.wantNft ? !Table("inet", kTable).is_null() : true, std::string(c.name) + ": table");
      // Userspace WireGuard always gets a filter: hooks-only beside nftables.
      CHECK(ifc->setFilterCalls == (c.userspace ? 1 : 0), std::string(c.name) + ": filter installs");
      // Each case is closed so that the next one starts without our table.
      if (Error e = (*fw)->Close(nullptr)) return e.Message();
      CHECK(Table("inet", kTable).is_null(), std::string(c.name) + ": table removed");
    }
    return "";
  });
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace sl::firewall::nftables
