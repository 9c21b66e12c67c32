// Arbitrary datagrams into the device's receive path, handshakes included.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fake_tun.hpp"
#include "wireguard/device.hpp"

namespace {

struct Target {
  sltest::FakeTun* tun;
  std::unique_ptr<sl::wg::Device> dev;
  sl::wg::EndpointPtr ep;
  Target() {
    auto t = std::make_unique<sltest::FakeTun>();
    tun = t.get();
    dev = std::make_unique<sl::wg::Device>(std::move(t), sl::wg::NewStdBind());
    // A fixed identity and one peer, so handshakes get past the lookups.
    (void)dev->IpcSet(
        "private_key=e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\n"
        "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
        "allowed_ip=100.64.0.0/10\n");
    ep = *dev->GetBind().ParseEndpoint("127.0.0.1:9");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  if (size == 0 || size > 8192) return 0;
  // The same datagram twice: the second goes through the under-load path.
  std::vector<uint8_t> a(data, data + size), b(data, data + size);
  sl::wg::PacketBuf bufs[2] = {sl::wg::PacketBuf(a.data(), a.size()), sl::wg::PacketBuf(b.data(), b.size())};
  size_t sizes[2] = {size, size};
  sl::wg::EndpointPtr eps[2] = {t.ep, t.ep};
  t.dev->ProcessDatagramsForTest(bufs, sizes, eps);
  return 0;
}
