// The receive side's worker: the stream reader hands each sealed message to
// it through a one-slot hand-off and waits while the slot is taken, so a slow
// handler holds the reader back instead of reordering or dropping. No gRPC.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "core/context.hpp"
#include "core/queue.hpp"
#include "signal/client/client.hpp"

namespace sl::signal {

// One slot; Put waits for room (unlike LatestSlot, nothing is replaced).
class Handoff {
 public:
  // Stores m once the slot is free. False, with m dropped, when ctx ends or
  // the hand-off is closed first.
  bool Put(const Context& ctx, EncryptedMessage m);
  // Waits for a message; nullopt when ctx ends or the hand-off is closed.
  std::optional<EncryptedMessage> Take(const Context& ctx);
  // Wakes every waiter; later calls fail at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EncryptedMessage> slot_;
  bool closed_ = false;
};

class Worker {
 public:
  using Decrypt = std::function<Result<Message>(const EncryptedMessage&)>;

  Worker(Decrypt decryptMessage, MessageHandler handler)
      : decryptMessage_(std::move(decryptMessage)), handler_(std::move(handler)) {}

  // Opens one message and runs the handler on it; failures are logged.
  void Handle(const EncryptedMessage& m) const;
  // Takes and handles messages in arrival order until ctx ends.
  void Work(const Context& ctx);

  Handoff& encryptedMsgPool() { return pool_; }

 private:
  Decrypt decryptMessage_;
  MessageHandler handler_;
  Handoff pool_;
};

}  // namespace sl::signal
