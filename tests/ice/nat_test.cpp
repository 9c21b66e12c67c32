// Two agents behind two masquerading routers, in namespaces of the test's
// own, with coturn as the STUN server between them: they find each other
// through server-reflexive candidates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>

#include "coturn.hpp"
#include "ice/agent.hpp"
#include "ice/udp_mux.hpp"
#include "support/netns.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;
using sltest::Shell;

// Runs f with this thread inside the named namespace; sockets made there
// stay there.
template <class F>
auto InNetns(const std::string& name, F f) {
  // Opens the thread's own network namespace first, because setns acts on the calling thread only
  // and this handle is how the thread gets back after f.
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // The names are those made by `ip netns add`, which keeps a handle for each under /run/netns.
  int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ::setns(target, CLONE_NEWNET);
  // f runs between the two setns calls, so any socket it creates belongs to the target namespace
  // even after this thread has switched back.
  auto r = f();
  ::setns(self, CLONE_NEWNET);
  ::close(target);
  ::close(self);
  return r;
}

// Returns an empty string when every step worked, otherwise a message beginning with "topology: "
// or "write script".
std::string BuildTopology() {
  // root (the "internet", coturn) -- routerA (masquerade) -- peerA, and the
  // same for B.
  const char* script = R"(set -e
for s in a b; do
  ip netns add r$s; ip netns add p$s
done
ip link add wa type veth peer name wan netns ra
ip link add wb type veth peer name wan netns rb
ip addr add 198.18.1.1/24 dev wa; ip link set wa up
ip addr add 198.18.2.1/24 dev wb; ip link set wb up
ip addr add 198.18.0.1/32 dev lo
# The "internet" swallows what it cannot route (coturn stops relaying for an
# allocation whose sends fail with "network unreachable").
ip netns add sink
ip link add void type veth peer name drain netns sink
ip addr add 198.18.9.1/24 dev void; ip link set void up; ip -n sink link set drain up
ip neigh add 198.18.9.2 lladdr 02:00:00:00:00:01 dev void
ip route add default via 198.18.9.2
sysctl -qw net.ipv4.ip_forward=1
for s in a b; do
  n=1; [ $s = b ] && n=2
  ip -n r$s link set lo up
  ip -n r$s addr add 198.18.$n.2/24 dev wan; ip -n r$s link set wan up
  ip -n r$s route add default via 198.18.$n.1
  ip netns exec r$s sysctl -qw net.ipv4.ip_forward=1
  ip link add lan netns r$s type veth peer name eth0 netns p$s
  ip -n r$s addr add 10.0.$n.1/24 dev lan; ip -n r$s link set lan up
  ip -n p$s link set lo up
  ip -n p$s addr add 10.0.$n.2/24 dev eth0; ip -n p$s link set eth0 up
  ip -n p$s route add default via 10.0.$n.1
  ip netns exec r$s nft add table ip nat
  ip netns exec r$s nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'
  ip netns exec r$s nft add rule ip nat post oifname wan masquerade
  # Like a home router: unsolicited datagrams to the router itself are
  # dropped before conntrack confirms them, so an early check from the other
  # side cannot claim the port our own mapping needs.
  ip netns exec r$s nft add table ip filter
  ip netns exec r$s nft 'add chain ip filter input { type filter hook input priority 0 ; }'
  ip netns exec r$s nft add rule ip filter input iifname wan meta l4proto udp drop
done
echo ok)";
  FILE* f = std::fopen("/run/topology.sh", "w");
  if (!f) return "write script";
  std::fputs(script, f);
  std::fclose(f);
  int status = -1;
  // With set -e the script stops at its first failing command, and 2>&1 puts that command's
  // complaint into out, so a nonzero status comes back with the reason attached.
  std::string out = Shell("sh /run/topology.sh 2>&1", &status);
  return status == 0 ? "" : "topology: " + out;
}

// The state of one agent in the test: connected and candidates are written from the agent's
// callbacks and read by the test thread, so both are guarded by mu, and cv wakes the test's wait.
struct Side {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Agent> agent;
  std::string ufrag, pwd;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  std::vector<Candidate> candidates;
};

