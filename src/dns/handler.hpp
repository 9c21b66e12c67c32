// What every DNS handler of the server implements, and the response writer
// it answers through. Handlers may answer at once, later from another
// thread, or not at all; the writer takes the first answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns {

// Handler priorities; higher runs first.
inline constexpr int PriorityMgmtCache = 150;
inline constexpr int PriorityDNSRoute = 100;
inline constexpr int PriorityLocal = 75;
inline constexpr int PriorityUpstream = 50;
inline constexpr int PriorityDefault = 1;
inline constexpr int PriorityFallback = -100;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Error WriteMsg(const Message& m) = 0;
  virtual IPAddrPort LocalAddr() const = 0;
  virtual IPAddrPort RemoteAddr() const = 0;
  // "udp" or "tcp".
  virtual std::string_view Network() const = 0;
  // Adds a field to the response log line ("upstream", "upstream_protocol", "ede").
  virtual void SetLogField(const std::string& key, const std::string& value) {
    (void)key;
    (void)value;
  }
};
using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;

class Handler {
 public:
  virtual ~Handler() = default;
  // ctx ends when the server stops or the internal caller gives up.
  virtual void ServeDNS(const Context& ctx, ResponseWriterPtr w, const Message& r) = 0;
  // Whether the handler also serves every name below its pattern.
  virtual bool MatchSubdomains() const { return false; }
  virtual void Stop() {}
  virtual std::string ID() const { return String(); }
  virtual std::string String() const = 0;
};

// The pass-on signal: NXDOMAIN with the reserved Z bit set.
bool IsContinue(const Message& m);
void WriteContinue(ResponseWriter& w, const Message& r);

}  // namespace sl::dns
