// Netstack mode end to end: our process's own stack on one side of a
// tunnel, wireguard-go over a kernel TUN in another namespace on the other.
#include "iface/netstack/netstack.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/format.hpp"
#include "core/random.hpp"
#include "iface/wgiface.hpp"
#include "support/netns.hpp"

namespace sl::iface {
namespace {

using sltest::RunIsolated;
using sltest::Shell;

TEST(Netstack, LastUsableIP) {
  EXPECT_EQ(netstack::LastUsableIP(*Prefix::Parse("100.64.0.0/10"))->String(), "100.127.255.254");
  EXPECT_EQ(netstack::LastUsableIP(*Prefix::Parse("10.0.0.0/24"))->String(), "10.0.0.254");
  EXPECT_EQ(netstack::LastUsableIP(*Prefix::Parse("10.0.0.77/24"))->String(), "10.0.0.254") << "host bits ignored";
  EXPECT_FALSE(netstack::LastUsableIP(*Prefix::Parse("10.0.0.1/32")).ok());
}

constexpr const char* kEchoServer = R"(
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('100.64.0.2', 7000)); s.listen(8)
def serve(c):
    while True:
        d = c.recv(65536)
        if not d: break
        c.sendall(d)
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

constexpr const char* kEchoClient = R"(
import socket, os, sys, threading
data = os.urandom(8 << 20)
c = socket.create_connection(('100.64.0.1', 7001), timeout=30)
got = bytearray()
def reader():
    while len(got) < len(data):
        d = c.recv(65536)
        if not d: break
        got.extend(d)
t = threading.Thread(target=reader); t.start()
c.sendall(data); t.join(60)
sys.exit(0 if bytes(got) == data else 1)
)";

// Writes the script under /run so that python3 in the far namespace can open it by the returned
// path.
std::string WriteScript(const std::string& name, const char* body) {
  std::string path = "/run/" + name;
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(body, f);
  std::fclose(f);
  return path;
}

