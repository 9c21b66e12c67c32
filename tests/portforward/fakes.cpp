/*
 * Loopback fakes of a NAT-PMP/PCP server and a UPnP gateway for port-forwarding tests. Each binds
 * its sockets in the constructor, leaving error_ set and starting no thread on failure, then
 * serves on background threads that block in poll until a byte on the wake pipe, written by the
 * destructor, makes them return. Requests are recorded under mu_ and the getters return copies, so
 * tests can read them while the threads run. The PMP server answers from its mappings and an epoch
 * counting seconds since start, which Restart sets back to zero.
 */
#include "fakes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace sltest {

namespace {

using sl::IPAddr;

// Big-endian stores and loads with no bounds checks; callers size or check the vectors first.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// A bound socket of the address's family; port 0 picks one.
int Bind(const IPAddr& ip, int type, uint16_t& port, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len;
  // The port in ss stays zero, so the system assigns one, which getsockname reads back after bind.
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_addr, ip.Bytes().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, ip.Bytes().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    error = std::string("bind: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // A stream socket listens with a backlog of 16 for HTTPLoop's accept.
  if (type == SOCK_STREAM) ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Waits for fd or the wake pipe; false when woken.
bool WaitReadable(int fd, int wake) {
  // The pipe is never drained, so once written every later wait returns false; that is how one
  // write stops both gateway threads. Waiting has no timeout, and EINTR restarts it.
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (true) {
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake pipe is checked before fd, so shutdown wins even with a datagram pending.
    if (rc < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

}  // namespace

// ---- PCP / NAT-PMP

FakePMPServer::FakePMPServer(Options o) : opts_(o), start_(sl::SteadyClock::now()) {
  // On failure the constructor returns without a thread, leaving error_ for the test to report.
  fd_ = Bind(opts_.bind, SOCK_DGRAM, port_, error_);
  if (fd_ < 0) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = "pipe";
    return;
  }
  thread_ = std::thread([this] { Loop(); });
}

// The wake byte stops Loop, and joining before the closes keeps the thread from using closed
// descriptors.
FakePMPServer::~FakePMPServer() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

// Base plus whole seconds since start_: base 0 and 61.9 s up give 61. Answer calls it with mu_
// held, which also guards the fields Restart changes.
uint32_t FakePMPServer::Epoch() const {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(sl::SteadyClock::now() - start_);
  return epochBase_ + uint32_t(up.count());
}

std::vector<FakePMPServer::Request> FakePMPServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::map<uint16_t, uint16_t> FakePMPServer::Mappings() const {
  std::lock_guard lk(mu_);
  return mappings_;
}

// The next epoch starts again from zero, and the mappings are gone.
void FakePMPServer::Restart() {
  std::lock_guard lk(mu_);
  mappings_.clear();
  epochBase_ = 0;
  start_ = sl::SteadyClock::now();
}

void FakePMPServer::SetExternalPort(uint16_t p) {
  std::lock_guard lk(mu_);
  opts_.externalPort = p;
}

// One answer per datagram, sent back to its sender; an empty answer means silence. Datagrams over
// 1100 bytes are cut by recvfrom.
void FakePMPServer::Loop() {
  std::vector<uint8_t> buf(1100);
  while (WaitReadable(fd_, wake_[0])) {
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    auto answer = Answer(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    if (!answer.empty()) ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

std::vector<uint8_t> FakePMPServer::Answer(const std::vector<uint8_t>& q) {
  std::lock_guard lk(mu_);
  if (q.size() < 2) return {};
  Request r;
  r.version = q[0];
  r.opcode = q[1];
  const uint32_t epoch = Epoch();
  if (q[0] == 0) {
    if (!opts_.natpmp) return {};
    // External-address request: a 12-byte answer with opcode 128, result 0, the epoch and the four
    // bytes of externalIP.
    if (q[1] == 0) {
      requests_.push_back(r);
      std::vector<uint8_t> a(12, 0);
      a[1] = 128;
      Put32(a, 4, epoch);
      std::memcpy(a.data() + 8, opts_.externalIP.Bytes().data(), 4);
      return a;
    }
    // Only map opcodes 1 and 2 with a full 12-byte request are read; the answer opcode is 128 plus
    // the request's.
    if ((q[1] != 1 && q[1] != 2) || q.size() < 12) return {};
    r.internalPort = Get16(q, 4);
    r.suggestedPort = Get16(q, 6);
    r.lifetime = Get32(q, 8);
    requests_.push_back(r);
    std::vector<uint8_t> a(16, 0);
    a[1] = uint8_t(128 + q[1]);
    Put32(a, 4, epoch);
    Put16(a, 8, r.internalPort);
    // Lifetime 0 deletes the mapping; the answer then has external port and lifetime 0.
    if (r.lifetime == 0) {
      mappings_.erase(r.internalPort);
      return a;
    }
    // A configured externalPort wins, else the suggestion, else the internal port: with
    // externalPort 0, suggestion 0 and internal 51820 the grant is 51820.
    const uint16_t ext = opts_.externalPort ? opts_.externalPort : (r.suggestedPort ? r.suggestedPort : r.internalPort);
    mappings_[r.internalPort] = ext;
    Put16(a, 10, ext);
    // A nonzero grantLifetime replaces the requested lifetime in the answer.
    Put32(a, 12, opts_.grantLifetime ? opts_.grantLifetime : r.lifetime);
    return a;
  }
  if (q[0] != 2) return {};
  if (!opts_.pcp) {
    // A NAT-PMP server: unsupported version.
    std::vector<uint8_t> a(8, 0);
    // Version 0 with result 1 in an 8-byte answer, which the PCP decoder reports as ErrNATPMPOnly.
    a[1] = uint8_t(128 | q[1]);
    Put16(a, 2, 1);
    Put32(a, 4, epoch);
    return a;
  }
  // PCP requests shorter than the 24-byte header are ignored; the lifetime sits at offset 4 and
  // the answer puts the epoch at 8.
  if (q.size() < 24) return {};
  r.lifetime = Get32(q, 4);
  std::vector<uint8_t> a(24, 0);
  a[0] = 2;
  a[1] = uint8_t(0x80 | q[1]);
  Put32(a, 8, epoch);
  if (q[1] == 0) {
    requests_.push_back(r);
    return a;
  }
  // A map request shorter than 60 bytes gets this result too.
  if (q[1] != 1 || q.size() < 60) {
    a[3] = 4;  // UNSUPP_OPCODE
    return a;
  }
  // The 12-byte nonce sits at 24 and the ports at 40 and 42; the answer echoes them so a client
  // can match it.
  std::copy(q.begin() + 24, q.begin() + 36, r.nonce.begin());
  r.internalPort = Get16(q, 40);
  r.suggestedPort = Get16(q, 42);
  requests_.push_back(r);
  a.resize(60, 0);
  std::copy(q.begin() + 24, q.begin() + 40, a.begin() + 24);  // nonce, protocol, reserved
  Put16(a, 40, r.internalPort);
  // A delete echoes the suggested port and leaves lifetime and external address zero.
  if (r.lifetime == 0) {
    mappings_.erase(r.internalPort);
    Put16(a, 42, r.suggestedPort);
    return a;
  }
  const uint16_t ext = opts_.externalPort ? opts_.externalPort : (r.suggestedPort ? r.suggestedPort : r.internalPort);
  mappings_[r.internalPort] = ext;
  Put32(a, 4, opts_.grantLifetime ? opts_.grantLifetime : r.lifetime);
  Put16(a, 42, ext);
  // An IPv4 external address goes out in ::ffff: mapped form, 0xff at 54 and 55 then four bytes at
  // 56; an IPv6 one fills 44 to 59.
  if (opts_.externalIP.Is4()) {
    a[54] = a[55] = 0xff;
    std::memcpy(a.data() + 56, opts_.externalIP.Bytes().data(), 4);
  } else {
    std::memcpy(a.data() + 44, opts_.externalIP.Bytes().data(), 16);
  }
  return a;
}

// ---- UPnP IGD

namespace {

// Root description nesting WANDevice and WANConnectionDevice under the gateway; its
// WANIPConnection service lists /ctl/IPConn, the only path Handle takes POSTs on.
const char* kDesc = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>test gateway</friendlyName>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList><service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
<SCPDURL>/WANIPCn.xml</SCPDURL>
</service></serviceList>
</device></deviceList>
</device></deviceList>
</device>
</root>
)";

const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

// Statuses other than 200 all carry the reason Internal Server Error; Connection: close matches
// HTTPLoop closing after one response.
std::string HTTP(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Reply(const std::string& action, const std::string& inner = "") {
  return HTTP(200, Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + inner + "</u:" + action +
                            "Response>"));
}

std::string Fault(int code, const std::string& desc) {
  return HTTP(500, Envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                            std::to_string(code) + "</errorCode><errorDescription>" + desc +
                            "</errorDescription></UPnPError></detail></s:Fault>"));
}

}  // namespace

// Both sockets are on loopback with system-chosen ports; if either bind or the pipe fails, no
// thread starts.
FakeUPnPGateway::FakeUPnPGateway(Options o) : opts_(std::move(o)) {
  ssdpFd_ = Bind(IPAddr::V4(127, 0, 0, 1), SOCK_DGRAM, ssdpPort_, error_);
  httpFd_ = Bind(IPAddr::V4(127, 0, 0, 1), SOCK_STREAM, httpPort_, error_);
  if (ssdpFd_ < 0 || httpFd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    // A bind failure's message is kept; "pipe" is set only when none was.
    if (error_.empty()) error_ = "pipe";
    return;
  }
  ssdpThread_ = std::thread([this] { SSDPLoop(); });
  httpThread_ = std::thread([this] { HTTPLoop(); });
}

FakeUPnPGateway::~FakeUPnPGateway() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (ssdpThread_.joinable()) ssdpThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
  for (int fd : {ssdpFd_, httpFd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

std::vector<FakeUPnPGateway::Call> FakeUPnPGateway::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

size_t FakeUPnPGateway::Count(const std::string& action) const {
  size_t n = 0;
  for (const auto& c : Calls()) n += c.action == action;
  return n;
}

void FakeUPnPGateway::SSDPLoop() {
  std::vector<char> buf(2048);
  while (WaitReadable(ssdpFd_, wake_[0])) {
    sockaddr_storage from{};
    socklen_t flen = sizeof(from);
    ssize_t n = ::recvfrom(ssdpFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // Only datagrams beginning with M-SEARCH are answered, whatever target they search for.
    if (n <= 0 || std::string(buf.data(), size_t(n)).find("M-SEARCH") != 0) continue;
    // LOCATION points at ssdpLocationHost with the HTTP port, so a client fetches rootDesc.xml
    // from HTTPLoop.
    const std::string a = "HTTP/1.1 " + std::to_string(opts_.ssdpStatus) +
                          " OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + opts_.ssdpST +
                          "\r\nUSN: uuid:fake::" + opts_.ssdpST + "\r\nEXT:\r\nSERVER: test\r\nLOCATION: http://" +
                          opts_.ssdpLocationHost + ":" + std::to_string(httpPort_) + "/rootDesc.xml\r\n\r\n";
    ::sendto(ssdpFd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }
}

void FakeUPnPGateway::HTTPLoop() {
  while (WaitReadable(httpFd_, wake_[0])) {
    // Connections are served one at a time on this thread, one request each.
    int c = ::accept4(httpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A 2-second receive timeout ends a read from a client that stops sending.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string req;
    char buf[4096];
    while (true) {
      // Reads until the headers end and Content-Length body bytes follow; without Content-Length
      // no body is awaited. Headers ending at 100 with length 300 need 404 bytes.
      auto hdrEnd = req.find("\r\n\r\n");
      if (hdrEnd != std::string::npos) {
        size_t want = 0;
        std::smatch mt;
        static const std::regex cl("Content-Length:\\s*(\\d+)", std::regex::icase);
        std::string head = req.substr(0, hdrEnd);
        if (std::regex_search(head, mt, cl)) want = std::stoul(mt[1]);
        if (req.size() >= hdrEnd + 4 + want) break;
      }
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      // End of stream or the timeout leaves whatever arrived for Handle.
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    const std::string resp = Handle(req);
    size_t off = 0;
    // send may write part of the response; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (off < resp.size()) {
      ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    ::close(c);
  }
}

std::string FakeUPnPGateway::Handle(const std::string& req) {
  if (req.starts_with("GET /rootDesc.xml")) return HTTP(200, kDesc);
  if (!req.starts_with("POST /ctl/IPConn")) return HTTP(404, "");
  std::smatch mt;
  // The action is the word after # in the SOAPAction header, quoted or not.
  static const std::regex actionRe("SOAPAction:\\s*\"?[^#\"]*#(\\w+)", std::regex::icase);
  Call call;
  if (std::regex_search(req, mt, actionRe)) call.action = mt[1];
  // Each <NewName>value</NewName> pair becomes an argument; a repeated name keeps the last value.
  static const std::regex argRe("<(New\\w+)>([^<]*)</\\1>");
  for (auto it = std::sregex_iterator(req.begin(), req.end(), argRe); it != std::sregex_iterator(); ++it)
    call.args[(*it)[1]] = (*it)[2];
  // The call is recorded before answering, including unknown actions; mu_ also guards mapped_.
  std::lock_guard lk(mu_);
  calls_.push_back(call);
  const std::string& a = call.action;
  if (a == "GetStatusInfo")
    return Reply(a, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                    "</NewLastConnectionError><NewUptime>5</NewUptime>");
  if (a == "GetExternalIPAddress") return Reply(a, "<NewExternalIPAddress>198.18.5.5</NewExternalIPAddress>");
  // With permanentOnly, any lease other than "0" gets fault 725; otherwise the lease is stored by
  // external port, replacing an earlier one.
  if (a == "AddPortMapping") {
    const std::string lease = call.args["NewLeaseDuration"];
    if (opts_.permanentOnly && lease != "0") return Fault(725, "OnlyPermanentLeasesSupported");
    mapped_[call.args["NewExternalPort"]] = lease;
    return Reply(a);
  }
  if (a == "GetSpecificPortMappingEntry") {
    auto it = mapped_.find(call.args["NewExternalPort"]);
    if (it == mapped_.end()) return Fault(714, "NoSuchEntryInArray");
    // A nonzero grantLease is reported instead of the stored lease; the other fields are fixed.
    const std::string lease = opts_.grantLease ? std::to_string(opts_.grantLease) : it->second;
    return Reply(a, "<NewInternalPort>51820</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient>"
                    "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Skylace</NewPortMappingDescription>"
                    "<NewLeaseDuration>" +
                        lease + "</NewLeaseDuration>");
  }
  if (a == "DeletePortMapping") {
    if (mapped_.erase(call.args["NewExternalPort"]) == 0) return Fault(714, "NoSuchEntryInArray");
    return Reply(a);
  }
  // Any other action, or a missing SOAPAction, gets fault 401.
  return Fault(401, "Invalid Action");
}

}  // namespace sltest