// With blockDirect, UDP between the two routers is dropped and only a TURN
// relay on coturn can join them.
std::string RunPair(bool blockDirect) {
        if (auto e = BuildTopology(); !e.empty()) return e;
        // The rules go into the root namespace, which forwards between the routers' links wa and
        // wb; with both directions dropped, a check can only reach the other side through coturn
        // at 198.18.0.1.
        if (blockDirect) {
          int st = -1;
          std::string out = Shell(
              "nft add table ip filter && "
              "nft 'add chain ip filter forwarding { type filter hook forward priority 0 ; }' && "
              "nft add rule ip filter forwarding iifname wa oifname wb drop && "
              "nft add rule ip filter forwarding iifname wb oifname wa drop 2>&1",
              &st);
          if (st != 0) return "block: " + out;
        }
        sltest::Coturn::Options co;
        co.ip = IPAddr::V4(198, 18, 0, 1);
        sltest::Coturn turn(co);
        if (!turn.error().empty()) return "coturn: " + turn.error();
        // One address serves both URIs; only the TURN one carries the long-term user and password.
        URI stunURI = *ParseURI("stun:" + turn.addr().String());
        URI turnURI = *ParseURI("turn:" + turn.addr().String());
        turnURI.username = co.user;
        turnURI.password = co.password;

        Side a, b;
        a.ufrag = "ufragAAAAAAAAAAA";
        a.pwd = "passwordAAAAAAAAAAAAAAAAAAAAAAAA";
        b.ufrag = "ufragBBBBBBBBBBB";
        b.pwd = "passwordBBBBBBBBBBBBBBBBBBBBBBBB";
        // Returns false if either the mux or the agent cannot be made, and RunPair then reports
        // "agents".
        auto setup = [&](Side& s, const std::string& ns, const char* ip) -> bool {
          auto m = InNetns(ns, [&] { return UdpMux::Listen(IPAddrPort(*IPAddr::Parse(ip), 0), {}); });
          if (!m) return false;
          s.mux = *m;
          AgentConfig c;
          c.localUfrag = s.ufrag;
          c.localPwd = s.pwd;
          c.mux = s.mux;
          c.urls = {stunURI, turnURI};
          c.relayAcceptanceMinWait = 300ms;
          // TURN sockets are made inside the peer's namespace too, so relay traffic leaves through
          // the same router as the agent's other candidates.
          c.turnSocketFactory = [ns](int domain, int type) -> Result<int> {
            int fd = InNetns(ns, [&] { return ::socket(domain, type, 0); });
            if (fd < 0) return ErrnoError(errno);
            return fd;
          };
          auto ag = Agent::New(c);
          if (!ag) return false;
          s.agent = *ag;
          s.agent->OnConnectionStateChange([&s](ConnectionState st) {
            std::lock_guard lk(s.mu);
            if (st == ConnectionState::Connected) s.connected = true;
            s.cv.notify_all();
          });
          return true;
        };
        if (!setup(a, "pa", "10.0.1.2") || !setup(b, "pb", "10.0.2.2")) return "agents";
        // Every gathered candidate is both kept for the checks below and handed straight to the
        // other agent; the empty optional that ends gathering is ignored.
        auto trickle = [](Side& from, Side& to) {
          from.agent->OnCandidate([&from, &to](const std::optional<Candidate>& c) {
            if (!c) return;
            {
              std::lock_guard lk(from.mu);
              from.candidates.push_back(*c);
            }
            (void)to.agent->AddRemoteCandidate(*c);
          });
        };
        trickle(a, b);
        trickle(b, a);
        (void)a.agent->GatherCandidates();
        (void)b.agent->GatherCandidates();
        (void)a.agent->StartChecks(true, b.ufrag, b.pwd);
        (void)b.agent->StartChecks(false, a.ufrag, a.pwd);
        // Stays empty while every check passes; a later failure overwrites an earlier one, so only
        // the last reason is kept.
        std::string result;
        for (Side* s : {&a, &b}) {
          std::unique_lock lk(s->mu);
          if (!s->cv.wait_for(lk, 15s, [&] { return s->connected; })) result = "agents did not connect";
        }
        // On failure, the last 60000 characters of coturn's log, plus each agent's local
        // candidates and per-pair request and response counts, are appended to help diagnose the
        // failure.
        if (!result.empty()) {
          std::string log = turn.Log();
          if (log.size() > 60000) log = log.substr(log.size() - 60000);
          result += "\ncoturn:\n" + log;
          for (Side* s : {&a, &b}) {
            result += "\n" + s->ufrag + " local:";
            for (const auto& c : s->agent->GetLocalCandidates()) result += " [" + c.Marshal() + "]";
            for (const auto& p : s->agent->GetCandidatePairsStats())
              result += "\n  pair " + p.local.String() + " -> " + p.remote.String() + " " +
                        std::string(PairStateName(p.state)) + " sent=" + std::to_string(p.requestsSent) +
                        " resp=" + std::to_string(p.responsesReceived) + " req-in=" + std::to_string(p.requestsReceived);
          }
        }
        // Passing the relayed run only needs one side's selected local candidate to be Relay,
        // because a single relay is enough to join the two sides.
        if (result.empty() && blockDirect) {
          auto sel = a.agent->GetSelectedCandidatePair();
          auto selB = b.agent->GetSelectedCandidatePair();
          if (!sel || !selB) result = "no selected pair";
          else if (sel->first.type != CandidateType::Relay && selB->first.type != CandidateType::Relay)
            result = "neither side selected its relayed candidate";
          std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
          if (a.agent->Send(ping)) result = "send failed";
        } else if (result.empty()) {
          bool sawSrflx = false;
          {
            std::lock_guard lk(a.mu);
            for (const auto& c : a.candidates)
              if (c.type == CandidateType::ServerReflexive && c.address == "198.18.1.2" && c.relatedAddress == "10.0.1.2")
                sawSrflx = true;
          }
          if (!sawSrflx) result = "a has no server-reflexive candidate behind its router";
          auto sel = a.agent->GetSelectedCandidatePair();
          if (!sel) result = "no selected pair";
          else if (sel->first.type != CandidateType::Host || sel->second.address != "198.18.2.2")
            result = "a reaches b by " + sel->first.String() + " -> " + sel->second.String() +
                     ", not host to b's router";
          std::vector<uint8_t> ping{'p', 'i', 'n', 'g'};
          if (a.agent->Send(ping)) result = "send failed";
        }
        // The agents are closed before their namespaces are deleted, and coturn stops only when
        // turn goes out of scope at the return.
        a.agent->Close();
        b.agent->Close();
        // Deleting a namespace removes its veth ends, and with them their peers wa, wb and void in
        // the root namespace.
        Shell("for n in pa pb ra rb sink; do ip netns del $n; done");
        return result;
}

// RunPair returns an empty string only when every step and check passed, so anything else is the
// reason it failed.
TEST(NAT, AgentsConnectThroughServerReflexiveCandidates) {
  EXPECT_EQ(sltest::RunIsolated([] { return RunPair(false); }, 90), "");
}

TEST(NAT, AgentsConnectThroughATurnRelayWhenUDPBetweenThemIsBlocked) {
  EXPECT_EQ(sltest::RunIsolated([] { return RunPair(true); }, 90), "");
}

}  // namespace
}  // namespace sl::ice
