// Gateways for the port-mapping tests, on loopback (or an address of a
// namespace the test made): a PCP/NAT-PMP server on one UDP port, and a UPnP
// IGD made of an SSDP responder and a small HTTP server with the
// WANIPConnection control URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/portforward/pcp.hpp"
#include "core/duration.hpp"
#include "core/netip.hpp"

namespace sltest {

class FakePMPServer {
 public:
  struct Options {
    bool pcp = true;
    bool natpmp = true;
    uint32_t grantLifetime = 0;  // 0: as asked
    uint16_t externalPort = 0;   // 0: as suggested
    sl::IPAddr externalIP = sl::IPAddr::V4(198, 18, 5, 5);
    sl::IPAddr bind = sl::IPAddr::V4(127, 0, 0, 1);
  };
  struct Request {
    uint8_t version = 0;
    uint8_t opcode = 0;
    uint32_t lifetime = 0;
    uint16_t internalPort = 0;
    uint16_t suggestedPort = 0;
    sl::portforward::pcp::Nonce nonce{};
  };

  FakePMPServer() : FakePMPServer(Options{}) {}
  explicit FakePMPServer(Options o);
  ~FakePMPServer();

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }
  std::vector<Request> Requests() const;
  // Live mappings: internal port to external port.
  std::map<uint16_t, uint16_t> Mappings() const;
  // The server starts over: epoch back near 0, no mappings.
  void Restart();
  void SetExternalPort(uint16_t p);

 private:
  void Loop();
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& req);
  uint32_t Epoch() const;

  Options opts_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::map<uint16_t, uint16_t> mappings_;
  sl::SteadyTime start_;
  uint32_t epochBase_ = 1000;
  std::thread thread_;
};

class FakeUPnPGateway {
 public:
  struct Options {
    bool permanentOnly = false;  // answer 725 to any lease but 0
    uint32_t grantLease = 0;     // what GetSpecificPortMappingEntry reports; 0: as asked
    std::string ssdpLocationHost = "127.0.0.1";
    std::string ssdpST = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    int ssdpStatus = 200;
  };
  struct Call {
    std::string action;
    std::map<std::string, std::string> args;
  };

  FakeUPnPGateway() : FakeUPnPGateway(Options{}) {}
  explicit FakeUPnPGateway(Options o);
  ~FakeUPnPGateway();

  sl::IPAddrPort ssdp() const { return sl::IPAddrPort(sl::IPAddr::V4(127, 0, 0, 1), ssdpPort_); }
  std::string descURL() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/rootDesc.xml"; }
  const std::string& error() const { return error_; }
  std::vector<Call> Calls() const;
  size_t Count(const std::string& action) const;

 private:
  void SSDPLoop();
  void HTTPLoop();
  std::string Handle(const std::string& request);

  Options opts_;
  int ssdpFd_ = -1, httpFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t ssdpPort_ = 0, httpPort_ = 0;
  std::string error_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::string> mapped_;  // external port to lease
  std::thread ssdpThread_, httpThread_;
};

}  // namespace sltest
