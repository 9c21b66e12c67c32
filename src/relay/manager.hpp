// The relay Manager: picks a home relay server, keeps it connected, opens
// virtual connections through it or through the home servers of other
// peers (foreign servers), and tells listeners when a server is lost.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/queue.hpp"
#include "relay/client.hpp"

namespace sl::relay {

class TransportFallback;

inline constexpr size_t maxConcurrentServers = 7;
inline constexpr Duration defaultConnectionTimeout = std::chrono::seconds(30);
inline constexpr Duration defaultMaxBackoffInterval = std::chrono::seconds(60);
inline constexpr Duration quickReconnectBudget = std::chrono::milliseconds(1500);
inline constexpr Duration relayCleanupInterval = std::chrono::seconds(60);
inline constexpr Duration keepUnusedServerTime = std::chrono::seconds(5);

extern const Error ErrManagerAlreadyServing;  // "manager already serving"

class ServerPicker {
 public:
  std::shared_ptr<TokenStore> tokenStore;
  std::string peerID;
  int mtu = 1280;
  Duration connectionTimeout = defaultConnectionTimeout;
  std::shared_ptr<TransportFallback> transportFallback;
  std::function<void(Client&)> tune;  // applied to every new client (tests)
  // Starts one connection attempt; the manager counts them as its tasks.
  std::function<void(std::function<void()>)> spawn;

  void SetServerURLs(std::vector<std::string> urls);
  std::vector<std::string> ServerURLs() const;
  Result<std::shared_ptr<Client>> PickServer(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

class Guard {
 public:
  explicit Guard(std::shared_ptr<ServerPicker> picker, Duration maxBackoff = defaultMaxBackoffInterval)
      : serverPicker_(std::move(picker)), maxBackoffInterval_(maxBackoff) {}
  // Runs until a home server is back or ctx ends. A null entry on events
  // means the lost client reconnected; others are new home clients.
  void StartReconnectTrys(const Context& ctx, std::shared_ptr<Client> lost);
  BoundedQueue<std::shared_ptr<Client>> events{8};
  Error LastErr() const;
  void SetLastErr(Error e);
  Duration quickReconnectWait = quickReconnectBudget;
  Duration initialInterval = std::chrono::seconds(2);

 private:
  bool isServerURLStillValid(const std::string& url) const;
  std::shared_ptr<ServerPicker> serverPicker_;
  Duration maxBackoffInterval_;
  mutable std::mutex errMu_;
  Error lastErr_;
};

struct RelayConnState {
  std::string URL;
  std::string Transport;
  Error Err;
};

struct ManagerOptions {
  Duration cleanupInterval = relayCleanupInterval;
  Duration keepUnusedServerTime = relay::keepUnusedServerTime;
  Duration maxBackoffInterval = defaultMaxBackoffInterval;
  Duration quickReconnectWait = quickReconnectBudget;
  Duration pickTimeout = defaultConnectionTimeout;
  std::function<void(Client&)> tuneClient;  // tests: shorter timers
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static std::shared_ptr<Manager> NewManager(const Context& ctx, std::vector<std::string> serverURLs,
                                             std::string peerID, int mtu, ManagerOptions opts = {});
  ~Manager();

  Error Serve();
  // A virtual connection to remotePeer through serverAddress (the remote's
  // announced home server instance address).
  Result<std::shared_ptr<Conn>> OpenConn(const Context& ctx, const std::string& serverAddress,
                                         const std::string& remotePeer, std::optional<IPAddr> serverIP = std::nullopt);
  // fn runs once, on its own thread, when the connection to the server is
  // lost. A non-null tag already registered for that server is not added
  // again.
  Error AddCloseListener(const std::string& serverAddress, std::function<void()> fn, const void* tag = nullptr);
  void SetOnReconnectedListener(std::function<void()> fn);
  bool Ready() const;
  struct InstanceAddress {
    std::string address;
    std::optional<IPAddr> ip;
  };
  Result<InstanceAddress> RelayInstanceAddress() const;
  std::vector<std::string> ServerURLs() const;
  bool HasRelayAddress() const;
  void UpdateServerURLs(std::vector<std::string> urls);
  Error UpdateToken(const std::optional<Token>& token);
  Error RelayConnectError() const;
  std::vector<RelayConnState> RelayStates() const;
  // Ends the manager: every server connection closes. Idempotent.
  void Close();

  // Inspection for tests.
  size_t ForeignServers() const;
  std::shared_ptr<Client> HomeClient() const;

 private:
  Manager(const Context& ctx, std::vector<std::string> urls, std::string peerID, int mtu, ManagerOptions opts);
  void storeHome(const std::shared_ptr<Client>& c);
  void onServerDisconnected(const std::string& url);
  void runGuardEvents();
  void runCleanup();
  void cleanUpUnusedRelays();
  Error checkForeignAddress(const std::string& serverAddress, const std::shared_ptr<Client>& home) const;
  Result<std::shared_ptr<Conn>> openConnVia(const Context& ctx, const std::string& serverAddress,
                                            const std::string& remotePeer, std::optional<IPAddr> serverIP,
                                            const std::shared_ptr<Client>& home);
  void notifyReconnected();

  struct RelayTrack {
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<Client> relayClient;
    Error err;
    SteadyTime created;
    bool ready = false;
  };

  Context ctx_;
  CancelFunc cancel_;
  // Background tasks of this manager; Close waits (bounded) until they end,
  // so none outlives it.
  void go(std::function<void()> fn);
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  std::string peerID_;
  ManagerOptions opts_;
  int mtu_;
  std::shared_ptr<TokenStore> tokenStore_ = std::make_shared<TokenStore>();
  std::shared_ptr<TransportFallback> transportFallback_;
  std::shared_ptr<ServerPicker> serverPicker_;
  std::shared_ptr<Guard> reconnectGuard_;

  mutable std::mutex runMu_;
  bool running_ = false;

  mutable std::shared_mutex relayClientMu_;
  std::shared_ptr<Client> relayClient_;

  mutable std::mutex relayClientsMutex_;
  std::map<std::string, std::shared_ptr<RelayTrack>> relayClients_;

  std::mutex listenerLock_;
  struct listener {
    std::function<void()> fn;
    const void* tag;
  };
  std::map<std::string, std::vector<listener>> onDisconnectedListeners_;
  std::function<void()> onReconnectedListenerFn_;
};

}  // namespace sl::relay
