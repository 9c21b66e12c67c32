// A scripted DNS server on a loopback address for tests: UDP and TCP on one
// port, each query answered by a test-supplied function (or dropped).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dns/handler.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns::testing {

// One decoded query as the server received it, with tcp set when it arrived over TCP.
struct Received {
  Message msg;
  bool tcp = false;
};

class ScriptedServer {
 public:
  // Returns the reply, or nullopt to stay silent. tcp tells the transport.
  using Script = std::function<std::optional<Message>(const Message& q, bool tcp)>;

  // ip like "127.0.0.2"; port 0 picks a free one (the same for UDP and TCP).
  ScriptedServer(const std::string& ip, Script script) : script_(std::move(script)) {
    // Open can fail when the port picked for UDP is already taken for TCP, so up to 20 attempts
    // are made.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Open(ip)) break;
    }
    // udp_ is still -1 only if every attempt failed.
    if (udp_ < 0) throw std::runtime_error("cannot open scripted server on " + ip);
    thread_ = std::thread([this] { Loop(); });
  }
  // Setting stop_ makes Loop exit within one 50 ms poll period, unless it is busy serving a TCP
  // client, before the sockets are closed.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }

  uint16_t Port() const { return port_; }
  IPAddrPort Addr() const { return IPAddrPort(*IPAddr::Parse(ip_), port_); }
  // Returns a copy under the lock, because the server thread appends while the test reads.
  std::vector<Received> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return queries_.size();
  }

 private:
  // Binds UDP first and reads the chosen port back with getsockname, then binds TCP to that same
  // address and port. If either step fails, both sockets are closed and false is returned.
  bool Open(const std::string& ip) {
    ip_ = ip;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(u);
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(t, 16) != 0) {
      close(u);
      close(t);
      return false;
    }
    udp_ = u;
    tcp_ = t;
    port_ = ntohs(a.sin_port);
    return true;
  }

  void Loop() {
    // 65535 bytes hold the largest possible UDP datagram.
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 50 ms timeout lets the loop check stop_ regularly even when no traffic arrives.
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          auto q = Message::Unpack(std::span(buf.data(), static_cast<size_t>(n)));
          // Datagrams that do not decode are dropped without being recorded. A nullopt from the
          // script means no reply is sent.
          if (q.ok()) {
            Record(*q, false);
            if (auto r = script_(*q, false)) {
              auto w = r->Pack();
              if (w.ok()) sendto(udp_, w->data(), w->size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        // TCP connections are served one at a time on this thread, so they block UDP handling
        // while they last.
        if (c >= 0) ServeTCP(c);
      }
    }
  }

  // Reads one query framed by a two-byte big-endian length, where bytes 0x01 0x02 mean 258, and
  // writes any reply with the same framing. The two-second receive timeout keeps a stalled client
  // from holding the loop, and the connection is closed after one exchange.
  void ServeTCP(int c) {
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t lb[2];
    if (ReadFull(c, lb, 2)) {
      size_t len = (size_t{lb[0]} << 8) | lb[1];
      std::vector<uint8_t> b(len);
      if (ReadFull(c, b.data(), len)) {
        auto q = Message::Unpack(b);
        if (q.ok()) {
          Record(*q, true);
          if (auto r = script_(*q, true)) {
            auto w = r->Pack();
            if (w.ok()) {
              std::vector<uint8_t> out{static_cast<uint8_t>(w->size() >> 8), static_cast<uint8_t>(w->size())};
              out.insert(out.end(), w->begin(), w->end());
              (void)!write(c, out.data(), out.size());
            }
          }
        }
      }
    }
    close(c);
  }

  // Keeps reading until n bytes have arrived. It returns false on end of stream, an error or a
  // timeout.
  static bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  // Called before the script runs, so queries are counted even when the server stays silent.
  void Record(const Message& q, bool tcp) {
    std::lock_guard lock(mu_);
    queries_.push_back(Received{q, tcp});
  }

  Script script_;
  std::string ip_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> queries_;
};

// An answer to q with the given A records.
inline Message AnswerA(const Message& q, const std::vector<std::string>& ips, uint16_t rc = rcode::Success) {
  Message m;
  // Each address becomes an A record owned by the question name with a TTL of 30. rc allows an
  // error rcode alongside records.
  m.SetReply(q);
  m.hdr.rcode = rc;
  for (const auto& ip : ips) {
    RR rr;
    rr.name = q.question.front().name;
    rr.type = type::A;
    rr.ttl = 30;
    rr.data = RdA{*IPAddr::Parse(ip)};
    m.answer.push_back(rr);
  }
  return m;
}

// Collects what a handler writes.
class CaptureWriter final : public ResponseWriter {
 public:
  explicit CaptureWriter(std::string net = "udp") : net_(std::move(net)) {}
  // Stores the message and wakes any waiter. It always returns an empty Error.
  Error WriteMsg(const Message& m) override {
    std::lock_guard lock(mu_);
    msgs_.push_back(m);
    cv_.notify_all();
    return Error();
  }
  IPAddrPort LocalAddr() const override { return IPAddrPort(IPAddr::V4(127, 0, 0, 1), 53); }
  IPAddrPort RemoteAddr() const override { return IPAddrPort(IPAddr::V4(127, 0, 0, 1), 40000); }
  std::string_view Network() const override { return net_; }
  void SetLogField(const std::string& k, const std::string& v) override {
    std::lock_guard lock(mu_);
    fields_.emplace_back(k, v);
  }
  // Waits for the first message.
  std::optional<Message> Wait(std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    // Blocks until at least one message has been written or the limit expires. It returns the
    // first message; later ones show only in Count.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return !msgs_.empty(); })) return std::nullopt;
    return msgs_.front();
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }
  // Returns the first value logged under k, or an empty string if the key was never set.
  std::string Field(const std::string& k) const {
    std::lock_guard lock(mu_);
    for (const auto& [kk, v] : fields_) {
      if (kk == k) return v;
    }
    return "";
  }

 private:
  std::string net_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> msgs_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

inline Message Query(const std::string& name, uint16_t t, uint16_t id = 0x1234) {
  // Builds a query with recursion desired and class INET; the id defaults to 0x1234.
  Message q;
  q.hdr.id = id;
  q.hdr.recursionDesired = true;
  q.question.push_back(Question{name, t, cls::INET});
  return q;
}

}  // namespace sl::dns::testing
