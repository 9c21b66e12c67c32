// Arbitrary datagrams into the device's receive path, handshakes included;
// then the same bytes as the plaintext of a batch of transport datagrams
// sealed under a live session (each behind a two-byte length; the length's
// top bit sends that datagram unsealed, garbage amid the run), so the
// chunked open, replay window, allowed-IPs check and delivery run on
// whatever packets the fuzzer makes up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../fake_tun.hpp"
#include "core/format.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/device.hpp"
#include "wireguard/noise.hpp"

namespace wg = sl::wg;

namespace {

constexpr const char* kDevicePriv = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";

wg::Bytes32 FromHex(const char* h) {
  wg::Bytes32 b{};
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(std::stoi(std::string(h + 2 * i, 2), nullptr, 16));
  return b;
}
std::string Hex(const wg::Bytes32& b) {
  std::string s;
  for (uint8_t c : b) s += sl::Sprintf("%02x", c);
  return s;
}

struct Target {
  sltest::FakeTun* tun;
  std::unique_ptr<wg::Device> dev;
  wg::EndpointPtr ep;
  int sock = -1;
  wg::SessionKeys keys;
  bool session = false;
  uint64_t counter = 0;

  Target() {
    auto t = std::make_unique<sltest::FakeTun>();
    tun = t.get();
    wg::DeviceOptions o;
    o.workers = 0;  // deterministic: every chunk on the calling thread
    dev = std::make_unique<wg::Device>(std::move(t), wg::NewStdBind(), o);
    // We play the device's one peer, from a socket on loopback.
    wg::StaticIdentity me;
    me.Set(wg::NewPrivateKey());
    wg::StaticIdentity devId;
    devId.Set(FromHex(kDevicePriv));
    (void)dev->IpcSet(std::string("private_key=") + kDevicePriv + "\nlisten_port=0\npublic_key=" + Hex(me.pub) +
                      "\nallowed_ip=100.64.0.0/10\nallowed_ip=fd00::/8\n");
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    ep = *dev->GetBind().ParseEndpoint(sl::Sprintf("127.0.0.1:%d", ntohs(a.sin_port)));
    if (dev->Up()) return;

    wg::Handshake hs;
    hs.remoteStatic = devId.pub;
    hs.staticStaticValid = wg::X25519(hs.precomputedStaticStatic, me.priv, devId.pub);
    uint8_t init[wg::kInitiationSize];
    wg::Bytes32 eph = wg::NewPrivateKey();
    if (!wg::CreateInitiation(hs, me, 0x5eed, eph, wg::MakeTai64n(sl::Time::Now()), init)) return;
    wg::CookieGenerator gen;
    gen.Init(devId.pub);
    gen.AddMacs(init, sizeof init);
    wg::PacketBuf buf(init, sizeof init);
    size_t size = sizeof init;
    wg::EndpointPtr eps[1] = {ep};
    dev->ProcessDatagramsForTest(std::span<wg::PacketBuf>(&buf, 1), std::span<size_t>(&size, 1), eps);
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) return;
    uint8_t resp[512];
    if (::recv(sock, resp, sizeof resp, 0) != static_cast<ssize_t>(wg::kResponseSize)) return;
    if (!wg::ConsumeResponse(hs, me, resp)) return;
    session = wg::BeginSymmetricSession(hs, keys);
  }

  void Run(std::vector<std::vector<uint8_t>>& dgrams) {
    std::vector<wg::PacketBuf> bufs;
    std::vector<size_t> sizes;
    std::vector<wg::EndpointPtr> eps;
    for (auto& d : dgrams) {
      bufs.emplace_back(d.data(), d.size());
      sizes.push_back(d.size());
      eps.push_back(ep);
    }
    dev->ProcessDatagramsForTest(bufs, sizes, eps);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  if (size == 0 || size > 65536) return 0;
  // The same datagram twice: the second goes through the under-load path.
  if (size <= 8192) {
    std::vector<std::vector<uint8_t>> raw = {std::vector<uint8_t>(data, data + size),
                                             std::vector<uint8_t>(data, data + size)};
    t.Run(raw);
  }
  if (!t.session) return 0;
  std::vector<std::vector<uint8_t>> batch;
  while (size >= 2 && batch.size() < 128) {
    const bool sealed = !(data[0] & 0x80);
    size_t len = (size_t(data[0] & 0x7f) << 8 | data[1]) % 2048;
    data += 2;
    size -= 2;
    len = std::min(len, size);
    std::vector<uint8_t> d;
    if (sealed) {
      // Counters mostly count up; a repeat now and then is for the replay
      // window to refuse.
      const uint64_t c = (len & 31) == 7 && t.counter ? t.counter - 1 : t.counter++;
      d.resize(wg::kTransportHeaderSize + len + wg::kAeadTag);
      wg::WriteLE32(d.data(), wg::kMsgTransport);
      wg::WriteLE32(d.data() + 4, t.keys.remoteIndex);
      wg::WriteLE64(d.data() + 8, c);
      wg::Seal(d.data() + wg::kTransportHeaderSize, t.keys.send, c, wg::ByteSpan(data, len), {});
    } else {
      d.assign(data, data + len);
    }
    batch.push_back(std::move(d));
    data += len;
    size -= len;
  }
  t.Run(batch);
  // What was delivered is drained, so memory stays flat.
  while (t.tun->NextDelivered(std::chrono::milliseconds(0))) {
  }
  return 0;
}
