// UPnP IGD: our own SSDP search finds the gateway's description; libminiupnpc
// does the rest (description parsing and the SOAP calls). Its calls block,
// bounded by the library's own socket time-outs (a few seconds each); the
// context is looked at between them.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "client/internal/portforward/gateway.hpp"
#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::portforward {

namespace {

// The UPnP error code for an external port already mapped to another client.
constexpr int kConflictInMappingEntry = 718;

std::string Lower(std::string s) {
  // Each char goes through unsigned char, so bytes above 127 are valid input to std::tolower.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The error a gateway answered, in the form of its SOAP fault.
Error UPnPError(const char* action, int code) {
  // Positive codes are faults the gateway answered; zero and negative ones come from miniupnpc
  // itself. strupnperror may give null for an unknown code, hence the fallbacks.
  const char* text = strupnperror(code);
  if (code > 0)
    return Errorf("%s: <errorCode>%d</errorCode><errorDescription>%s</errorDescription>", action, code,
                  std::string(text ? text : ""));
  return Errorf("%s: %s (%d)", action, std::string(text ? text : "miniupnpc error"), code);
}

// The host of an http URL as an address; none for names.
std::optional<IPAddr> URLHost(const std::string& url) {
  const std::string scheme = "http://";
  // The scheme is compared case-insensitively; https and other schemes yield none.
  if (Lower(url.substr(0, scheme.size())) != scheme) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    auto end = rest.find(']');
    if (end == std::string::npos) return std::nullopt;
    host = rest.substr(1, end - 1);
    if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  } else {
    host = rest.substr(0, rest.find_first_of(":/"));
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

// One SSDP answer: its status and headers (names lower-cased).
struct SSDPAnswer {
  bool ok = false;
  std::map<std::string, std::string> headers;
};

// Lines are split on CRLF. The first line is the status, and headers stop at the first empty line.
// A repeated header overwrites the earlier value.
SSDPAnswer ParseSSDP(std::string_view text) {
  SSDPAnswer a;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // pos can step past the end after the last line, which ends the loop.
    pos = end + 2;
    if (first) {
      first = false;
      // Only a 200 status counts, in either HTTP version.
      a.ok = line.starts_with("HTTP/1.1 200") || line.starts_with("HTTP/1.0 200");
      continue;
    }
    if (line.empty()) break;
    auto colon = line.find(':');
    // Header lines without a colon are skipped.
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(std::string(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    a.headers[name] = std::string(value);
  }
  return a;
}

// Holds the URLs and service data that Open fills in through miniupnpc, the LAN address, and, like
// the NAT-PMP gateway, the external port granted per (protocol, internal port).
class UPnPGateway final : public Gateway {
 public:
  UPnPGateway() {
    // Zeroed so that FreeUPNPUrls in the destructor finds null pointers when Open never filled the
    // structures.
    std::memset(&urls_, 0, sizeof(urls_));
    std::memset(&data_, 0, sizeof(data_));
  }
  ~UPnPGateway() override { FreeUPNPUrls(&urls_); }

  Error Open(const Context& ctx, const std::string& url) {
    if (auto err = ctx.Err()) return err;
    char lan[64] = {0};
    // Any result other than 1 is a failure. lan receives the local address towards the gateway.
    if (UPNP_GetIGDFromUrl(url.c_str(), &urls_, &data_, lan, sizeof(lan)) != 1)
      return Errorf("no gateway description at %s", url);
    if (!urls_.controlURL || !*urls_.controlURL || !data_.first.servicetype[0])
      return Errorf("the device at %s offers no WAN connection service", url);
    lanAddr_ = lan;
    // lanAddr_ becomes the internal client of every mapping, so it must parse as an address.
    if (!IPAddr::Parse(lanAddr_)) return Errorf("no local address towards %s", url);
    // A gateway whose WAN address is in a reserved range says it is not
    // connected; its mappings still work on the networks behind it.
    char status[64] = {0}, lastErr[64] = {0};
    unsigned uptime = 0;
    // Status is only logged; a failed query or a disconnected status does not fail Open.
    if (UPNP_GetStatusInfo(urls_.controlURL, data_.first.servicetype, status, &uptime, lastErr) == 0)
      log::Debugf("UPnP gateway %s: connection status %s", url, std::string(status));
    return Error();
  }

  std::string Type() const override { return "UPnP"; }

  Result<Lease> AddPortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort,
                               const std::string& description, Duration lease) override {
    if (auto err = ctx.Err()) return err;
    // Any name other than tcp/TCP maps to UDP, whereas the PCP and NAT-PMP gateways refuse unknown
    // names.
    const std::string proto = protocol == "tcp" || protocol == "TCP" ? "TCP" : "UDP";
    uint16_t ext = internalPort;
    {
      std::lock_guard lk(mu_);
      if (auto it = external_.find({proto, internalPort}); it != external_.end()) ext = it->second;
    }
    // Negative leases become 0; zero is sent as is.
    const int64_t secs = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(lease).count());
    const std::string extS = std::to_string(ext), inS = std::to_string(internalPort), leaseS = std::to_string(secs);
    int rc = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, extS.c_str(), inS.c_str(),
                                 lanAddr_.c_str(), description.c_str(), proto.c_str(), nullptr, leaseS.c_str());
    // The retry is skipped when the context has already ended.
    if (rc == kConflictInMappingEntry && !ctx.Done()) {
      // Someone else holds that external port: let the gateway pick one.
      char reserved[8] = {0};
      // If this call also fails, rc keeps the 718 from the first attempt.
      int rc2 = UPNP_AddAnyPortMapping(urls_.controlURL, data_.first.servicetype, extS.c_str(), inS.c_str(),
                                       lanAddr_.c_str(), description.c_str(), proto.c_str(), nullptr,
                                       leaseS.c_str(), reserved);
      if (rc2 == 0) {
        // atoi gives 0 for empty or non-numeric text, which is then reported as an invalid
        // response.
        ext = uint16_t(std::atoi(reserved));
        rc = ext ? 0 : UPNPCOMMAND_INVALID_RESPONSE;
      }
    }
    if (rc != 0) return UPnPError("AddPortMapping", rc);
    {
      std::lock_guard lk(mu_);
      external_[{proto, internalPort}] = ext;
    }
    // The lease is read back from the gateway rather than taken from the request.
    return Lease{ext, grantedLease(ext, proto, std::chrono::seconds(secs))};
  }

  Result<IPAddr> GetExternalAddress(const Context& ctx) override {
    if (auto err = ctx.Err()) return err;
    char ip[64] = {0};
    int rc = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
    if (rc != 0) return UPnPError("GetExternalIPAddress", rc);
    auto parsed = IPAddr::Parse(ip);
    if (!parsed || parsed->IsUnspecified()) return Errorf("gateway reports no external address (%q)", std::string(ip));
    return parsed->Unmap();
  }

  Error DeletePortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort) override {
    if (auto err = ctx.Err()) return err;
    const std::string proto = protocol == "tcp" || protocol == "TCP" ? "TCP" : "UDP";
    // Deletes the remembered external port if there is one, otherwise the internal port number.
    uint16_t ext = internalPort;
    {
      std::lock_guard lk(mu_);
      if (auto it = external_.find({proto, internalPort}); it != external_.end()) ext = it->second;
    }
    const std::string extS = std::to_string(ext);
    int rc = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, extS.c_str(), proto.c_str(), nullptr);
    if (rc != 0) return UPnPError("DeletePortMapping", rc);
    std::lock_guard lk(mu_);
    external_.erase({proto, internalPort});
    return Error();
  }

 private:
  // UPnP does not say what it granted: read the entry back. A gateway may
  // shorten a lease; then the shorter one counts.
  Duration grantedLease(uint16_t ext, const std::string& proto, Duration asked) {
    // Only leaseS is used; the other buffers exist because the call fills them.
    char client[64] = {0}, port[8] = {0}, desc[96] = {0}, enabled[8] = {0}, leaseS[24] = {0};
    const std::string extS = std::to_string(ext);
    if (UPNP_GetSpecificPortMappingEntry(urls_.controlURL, data_.first.servicetype, extS.c_str(), proto.c_str(),
                                         nullptr, client, port, desc, enabled, leaseS) != 0)
      return asked;
    // atoll gives 0 for empty or non-numeric text, which leaves the asked lease in force.
    const long long got = std::atoll(leaseS);
    // Asked 3600 and granted 1800 gives 1800. Asked 0 and granted 604800 gives 604800. A granted 0
    // keeps the asked value.
    if (got > 0 && (asked == Duration(0) || std::chrono::seconds(got) < asked)) return std::chrono::seconds(got);
    return asked;
  }

  UPNPUrls urls_;
  IGDdatas data_;
  std::string lanAddr_;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, uint16_t> external_;
};

}  // namespace

