// Our ICE agent (RFC 8445), one data stream with one component. It owns no
// socket: host and server-reflexive traffic runs through a PacketMux over a
// socket shared with WireGuard; relayed candidates use TURN clients of their
// own. The agent works on one thread of its own; callbacks run on that
// thread, outside every lock of the agent, and may call back into it
// (including Close).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "ice/candidate.hpp"
#include "ice/transport.hpp"
#include "ice/uri.hpp"

namespace sl::ice {

enum class ConnectionState : int {
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};
std::string_view ConnectionStateName(ConnectionState s);

enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
std::string_view PairStateName(PairState s);

struct CandidatePairStats {
  Candidate local;
  Candidate remote;
  PairState state = PairState::Frozen;
  bool nominated = false;
  uint64_t priority = 0;
  uint64_t requestsSent = 0;
  uint64_t responsesReceived = 0;
  uint64_t requestsReceived = 0;
  uint64_t responsesSent = 0;
  Duration currentRoundTripTime{0};
  Duration totalRoundTripTime{0};
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

// Credentials for TURN servers travel beside their URIs (URI::username,
// URI::password).
struct AgentConfig {
  std::vector<URI> urls;
  std::string localUfrag;
  std::string localPwd;
  // Host and server-reflexive candidates live on this multiplexer's socket.
  std::shared_ptr<PacketMux> mux;
  std::vector<CandidateType> candidateTypes = {CandidateType::Host, CandidateType::ServerReflexive,
                                               CandidateType::Relay};
  bool ipv4Only = false;
  // 1:1 NAT: host candidates are announced with these addresses instead.
  std::vector<IPAddr> natExternalIPs;
  // Local address for the TURN clients' own sockets (port 0), and how to
  // make those sockets (default: plain sockets).
  IPAddrPort turnLocalBind;
  std::function<Result<int>(int domain, int type)> turnSocketFactory;

  Duration checkInterval = std::chrono::milliseconds(50);  // Ta
  Duration checkRTO = std::chrono::milliseconds(250);       // first retransmission
  int maxBindingRequests = 7;
  Duration keepAliveInterval = std::chrono::seconds(2);
  Duration disconnectedTimeout = std::chrono::seconds(5);
  Duration failedTimeout = std::chrono::seconds(25);
  // How long checking may last without a selected pair.
  Duration checkingTimeout = std::chrono::seconds(30);
  // The controlling agent waits this long after checks start before it
  // nominates a pair of that kind, so better pairs get their chance.
  Duration hostAcceptanceMinWait = Duration(0);
  Duration srflxAcceptanceMinWait = std::chrono::milliseconds(500);
  Duration prflxAcceptanceMinWait = std::chrono::seconds(1);
  Duration relayAcceptanceMinWait = std::chrono::seconds(2);
  Duration gatherTimeout = std::chrono::seconds(5);
  Duration closeTimeout = std::chrono::seconds(3);
  size_t maxRemoteCandidates = 64;
  // 0: random.
  uint64_t tieBreaker = 0;
  // The clock of the protocol timers (keep-alive, disconnected, failed,
  // checking, acceptance waits, round-trip times); default the steady
  // clock. Pacing and retransmission scheduling follow it too, while the
  // agent's thread wakes up on the real clock every checkInterval.
  std::function<SteadyTime()> clock;
};

class Agent {
 public:
  static Result<std::shared_ptr<Agent>> New(AgentConfig cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Set before GatherCandidates / StartChecks. The candidate handler gets
  // std::nullopt once gathering has finished.
  void OnCandidate(std::function<void(const std::optional<Candidate>&)> f);
  void OnConnectionStateChange(std::function<void(ConnectionState)> f);
  void OnSelectedCandidatePairChange(std::function<void(const Candidate& local, const Candidate& remote)> f);
  // Datagrams that are not STUN arriving on the selected pair.
  void OnData(PacketHandler f);

  Error GatherCandidates();
  // Starts connectivity checks with the remote credentials.
  Error StartChecks(bool controlling, const std::string& remoteUfrag, const std::string& remotePwd);
  // Rejects unspecified, multicast and broadcast addresses, port 0, other
  // transports than UDP, names, and more than maxRemoteCandidates.
  Error AddRemoteCandidate(const Candidate& c);

  ConnectionState State() const;
  bool IsControlling() const;
  std::vector<Candidate> GetLocalCandidates() const;
  std::vector<Candidate> GetRemoteCandidates() const;
  Result<std::pair<Candidate, Candidate>> GetSelectedCandidatePair() const;
  std::vector<CandidatePairStats> GetCandidatePairsStats() const;
  std::optional<CandidatePairStats> GetSelectedCandidatePairStats() const;

  // Sends an application datagram on the selected pair.
  Error Send(std::span<const uint8_t> data);

  // Idempotent; bounded by closeTimeout; never waits for its own thread when
  // called from a callback. No callback runs after Close returns, except
  // one already running on the agent's thread.
  Error Close();

  struct Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl::ice
