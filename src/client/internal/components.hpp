// The engine's view of subsystems that other parts of the project build.
// Each has a small interface here; where the real component has not been
// built yet the engine holds a placeholder whose name says so, and which
// never claims to do the work.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "core/result.hpp"

namespace management {
class SyncResponse;
}
namespace sl::signal {
struct Message;
}

namespace sl::internal {

class DNSServer {
 public:
  virtual ~DNSServer() = default;
  virtual Error Initialize() = 0;
  virtual void Stop() = 0;
};

class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual Error Init() = 0;
  virtual void Stop() = 0;
};

class FirewallManager {
 public:
  virtual ~FirewallManager() = default;
  // Restores the system's rules.
  virtual Error Close() = 0;
};

class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual Error UpdateToken(const std::string& payload, const std::string& signature) = 0;
  virtual Error Serve() = 0;
  virtual void Close() = 0;
};

// Owns the peer connections: signal messages go to the peer's connection.
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  virtual void Start() = 0;
  virtual void Close() = 0;
  virtual Error HandleSignalMessage(const signal::Message& msg) = 0;
  virtual void RemoveAllPeers() = 0;
};

// Applies one management update (network map, configuration).
class SyncHandler {
 public:
  virtual ~SyncHandler() = default;
  virtual Error HandleSync(const management::SyncResponse& update) = 0;
};

// ---- placeholders until the real components land

class DNSServerNotBuiltYet final : public DNSServer {
 public:
  Error Initialize() override {
    log::Warnf("DNS server is not built yet: the mesh's names are not answered on this peer");
    return Error();
  }
  void Stop() override {}
};

class RouteManagerNotBuiltYet final : public RouteManager {
 public:
  Error Init() override {
    log::Warnf("route manager is not built yet: routes from management are not installed");
    return Error();
  }
  void Stop() override {}
};

class FirewallNotBuiltYet final : public FirewallManager {
 public:
  FirewallNotBuiltYet() { log::Warnf("firewall is not built yet: the mesh's access rules are not enforced"); }
  Error Close() override { return Error(); }
};

class RelayManagerNotBuiltYet final : public RelayManager {
 public:
  Error UpdateToken(const std::string&, const std::string&) override { return Error(); }
  Error Serve() override { return NewError("relay client is not built yet"); }
  void Close() override {}
};

class ConnectionManagerNotBuiltYet final : public ConnectionManager {
 public:
  void Start() override {
    log::Warnf("peer connections are not built yet: no tunnel to remote peers is opened");
  }
  void Close() override {}
  Error HandleSignalMessage(const signal::Message&) override {
    return NewError("peer connections are not built yet");
  }
  void RemoveAllPeers() override {}
};

}  // namespace sl::internal
