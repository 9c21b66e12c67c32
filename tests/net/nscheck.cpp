// Runs inside a network namespace that net_test created (through
// "ip netns exec"), so that marks and policy rules never touch the host.
// Prints key=value lines and exits 0 when every check of the mode held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "net/net.hpp"
#include "core/format.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "support/process.hpp"
#include "tools/meshlab/lab.hpp"

using namespace sl;

namespace {

// Reads the socket's SO_MARK. A failed read returns 0xFFFFFFFF instead of 0, so it does not look
// like a legacy-mode socket that has no mark.
uint32_t MarkOf(int fd) {
  uint32_t mark = 0;
  socklen_t len = sizeof(mark);
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len) != 0) return 0xFFFFFFFF;
  return mark;
}

// Prints the reason as one more key=value line for the calling test and returns 1, so a check can
// end with "return Fail(...)".
int Fail(const std::string& why) {
  std::printf("fail=%s\n", why.c_str());
  return 1;
}

// A TCP listener on loopback; returns its port.
int Listen(int* port) {
  // The address is value-initialised, so sin_port is 0 and the kernel picks a free port;
  // getsockname below reads that port back.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog of 4 is enough: the only client is the single DialTCP below, and its handshake
  // completes in the kernel without an accept call.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Checks that routing detection agrees with the expected mode. Then checks that a dialled TCP
// socket, a UDP listener and a plain socket passed to SetSocketMark all carry the control-plane
// mark in advanced mode and no mark in legacy mode. Every value is printed before any mismatch
// fails, so the driver sees all three.
int Sockets(bool wantAdvanced) {
  bool advanced = net::DetectAdvancedRouting();
  std::printf("advanced=%d\n", advanced ? 1 : 0);
  if (advanced != wantAdvanced) return Fail("routing mode");
  int port = 0;
  int lfd = Listen(&port);
  if (lfd < 0) return Fail("listen");
  auto conn = net::DialTCP(Background(), "127.0.0.1:" + std::to_string(port));
  if (!conn) return Fail("dial: " + conn.error().Message());
  // Legacy mode expects mark 0, which is what an unmarked socket reports.
  uint32_t want = wantAdvanced ? net::ControlPlaneMark() : 0;
  uint32_t tcpMark = MarkOf((*conn)->fd());
  std::printf("tcp_mark=%#x\n", tcpMark);
  auto udp = net::ListenUDP("udp4", "127.0.0.1:0");
  if (!udp) return Fail("listen udp: " + udp.error().Message());
  uint32_t udpMark = MarkOf((*udp)->fd());
  std::printf("udp_mark=%#x\n", udpMark);
  // An existing socket gets the mark the same way.
  int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A non-empty Error is the failure case here.
  if (Error err = net::SetSocketMark(plain)) return Fail("set mark: " + err.Message());
  uint32_t setMark = MarkOf(plain);
  std::printf("set_mark=%#x\n", setMark);
  close(plain);
  close(lfd);
  // The mismatches are checked only after all three marks are printed, so one failing line still
  // shows the others' values.
  if (tcpMark != want || udpMark != want || setMark != want) return Fail("mark");
  // Legacy ids exist exactly when marks are not used.
  if ((*conn)->ID().empty() != wantAdvanced) return Fail("connection id");
  return 0;
}

// Finds the nft listing line whose comment matches and returns the number after "packets ". For
// example, in `tcp dport 40000 ... counter packets 12 bytes 720 comment "marked"` it returns 12,
// because stoull stops at the space. The needle includes the leading quote, so "\"marked\"" does
// not match inside "\"unmarked\"". UINT64_MAX means the comment or the counter is absent.
uint64_t Counter(const std::string& listing, const std::string& comment) {
  size_t at = listing.find(comment);
  if (at == std::string::npos) return UINT64_MAX;
  // On the first line rfind gives npos, and npos + 1 wraps to 0, so the substring starts at the
  // top of the listing.
  size_t line = listing.rfind('\n', at);
  std::string l = listing.substr(line + 1, at - line);
  size_t p = l.find("packets ");
  if (p == std::string::npos) return UINT64_MAX;
  return std::stoull(l.substr(p + 8));
}

// Starts a lab management server on loopback and loads two nft output counters for its port: one
// for packets with the control-plane mark and one for all others. It then registers a peer through
// a client with protectedDial. It passes only if marked packets were seen, no unmarked ones were
// seen, and the peer got its expected address.
int Management() {
  if (!net::DetectAdvancedRouting()) return Fail("advanced routing unavailable in the namespace");
  meshlab::LabOptions o;
  o.listen = "127.0.0.1:0";
  o.setupKeys.push_back({"a2c8e62b-38f5-4553-b31e-dd66c696cebb", "k", true, std::nullopt});
  auto lab = meshlab::Lab::Start(o);
  if (!lab) return Fail("lab: " + lab.error().Message());
  std::string addr = (*lab)->ManagementAddr();
  // The port follows the last colon of the listen address, which was asked for as port 0 and is
  // resolved by the lab.
  std::string port = addr.substr(addr.rfind(':') + 1);
  char mark[32];
  std::snprintf(mark, sizeof(mark), "%#x", net::ControlPlaneMark());
  // The counter rules have no verdict, so traffic still flows and is only counted. The filter hook
  // on output sees the client's outgoing packets.
  std::string rules = "table inet sltest {\n chain out {\n  type filter hook output priority 0;\n"
                      "  tcp dport " + port + " meta mark " + mark + " counter comment \"marked\"\n"
                      "  tcp dport " + port + " meta mark != " + mark + " counter comment \"unmarked\"\n }\n}\n";
  FILE* f = std::fopen("/dev/shm/sltest-nft.rules", "w");
  if (!f) return Fail("write rules");
  std::fputs(rules.c_str(), f);
  std::fclose(f);
  auto nft = sltest::RunProcess("/usr/sbin/nft", {"-f", "/dev/shm/sltest-nft.rules"});
  // The rules file is removed right after loading, whatever nft returned.
  unlink("/dev/shm/sltest-nft.rules");
  if (nft.exitStatus != 0) return Fail("nft: " + nft.err);

  mgmt::ClientOptions co;
  co.protectedDial = true;
  co.dialTimeout = std::chrono::seconds(10);
  auto c = mgmt::NewClient(Background(), addr, false, WgKey::GeneratePrivate(), co);
  if (!c) return Fail("client: " + c.error().Message());
  mgmt::SystemInfo info;
  info.hostname = "ns-peer";
  // The setup key matches the one the lab was started with, so registration can succeed.
  auto r = (*c)->Register(Background(), "a2c8e62b-38f5-4553-b31e-dd66c696cebb", "", info, "", {});
  if (!r) return Fail("register: " + r.error().Message());
  std::printf("address=%s\n", (*r)->peerconfig().address().c_str());
  (void)(*c)->Close();
  // The counters are read after Close, so packets sent while tearing down the connection are
  // counted too and must also be marked.
  auto list = sltest::RunProcess("/usr/sbin/nft", {"list", "table", "inet", "sltest"});
  uint64_t marked = Counter(list.out, "\"marked\""), unmarked = Counter(list.out, "\"unmarked\"");
  std::printf("marked_packets=%llu\nunmarked_packets=%llu\n", static_cast<unsigned long long>(marked),
              static_cast<unsigned long long>(unmarked));
  // UINT64_MAX means the rule line was not found in the listing, which counts as a failure just
  // like zero packets.
  if (marked == 0 || marked == UINT64_MAX) return Fail("no marked packets to the management port");
  if (unmarked != 0) return Fail("unmarked packets to the management port");
  if ((*r)->peerconfig().address() != "100.64.0.1/16") return Fail("address");
  return 0;
}

}  // namespace

// The first argument picks the check. The exit status is 0 when every check held, 1 after a Fail,
// and 2 for an unknown mode.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Line buffering pushes each key=value line out as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (mode == "advanced") return Sockets(true);
  if (mode == "legacy") return Sockets(false);
  if (mode == "management") return Management();
  if (mode == "fwmark") {
    // This mode only reports both marks; nothing is checked.
    std::printf("control=%#x upper=%#x\n", net::ControlPlaneMark(), net::DataPlaneMarkUpper());
    return 0;
  }
  std::fprintf(stderr, "usage: net_nscheck advanced|legacy|management|fwmark\n");
  return 2;
}