// Fails unless Open found a WAN connection service and a usable local address.
Result<std::shared_ptr<Gateway>> OpenUPnP(const Context& ctx, const std::string& rootDescURL) {
  auto g = std::make_shared<UPnPGateway>();
  if (auto err = g->Open(ctx, rootDescURL)) return err;
  return std::shared_ptr<Gateway>(g);
}

// Sends M-SEARCH for both IGD versions to target and sends once more after a third of wait.
// Returns the LOCATION of the first 200 answer whose ST names a gateway service and whose URL host
// is the sender.
Result<std::string> SearchIGD(const Context& ctx, const IPAddrPort& target, Duration wait) {
  const IPAddr tip = target.Addr().Unmap();
  sockaddr_storage ss{};
  socklen_t len;
  if (tip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(target.Port());
    std::memcpy(&s->sin_addr, tip.Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(target.Port());
    std::memcpy(&s->sin6_addr, tip.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("socket: %w", ErrnoError(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto err = net::SetSocketMark(fd)) return err;
  if (tip.IsMulticast()) {
    // The search stays on the local link.
    int ttl = 2;
    if (tip.Is4()) {
      (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    } else {
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl));
    }
  }
  // MX is clamped to 1 to 5 seconds: a 10 s wait sends 5, and 500 ms truncates to 0 and sends 1.
  const int mx = int(std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count(), 1, 5));
  static const char* const kTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
                                         "urn:schemas-upnp-org:device:InternetGatewayDevice:1"};
  auto sendAll = [&]() -> Error {
    for (const char* st : kTargets) {
      const std::string msg = Sprintf(
          "M-SEARCH * HTTP/1.1\r\nHOST: %s\r\nST: %s\r\nMAN: \"ssdp:discover\"\r\nMX: %d\r\n\r\n", target.String(),
          std::string(st), mx);
      if (::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
        return Errorf("SSDP search: %w", ErrnoError(errno));
    }
    return Error();
  };
  if (auto err = sendAll()) return err;
  const SteadyTime deadline = SteadyClock::now() + wait;
  // First resend after a third of the wait, for example 1 s of a 3 s search.
  SteadyTime resend = SteadyClock::now() + wait / 3;
  std::vector<char> buf(2048);
  while (SteadyClock::now() < deadline) {
    if (auto err = ctx.Err()) return err;
    if (SteadyClock::now() >= resend) {
      (void)sendAll();  // SSDP is lossy: ask once more
      // Setting resend to the deadline means at most one repeat.
      resend = deadline;
    }
    pollfd p{fd, POLLIN, 0};
    // A 50 ms poll keeps the context and resend checks frequent.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Failed or empty reads are skipped without ending the search.
    if (n <= 0) continue;
    IPAddr fromIP;
    if (from.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
      fromIP = IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
      fromIP =
          IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16)).Unmap();
    }
    auto a = ParseSSDP(std::string_view(buf.data(), size_t(n)));
    if (!a.ok) continue;
    // operator[] gives an empty string for a missing header, which then fails all three tests.
    const std::string st = a.headers["st"];
    if (st.find("InternetGatewayDevice") == std::string::npos && st.find("WANIPConnection") == std::string::npos &&
        st.find("WANPPPConnection") == std::string::npos)
      continue;
    const std::string location = a.headers["location"];
    // Only the device that answered is asked for its description.
    auto host = URLHost(location);
    // Both sides are unmapped, so an IPv4 sender matches an IPv4 URL host.
    if (!host || *host != fromIP) {
      log::Debugf("ignoring SSDP answer from %s pointing at %q", fromIP.String(), location);
      continue;
    }
    return location;
  }
  // Reached when the deadline passes without a matching answer.
  return Errorf("no UPnP gateway answered within %v", wait);
}

}  // namespace sl::portforward
