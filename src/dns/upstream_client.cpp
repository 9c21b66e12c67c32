/*
 * Performs one query exchange with a single upstream server as Boost.Asio coroutines, under an
 * overall 5-second limit. ExchangeWithFallback gives the upstream query a random ID and picks the
 * transport: TCP only when the client came over TCP, otherwise UDP with a TCP retry when the reply
 * is truncated. It puts the client's ID back before returning. ExchangeUDP and ExchangeTCP bind
 * their socket operations to the context through a cancellation slot, so a deadline or cancel
 * aborts a pending wait. SocketClient spawns that coroutine on the runtime's io_context and calls
 * done exactly once, with a result or an error.
 */
#include "dns/upstream_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/context_asio.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "dns/runtime_asio.hpp"

namespace sl::dns {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr Duration kClientTimeout = std::chrono::seconds(5);

asio::ip::address ToAsio(const IPAddr& ip) {
  if (ip.Is4()) return asio::ip::address_v4(ip.V4HostOrder());
  return asio::ip::address_v6(ip.Raw16());
}

// The error of a failed operation: the context's when it ended, else the
// system's.
Error OpError(const Context& ctx, const boost::system::error_code& ec) {
  // A deadline or cancellation is reported as the context's own error rather than the socket's
  // "operation aborted", so callers can tell it apart from other failures.
  if (auto err = ctx.Err()) return err;
  return Errorf("%s", ec.message());
}

// Completion token for the awaits below: errors go into ec instead of being thrown, and ending the
// context cancels the awaited operation.
auto Token(ContextCancellation& cancel, boost::system::error_code& ec) {
  return asio::bind_cancellation_slot(cancel.slot(), asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<Result<Message>> ExchangeUDP(Context ctx, const Message& q, const IPAddrPort& server) {
  auto ex = co_await asio::this_coro::executor;
  auto wire = q.Pack();
  if (!wire.ok()) co_return wire.error();
  asio::ip::udp::endpoint ep(ToAsio(server.Addr()), server.Port());
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Errorf("%s", ec.message());
  // A connected socket only takes datagrams from the server itself.
  sock.connect(ep, ec);
  if (ec) co_return Errorf("%s", ec.message());
  ContextCancellation cancel(ctx, ex);
  co_await sock.async_send(asio::buffer(*wire), Token(cancel, ec));
  if (ec) co_return OpError(ctx, ec);
  // Large enough for any UDP datagram, so a reply is never cut short by the buffer.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    size_t n = co_await sock.async_receive(asio::buffer(buf), Token(cancel, ec));
    if (ec) co_return OpError(ctx, ec);
    auto reply = Message::Unpack(std::span(buf.data(), n));
    // Anything that is not the answer to this query is ignored, as a
    // spoofing attempt or a late answer would be.
    if (!reply.ok() || CheckReply(q, *reply)) continue;
    co_return std::move(*reply);
  }
}

awaitable<Result<Message>> ExchangeTCP(Context ctx, const Message& q, const IPAddrPort& server) {
  auto ex = co_await asio::this_coro::executor;
  auto wire = q.Pack();
  if (!wire.ok()) co_return wire.error();
  // The length must fit the two-byte prefix.
  if (wire->size() > 0xFFFF) co_return Errorf("message too long for tcp");
  asio::ip::tcp::endpoint ep(ToAsio(server.Addr()), server.Port());
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec;
  ContextCancellation cancel(ctx, ex);
  co_await sock.async_connect(ep, Token(cancel, ec));
  if (ec) co_return OpError(ctx, ec);
  // Builds the framed request, a big-endian length then the message: a 300-byte query starts with
  // 0x01 0x2C.
  std::vector<uint8_t> out(wire->size() + 2);
  out[0] = static_cast<uint8_t>(wire->size() >> 8);
  out[1] = static_cast<uint8_t>(wire->size());
  std::copy(wire->begin(), wire->end(), out.begin() + 2);
  co_await asio::async_write(sock, asio::buffer(out), Token(cancel, ec));
  if (ec) co_return OpError(ctx, ec);
  for (;;) {
    uint8_t lenb[2];
    co_await asio::async_read(sock, asio::buffer(lenb), Token(cancel, ec));
    if (ec) co_return OpError(ctx, ec);
    size_t len = (size_t{lenb[0]} << 8) | lenb[1];
    std::vector<uint8_t> buf(len);
    co_await asio::async_read(sock, asio::buffer(buf), Token(cancel, ec));
    if (ec) co_return OpError(ctx, ec);
    auto reply = Message::Unpack(buf);
    // Unlike UDP, a bad or mismatched reply on TCP ends the exchange with an error instead of
    // waiting for another.
    if (!reply.ok()) co_return reply.error();
    if (auto err = CheckReply(q, *reply)) co_return err;
    co_return std::move(*reply);
  }
}

awaitable<Result<ExchangeResult>> ExchangeWithFallback(Context parent, Message query, ExchangeParams p) {
  auto [ctx, cancel] = WithTimeout(parent, kClientTimeout);
  // Cancels the 5-second context on every exit path, releasing its timer.
  struct Guard {
    CancelFunc f;
    ~Guard() { f(); }
  } guard{cancel};

  uint16_t clientID = query.hdr.id;
  Message q = query;
  // The upstream sees a random ID; finish restores the client's ID before the answer is returned.
  q.hdr.id = static_cast<uint16_t>(RandomUint32());

  auto finish = [&](Message m, std::string proto) -> Result<ExchangeResult> {
    m.hdr.id = clientID;
    return ExchangeResult{std::move(m), std::move(proto)};
  };

  // A query that came over TCP is only ever sent over TCP.
  if (p.clientNetwork == "tcp") {
    auto r = co_await ExchangeTCP(ctx, q, p.server);
    if (!r.ok()) co_return Errorf("with tcp: %w", r.error());
    co_return finish(std::move(*r), "tcp");
  }

  uint16_t udpSize = UpstreamUDPSize(p.mtu);
  // Caps the UDP payload size advertised in the OPT record, held in its class field, at what the
  // MTU allows.
  if (RR* opt = q.Edns0(); opt != nullptr && opt->cls > udpSize) opt->cls = udpSize;
  auto r = co_await ExchangeUDP(ctx, q, p.server);
  if (!r.ok()) co_return Errorf("with udp: %w", r.error());
  if (!r->hdr.truncated) co_return finish(std::move(*r), "udp");

  // Same query again over TCP, under a fresh ID.
  q.hdr.id = static_cast<uint16_t>(RandomUint32());
  auto t = co_await ExchangeTCP(ctx, q, p.server);
  if (!t.ok()) co_return Errorf("with tcp: %w", t.error());
  Message m = std::move(*t);
  // The TCP answer is trimmed to what the client can take over UDP, since the client asked over
  // UDP.
  if (m.Len() > p.clientMaxSize) m.Truncate(p.clientMaxSize);
  co_return finish(std::move(m), "tcp");
}

class SocketClient final : public UpstreamClient {
 public:
  explicit SocketClient(Runtime& rt) : io_(IoContext(rt)) {}

  void Exchange(const Context& ctx, const Message& query, const ExchangeParams& p,
                std::function<void(Result<ExchangeResult>)> done) override {
    asio::co_spawn(
        io_,
        [ctx, query, p, done = std::move(done)]() -> awaitable<void> {
          // Stays an error if the coroutine never assigns a result.
          Result<ExchangeResult> res = Errorf("exchange failed");
          try {
            res = co_await ExchangeWithFallback(ctx, query, p);
          } catch (const std::exception& e) {
            res = Errorf("%s", e.what());
          }
          done(std::move(res));
        },
        asio::detached);
  }

 private:
  // The runtime's io_context; the runtime must outlive this client and every spawned exchange.
  asio::io_context& io_;
};

}  // namespace

// Traced: mtu 1280 gives 1212, mtu 68 or less gives 512, and the result never exceeds 65535.
uint16_t UpstreamUDPSize(int mtu) { return mtu < 69 ? 512 : static_cast<uint16_t>(std::min(mtu - 68, 65535)); }

// Returns no error only when the ID matches and every question has the same type, class and name
// (compared with EqualNames) in the same order.
Error CheckReply(const Message& query, const Message& reply) {
  if (reply.hdr.id != query.hdr.id) return Errorf("id mismatch: sent %d, got %d", query.hdr.id, reply.hdr.id);
  if (reply.question.size() != query.question.size()) return Errorf("question mismatch");
  for (size_t i = 0; i < query.question.size(); ++i) {
    const auto& a = query.question[i];
    const auto& b = reply.question[i];
    if (a.qtype != b.qtype || a.qclass != b.qclass || !EqualNames(a.name, b.name)) {
      return Errorf("question mismatch: sent %s, got %s", a.String(), b.String());
    }
  }
  return Error();
}

std::shared_ptr<UpstreamClient> NewSocketUpstreamClient(Runtime& rt) { return std::make_shared<SocketClient>(rt); }

}  // namespace sl::dns
