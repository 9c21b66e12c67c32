// A relay client's read loop fed by a server that says anything once the
// handshake is done: each input is a run of messages (two-byte length, then
// the bytes) that the client dispatches; server addresses are parsed too.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "relay/client.hpp"
#include "relay/messages.hpp"
#include "relay/transport.hpp"

using namespace sl;
using namespace sl::relay;

namespace {

// Stands in for a relay server connection by replaying a fixed queue of messages, one message for
// each Read call, and never sends anything back.
class Scripted final : public TransportConn {
 public:
  explicit Scripted(std::deque<Bytes> msgs) : msgs_(std::move(msgs)) {}
  // The timeout is ignored. Each call pops one queued message and copies at most n bytes of it;
  // bytes beyond n are dropped with the message. Once the queue is drained or Close has run, Read
  // returns an "EOF" error, which ends the client's read loop.
  Result<size_t> Read(uint8_t* buf, size_t n, std::optional<Duration>) override {
    std::unique_lock lk(mu_);
    // closed_ is read under the same mutex that Close sets it under, so a Close from another
    // thread stops any further reads.
    if (closed_ || msgs_.empty()) return NewError("EOF");
    Bytes m = std::move(msgs_.front());
    msgs_.pop_front();
    size_t k = std::min(n, m.size());
    std::copy(m.begin(), m.begin() + static_cast<long>(k), buf);
    return k;
  }
  // Whatever the client sends is discarded, and an empty Error is returned.
  Error Write(View) override { return Error(); }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Error();
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return "127.0.0.1:2"; }
  std::string Protocol() const override { return "ws"; }

 private:
  std::mutex mu_;
  std::deque<Bytes> msgs_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs larger than 65536 bytes are skipped.
  if (size > 1 << 16) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes are first tried as a server URL; the helpers derived from it run only on a URL
  // that parsed, while ExtractIP runs on every input.
  if (auto u = ParseServerURL(text); u.ok()) {
    (void)u->Port();
    (void)WebSocketURL(text);
    (void)QUICAddress(text);
    (void)SubstituteHost(text, IPAddr::V4(198, 18, 0, 1));
  }
  (void)ExtractIP(text);

  std::deque<Bytes> msgs;
  // The scripted server opens with an auth response, so the client completes its handshake and the
  // fuzz messages after it reach dispatch.
  msgs.push_back(MarshalAuthResponse("rels://relay.fuzz:443"));
  size_t i = 0;
  // Each message is two big-endian length bytes and then its bytes. For example, 00 03 'a' 'b' 'c'
  // 7F yields "abc"; then i is 5, and 5+2 > 6, so the lone trailing byte is dropped.
  while (i + 2 <= size) {
    // The length is clamped to what remains: 00 09 'a' yields the one-byte message "a" rather than
    // reading past the input.
    size_t len = std::min<size_t>((size_t{data[i]} << 8) | data[i + 1], size - i - 2);
    msgs.emplace_back(data + i + 2, data + i + 2 + len);
    i += 2 + len;
  }
  auto store = std::make_shared<TokenStore>();
  auto c = Client::NewClientWithServerIP("rels://relay.fuzz:443", std::nullopt, store,
                                         "oK0xaHY4vvYk1qfAqJkQb7Xr9aJcH2ZcM3w5pLh3cXY=", 1280);
  auto conn = std::make_shared<Scripted>(std::move(msgs));
  // Dialing is replaced, so every dial returns the same Scripted connection; a redial finds the
  // queue already drained.
  c->dialersOverride = {Dialer{"ws", false, [conn](const Context&, const std::string&, const std::string&)
                                                -> Result<std::shared_ptr<TransportConn>> { return std::shared_ptr<TransportConn>(conn); }}};
  // Connect returns an empty Error on success. The loop then polls Ready for up to 200 × 1 ms
  // while the script is consumed.
  if (!c->Connect(Background())) {
    // The read loop ends when the script does.
    for (int k = 0; k < 200 && c->Ready(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)c->Close();
  return 0;
}