// 8 MiB through an echo, written and read concurrently; returns MB/s or an
// error text.
std::string EchoThrough(netstack::Conn& c, double& mbps) {
  // 8 << 20 is 8,388,608 bytes, sent in 65536-byte chunks, so the writer makes 128 Write calls
  // when none fails.
  const size_t total = 8u << 20;
  std::vector<uint8_t> data(total);
  RandomBytes(data.data(), data.size());
  std::vector<uint8_t> got;
  got.reserve(total);
  auto start = std::chrono::steady_clock::now();
  Error werr;
  // Writing on a thread of its own while this one reads keeps the echo moving, since replies are
  // drained as they arrive; werr stops the loop at the first failed Write and is read here only
  // after join.
  std::thread writer([&] {
    for (size_t off = 0; off < total && !werr; off += 65536) {
      werr = c.Write(std::span<const uint8_t>(data.data() + off, std::min<size_t>(65536, total - off)));
    }
  });
  std::vector<uint8_t> buf(65536);
  while (got.size() < total) {
    auto n = c.Read(buf, std::chrono::seconds(30));
    // A read error or end of stream stops reading early; the shortfall then shows up as a mismatch
    // in the comparison below.
    if (!n) break;
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  writer.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The rate counts the 8 MiB once over the whole round trip: for example, 8,388,608 bytes in 2 s
  // gives about 4.2 MB/s.
  mbps = static_cast<double>(total) / secs / 1e6;
  if (werr) return "write: " + werr.Message();
  if (got != data) return Sprintf("echo differs: %d of %d bytes back", got.size(), total);
  return "";
}

TEST(Netstack, EightMebibyteEchoBothWaysWithWireguardGo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (Shell("command -v wireguard-go").empty()) GTEST_SKIP() << "needs wireguard-go";
  std::string failure = RunIsolated([]() -> std::string {
    // The far side: a namespace of its own behind a veth pair.
    Shell("ip netns add far && ip link add v0 type veth peer name v1 && ip link set v1 netns far");
    Shell("ip addr add 198.18.0.1/30 dev v0 && ip link set v0 up");
    Shell("ip -n far addr add 198.18.0.2/30 dev v1 && ip -n far link set v1 up && ip -n far link set lo up");
    WgKey ours = WgKey::GeneratePrivate(), theirs = WgKey::GeneratePrivate();
    Shell("mkdir -p /run/wireguard && echo " + theirs.String() + " > /run/far.key");
    // wireguard-go runs in the foreground of a background shell job; its control socket appears
    // under /run/wireguard once it is ready.
    Shell("ip netns exec far env WG_PROCESS_FOREGROUND=1 wireguard-go wgf >/dev/null 2>&1 &");
    // Polls for that socket up to 100 times at 50 ms, about 5 s, before configuring the device
    // through it.
    for (int i = 0; i < 100 && Shell("ls /run/wireguard/wgf.sock 2>/dev/null").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Shell("ip netns exec far wg set wgf private-key /run/far.key listen-port 51821 peer " + ours.PublicKey().String() +
          " allowed-ips 100.64.0.1/32 endpoint 198.18.0.1:51820");
    Shell("ip -n far addr add 100.64.0.2/16 dev wgf && ip -n far link set wgf up");
    std::string server = WriteScript("echo_server.py", kEchoServer);
    Shell("ip netns exec far python3 " + server + " >/dev/null 2>&1 &");

    setenv("SL_USE_NETSTACK_MODE", "true", 1);
    setenv("SL_NETSTACK_SKIP_PROXY", "true", 1);
    WGIFaceOpts o;
    o.IFaceName = "ov0";
    o.address = *Address::ParseWGAddress("100.64.0.1/16");
    o.WGPort = 51820;
    o.WGPrivKey = ours.String();
    o.MTU = 1280;
    auto w = WGIface::New(o);  // netstack mode never probes kernel modules
    if (!w) return w.error().Message();
    if (auto err = (*w)->Create()) return "create: " + err.Message();
    if (auto err = (*w)->Up()) return "up: " + err.Message();
    if (auto err = (*w)->UpdatePeer(theirs.PublicKey().String(), {*Prefix::Parse("100.64.0.2/32")}, Duration(0),
                                    *IPAddrPort::Parse("198.18.0.2:51821"), std::nullopt)) {
      return "peer: " + err.Message();
    }
    netstack::Net* net = (*w)->GetNet();
    if (!net) return "no stack handle in netstack mode";
    // In netstack mode the tunnel must exist only inside this process, so a kernel link named ov0
    // counts as failure.
    if (!Shell("ip -o link show ov0 2>/dev/null").empty()) return "netstack mode created a system interface";

    // Outbound: we dial the far echo server.
    std::unique_ptr<netstack::Conn> conn;
    // Early dials can fail while the handshake completes or the far server starts, so up to 50
    // attempts are made, each bounded by 3 s, with a 100 ms pause after each failure.
    for (int attempt = 0; attempt < 50 && !conn; ++attempt) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
      auto c = net->DialTCP(ctx, *IPAddrPort::Parse("100.64.0.2:7000"));
      cancel();
      if (c) conn = std::move(*c);
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!conn) return "could not dial the far echo server";
    double outMBps = 0;
    if (auto e = EchoThrough(*conn, outMBps); !e.empty()) return "outbound " + e;
    conn->Close();

    // Inbound: the far side dials our listener.
    auto l = net->ListenTCP(*IPAddrPort::Parse("100.64.0.1:7001"));
    if (!l) return "listen: " + l.error().Message();
    // Accepts one connection within 60 s and echoes it until end of stream or a failed write, so
    // the far client's 8 MiB comes back.
    std::thread echo([&] {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(60));
      auto c = (*l)->Accept(ctx);
      cancel();
      if (!c) return;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = (*c)->Read(buf, std::chrono::seconds(30));
        if (!n || *n == 0) break;
        if ((*c)->Write(std::span<const uint8_t>(buf.data(), *n))) break;
      }
      (*c)->Close();
    });
    std::string client = WriteScript("echo_client.py", kEchoClient);
    int status = -1;
    // Blocks until the far client exits; it exits 0 only when every byte it sent came back
    // unchanged.
    Shell("ip netns exec far python3 " + client, &status);
    (*l)->Close();
    echo.join();
    if (status != 0) return Sprintf("inbound echo failed (client status %d)", status);

    // The stack's window is far beyond 64 KiB (window scaling): one round
    // trip may carry megabytes. The far kernel shows the window we offer.
    auto l2 = net->ListenTCP(*IPAddrPort::Parse("100.64.0.1:7002"));
    if (!l2) return "listen: " + l2.error().Message();
    // The far client sends 1000 bytes, then sleeps 20 s holding the connection open so ss can
    // still list it.
    Shell("ip netns exec far python3 -c \"import socket, time; c = socket.create_connection(('100.64.0.1', 7002)); "
          "c.sendall(b'x' * 1000); time.sleep(20)\" >/dev/null 2>&1 &");
    {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(20));
      auto c = (*l2)->Accept(ctx);
      cancel();
      if (!c) return "accept: " + c.error().Message();
      std::vector<uint8_t> buf(4096);
      size_t got = 0;
      // All 1000 bytes are read before asking the far kernel, so it has heard from our stack after
      // the data arrived.
      while (got < 1000) {
        auto n = (*c)->Read(buf, std::chrono::seconds(10));
        if (!n || *n == 0) return "read the far side's bytes";
        got += *n;
      }
      long wnd = 0;
      for (int i = 0; i < 100 && wnd == 0; ++i) {
        std::string ss = Shell("ip netns exec far ss -tinH dst 100.64.0.1:7002");
        // ss prints snd_wnd:<n>; atol reads the digits after the 8 characters of that key, and the
        // query is repeated up to 100 times at 50 ms while the socket is not yet listed.
        if (auto at = ss.find("snd_wnd:"); at != std::string::npos) wnd = std::atol(ss.c_str() + at + 8);
        if (wnd == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The packaged lwIP (the fallback when its source cannot be fetched)
      // is built for 64 KiB.
      if (iface::netstack::TCPWindowBytes() > 65535 && wnd <= 65535)
        return Sprintf("the stack offers a window of %d bytes, want more than 64 KiB", wnd);
      (*c)->Close();
    }
    (*l2)->Close();
    std::fprintf(stderr, "netstack TCP echo through the tunnel: %.1f MB/s each way\n", outMBps);
    (*w)->Close();
    // Ends every process left in far: wireguard-go, the echo server and the sleeping client.
    Shell("ip netns pids far | xargs -r kill");
    return "";
  }, 120);
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::iface
