// Name resolution for dials into the overlay over kernel sockets (tun
// mode): the mesh's DNS server first, then the host's resolver.
#include "iface/netstack/resolve.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "dns/msg/message.hpp"

namespace sl::iface::netstack {
namespace {

using namespace std::chrono_literals;

// A DNS server on 127.0.0.1 that knows a few A records and answers
// NXDOMAIN for the rest; it counts the questions it got.
class LoopbackDNS {
 public:
  explicit LoopbackDNS(std::map<std::string, IPAddr> names) : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = IPAddrPort(IPAddr::V4(127, 0, 0, 1), ntohs(sa.sin_port));
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  IPAddrPort Addr() const { return addr_; }
  int Questions() const { return questions_.load(); }

 private:
  void Serve() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) continue;
      auto q = dns::Message::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!q || q->question.size() != 1) continue;
      ++questions_;
      dns::Message r;
      r.hdr.id = q->hdr.id;
      r.hdr.response = true;
      r.question = q->question;
      auto it = names_.find(q->question[0].name);
      if (it == names_.end()) {
        r.hdr.rcode = dns::rcode::NameError;
      } else if (q->question[0].qtype == dns::type::A) {
        dns::RR rr;
        rr.name = q->question[0].name;
        rr.type = dns::type::A;
        rr.ttl = 60;
        rr.data = dns::RdA{it->second};
        r.answer.push_back(rr);
      }
      auto wire = r.Pack();
      if (wire) ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, IPAddr> names_;
  int fd_ = -1;
  IPAddrPort addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

TEST(ResolveOverKernelSockets, MeshNamesFirstThenTheHostsResolver) {
  LoopbackDNS mesh({{"peer.mesh.test.", IPAddr::V4(100, 64, 0, 9)},
                    // The mesh's answer wins even where the host has one.
                    {"localhost.", IPAddr::V4(100, 64, 0, 99)}});
  struct Case {
    std::string host;
    bool withMesh;
    std::vector<std::string> want;  // any of them, first
    int questions;                  // the mesh server's, after this case
  };
  const std::vector<Case> cases = {
      {"peer.mesh.test", true, {"100.64.0.9"}, 2},   // A, then AAAA
      {"100.64.0.7", true, {"100.64.0.7"}, 2},        // a literal asks nobody
      {"localhost", true, {"100.64.0.99"}, 4},
      {"localhost", false, {"127.0.0.1", "::1"}, 4},  // no mesh server: the host's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.withMesh ? " with" : " without") + " the mesh's server");
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto r = ResolveHost(ctx, DialKernelUDP, c.withMesh ? mesh.Addr() : IPAddrPort(), c.host);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_FALSE(r->empty());
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), r->front().String()), c.want.end()) << r->front().String();
    EXPECT_EQ(mesh.Questions(), c.questions);
  }

  // A name the mesh does not know, with the host's resolver not asked: the
  // mesh's refusal is the answer's reason.
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  auto none = Lookup(ctx, DialKernelUDP, mesh.Addr(), "nobody.mesh.test");
  cancel();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "lookup nobody.mesh.test on " + mesh.Addr().String() + ": no such host");
}

TEST(ResolveOverKernelSockets, ASilentServerIsBoundedByTheContext) {
  // A bound socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const IPAddrPort silent(IPAddr::V4(127, 0, 0, 1), ntohs(sa.sin_port));
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  const auto start = SteadyClock::now();
  auto r = Lookup(ctx, DialKernelUDP, silent, "peer.mesh.test");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ::close(fd);
}

}  // namespace
}  // namespace sl::iface::netstack
