// The lab's signal service: peers register a stream by their key and send
// each other sealed messages, which the hub routes by recipient key without
// opening them. The hub outlives server restarts (faults, counters); each
// start of the gRPC server gets a fresh service object bound to it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json.hpp"
#include "signal/proto/signalexchange.grpc.pb.h"
#include "tools/meshlab/lab_impl.hpp"

namespace sl::meshlab {

class SignalStream;

class SignalHub : public std::enable_shared_from_this<SignalHub> {
 public:
  explicit SignalHub(Lab::Impl* lab) : lab_(lab) {}

  // A service for a new start of the server; streams are accepted from
  // then on.
  std::unique_ptr<grpc::Service> NewService();
  // The server is stopping: refuses new streams and ends the open ones.
  void StopServing(const grpc::Status& st);
  bool Serving() const;

  Error AddFault(SignalFault f);
  void ClearFaults();
  int Stall(const std::string& peer);
  int End(const std::string& peer, const grpc::Status& st);
  std::vector<SignalStreamView> Streams() const;
  uint64_t Count(const std::string& name) const;
  // Messages sender ("*": anyone) addressed to another peer, whether or not
  // they could be delivered; probes to oneself are not counted.
  uint64_t PeerMessages(const std::string& sender) const;
  json::Value State() const;

  // ---- used by the service and its streams
  void Bump(const std::string& name, uint64_t n = 1);
  // Takes the first fault whose action is among actions and that matches
  // peer, consuming one use of it.
  std::optional<SignalFault> TakeFault(std::initializer_list<const char*> actions, const std::string& peer);
  // Hands m to the stream registered for its recipient.
  grpc::Status Route(const signalexchange::EncryptedMessage& m);
  // Routes after a delay fault's hold (or at once); done hears the outcome.
  void RouteWithFaults(const signalexchange::EncryptedMessage& m, bool unary,
                       std::function<bool()> cancelled, std::function<void(grpc::Status)> done);
  // Makes s the stream of its peer; an older one is ended and its
  // undelivered messages move to s.
  void Register(const std::shared_ptr<SignalStream>& s);
  void Unregister(SignalStream* s);

 private:
  Lab::Impl* lab_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<SignalStream>> streams_;  // by peer key
  std::vector<SignalFault> faults_;
  std::map<std::string, uint64_t> counts_;
  std::map<std::string, uint64_t> peerMessages_;  // by sender key
  bool serving_ = false;
};

}  // namespace sl::meshlab
