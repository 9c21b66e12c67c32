// What a relay service reads from clients: WebSocket messages after a valid
// (or fuzzed) auth message, and raw datagrams at its QUIC port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "relay/messages.hpp"
#include "relay/transport.hpp"
#include "tools/meshlab/relay_service.hpp"

using namespace sl;

namespace {

constexpr char kSecret[] = "fuzz-relay-secret";
constexpr char kKey[] = "oK0xaHY4vvYk1qfAqJkQb7Xr9aJcH2ZcM3w5pLh3cXY=";

struct Target {
  std::unique_ptr<meshlab::RelayService> svc;
  relay::Bytes auth;
  Target() {
    meshlab::RelayServiceOptions o;
    o.secret = kSecret;
    auto s = meshlab::RelayService::Start(o);
    if (!s.ok()) std::abort();
    svc = std::move(*s);
    auto t = meshlab::IssueRelayToken(kSecret, kKey, std::chrono::hours(1));
    relay::TokenStore store;
    (void)store.UpdateToken(relay::Token{t.payload, t.signature});
    auth = *relay::MarshalAuthMsg(store.TokenBinary(), relay::HashID(kKey));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  if (size < 1 || size > 1 << 14) return 0;
  auto conn = relay::WebSocketDialer().Dial(Background(), "rel://" + t.svc->Addr(), "");
  if (!conn.ok()) return 0;
  // First byte: whether to authenticate properly or send the input as auth.
  size_t i = 1;
  if (data[0] & 1) {
    (void)(*conn)->Write(t.auth);
  } else {
    size_t len = std::min<size_t>(size - 1, 512);
    (void)(*conn)->Write(relay::View(data + 1, len));
    i += len;
  }
  while (i + 2 <= size) {
    size_t len = std::min<size_t>((size_t{data[i]} << 8) | data[i + 1], size - i - 2);
    if ((*conn)->Write(relay::View(data + i + 2, len))) break;
    i += 2 + len;
  }
  (void)(*conn)->Close();
  return 0;
}
