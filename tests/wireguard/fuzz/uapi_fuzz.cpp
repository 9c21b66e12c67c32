// The UAPI socket's framing and "set" parser, fed as a stream from a client,
// and the configurer's parsing of what "get" returns.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "../fake_tun.hpp"
#include "iface/configurer.hpp"
#include "wireguard/device.hpp"

namespace {

struct Target {
  std::unique_ptr<sl::wg::Device> dev;
  Target() {
    dev = std::make_unique<sl::wg::Device>(std::make_unique<sltest::FakeTun>(), sl::wg::NewStdBind());
    (void)dev->IpcSet("private_key=e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\n");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  if (size > 1 << 16) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The client writes everything and hangs up; the device serves until then.
  std::thread client([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(sv[0], SHUT_WR);
    char buf[4096];
    while (::recv(sv[0], buf, sizeof buf, 0) > 0) {
    }
  });
  t.dev->IpcHandle(sv[1]);
  ::shutdown(sv[1], SHUT_RDWR);
  client.join();
  ::close(sv[0]);
  ::close(sv[1]);
  // Whatever the device holds now reads back through the configurer's parser,
  // and so does the raw input.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)sl::iface::ParseUAPIStats(t.dev->IpcGet(false));
  (void)sl::iface::ParseUAPIStats(text);
  sl::iface::WGUSPConfigurer cfg([](std::string_view) { return sl::Error(); },
                                 [&text](bool) { return text; }, "fz0", nullptr, 0);
  (void)cfg.GetStats();
  return 0;
}
