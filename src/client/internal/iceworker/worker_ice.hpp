// The ICE worker of one peer connection: an agent per remote session,
// gathering on the WireGuard interface's shared socket, candidates traded
// through the signal service, and the selected path handed to the connection
// as a datagram connection.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/iceworker/ice_config.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/signaler.hpp"
#include "client/status/status.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/log.hpp"

namespace sl::peer {

inline constexpr size_t lenUFrag = 16;
inline constexpr size_t lenPwd = 32;
inline constexpr uint16_t kDefaultWgPort = 51820;

// n characters drawn uniformly from a-z and A-Z.
Result<std::string> GenerateICECredential(size_t n);

// Which candidates to gather for an offer.
std::vector<::sl::ice::CandidateType> CandidateTypesFor(bool hasRelayOnLocally, const OfferAnswer& remote,
                                                        bool forceRelay);

// "address:port", IPv6 addresses in square brackets.
std::string CandidateEndpoint(const ::sl::ice::Candidate& c);

// A candidate's id, as the "cid" extension carries it.
std::string CandidateID(const ::sl::ice::Candidate& c);

// The port-forwarded candidate derived from a server-reflexive one and the
// gateway's mapping; none when the mapping is IPv6-only.
Result<std::optional<::sl::ice::Candidate>> PortForwardedCandidate(const ::sl::ice::Candidate& srflx,
                                                                   const portforward::Mapping& m);

// Threads that end by themselves, joined when the owner goes.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void Go(std::function<void()> f);
  // Joins every task, including ones started meanwhile, except the caller's.
  void Wait();

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

class WorkerICE final : public ICEWorker, public std::enable_shared_from_this<WorkerICE> {
 public:
  // Replaces the dial step (start checks, wait for a selected pair); none in
  // production.
  using DialFunc = std::function<Error(const Context& ctx, ::sl::ice::Agent& agent, bool controlling,
                                       const std::string& remoteUfrag, const std::string& remotePwd)>;

  struct Options {
    Duration punchDelay = std::chrono::seconds(1);
    DialFunc dialFunc;
  };

  ~WorkerICE() override;

  void OnNewOffer(const OfferAnswer& remote) override;
  void OnRemoteCandidate(const std::string& candidate) override;
  IceCredentials GetLocalUserCredentials() override;
  ICESessionID SessionID() override;
  bool InProgress() override;
  void HoldLocalCandidates() override;
  void ReleaseLocalCandidates() override;
  void Close() override;

  // The current agent, for inspection; null without one.
  std::shared_ptr<::sl::ice::Agent> CurrentAgent();
  // Hole-punching datagrams sent so far.
  uint64_t PunchesSent() const { return punches_.load(); }
  // Blocks until the worker's own tasks have ended.
  void WaitTasks() { tasks_.Wait(); }

  struct Session;

 private:
  friend Result<std::shared_ptr<WorkerICE>> NewWorkerICE(const ICEWorkerParams&, std::shared_ptr<const ice::Config>,
                                                         Options);
  WorkerICE(const ICEWorkerParams& p, std::shared_ptr<const ice::Config> cfg, Options opts);

  void connect(std::shared_ptr<Session> s, OfferAnswer remote);
  Error dial(const std::shared_ptr<Session>& s, bool controlling, const std::string& ufrag, const std::string& pwd);
  // Closes and forgets the session's agent; returns the taken session-changed
  // flag.
  bool discard(const std::shared_ptr<Session>& s);
  // The session has ended (failed, disconnected, closed): discard it once and
  // tell the connection when it had been connected.
  void onSessionEnded(const std::shared_ptr<Session>& s);
  void onConnectionStateChange(const std::shared_ptr<Session>& s, ::sl::ice::ConnectionState st);
  void onSelectedPairChange(const std::shared_ptr<Session>& s, const ::sl::ice::Candidate& local,
                            const ::sl::ice::Candidate& remote);
  void onLocalCandidate(const std::shared_ptr<Session>& s, const std::optional<::sl::ice::Candidate>& c);
  // Sends a local candidate on a task of its own, or keeps it while held.
  void signalCandidate(std::string text, bool portForwarded);
  void logSuccessfulPaths(const std::shared_ptr<Session>& s);
  void punch(const ::sl::ice::Candidate& remote, int wgPort);
  void addExtraSrflx(::sl::ice::Agent& agent, const ::sl::ice::Candidate& c);
  // Offers the gateway's mapping as one more candidate, once per agent.
  void injectPortForwarded(const std::shared_ptr<Session>& s, const ::sl::ice::Candidate& srflx);
  // Closing done by the worker itself: the agent reports nothing then, so the
  // end is announced on a task.
  void closeAndAnnounce(const std::shared_ptr<Session>& s);

  Context ctx_;
  log::Entry log_;
  ConnConfig config_;
  ICEWorkerCallbacks conn_;
  std::shared_ptr<Signaler> signaler_;
  std::shared_ptr<IFaceDiscover> iFaceDiscover_;
  std::shared_ptr<Status> statusRecorder_;
  bool hasRelayOnLocally_;
  std::shared_ptr<PortForwardManager> portForwardManager_;
  std::shared_ptr<const ice::Config> iceConfig_;
  ice::Timings timings_;
  bool forceRelay_;
  Options opts_;

  std::mutex muxAgent_;
  std::shared_ptr<Session> agent_;
  bool agentConnecting_ = false;
  SteadyTime lastSuccess_{};
  std::optional<ICESessionID> remoteSessionID_;
  ICESessionID sessionID_;
  bool remoteSessionChanged_ = false;
  bool portForwardAttempted_ = false;
  const std::string localUfrag_;
  const std::string localPwd_;

  std::atomic<::sl::ice::ConnectionState> lastKnownState_{::sl::ice::ConnectionState::Disconnected};
  std::atomic<uint64_t> punches_{0};

  std::mutex holdMu_;
  int holds_ = 0;
  std::vector<std::pair<std::string, bool>> heldCandidates_;  // text, port-forwarded

  TaskGroup tasks_;
};

Result<std::shared_ptr<WorkerICE>> NewWorkerICE(const ICEWorkerParams& params, std::shared_ptr<const ice::Config> cfg,
                                                WorkerICE::Options opts = {});

// The factory a connection calls, bound to the engine's ICE settings; a
// connection whose ConnConfig carries its own settings uses those.
ICEWorkerFactory NewICEWorkerFactory(std::shared_ptr<const ice::Config> cfg, WorkerICE::Options opts = {});

}  // namespace sl::peer
