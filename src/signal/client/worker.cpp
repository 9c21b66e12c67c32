/*
 * Passes sealed signal messages from the stream reader to a worker one at a time through a
 * single-slot Handoff, then opens and handles each one. Put blocks while the slot is full and Take
 * blocks while it is empty; both give up when the context ends or Close runs, and both notify the
 * shared condition variable after changing the slot. The worker decrypts each message, logs
 * failures and passes the result to the handler.
 */
#include "signal/client/worker.hpp"

#include "core/log.hpp"
#include "core/ratelimit.hpp"

namespace sl::signal {

namespace {
// Any peer of the signal service can send us bodies that do not open.
LogBudget decryptLog;
}  // namespace

// The wait predicate checks ctx.Done(), so context cancellation has to be able to wake cv_ for a
// blocked Put to return.
bool Handoff::Put(const Context& ctx, EncryptedMessage m) {
  queued::Waker wake(ctx, mu_, cv_);
  bool stored = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !slot_.has_value() || closed_ || ctx.Done(); });
    // A slot freed at the same moment as closing or cancellation still leaves m unstored.
    if (!closed_ && !ctx.Done()) {
      slot_ = std::move(m);
      stored = true;
    }
  }
  // Wakes a Take waiting for a message.
  if (stored) cv_.notify_all();
  wake.Finish(ctx);
  return stored;
}

std::optional<EncryptedMessage> Handoff::Take(const Context& ctx) {
  queued::Waker wake(ctx, mu_, cv_);
  std::optional<EncryptedMessage> out;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return slot_.has_value() || closed_ || ctx.Done(); });
    // After closing or cancellation nothing is taken even when the slot is full.
    if (!closed_ && !ctx.Done()) {
      out = std::move(slot_);
      slot_.reset();
    }
  }
  // The reader may be waiting for room.
  if (out) cv_.notify_all();
  wake.Finish(ctx);
  return out;
}

void Handoff::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // A message stored but not yet taken is discarded, and every later Put and Take returns at
    // once.
    slot_.reset();
  }
  cv_.notify_all();
}

void Worker::Handle(const EncryptedMessage& m) const {
  auto msg = decryptMessage_(m);
  if (!msg) {
    // Decryption failures go through a rate-limited budget, since their number depends on what
    // other peers send.
    log::Limitedf(decryptLog, log::Level::Error, "failed to decrypt message: %v", msg.error());
    return;
  }
  // Without a handler the message is opened and then dropped.
  if (!handler_) return;
  if (Error err = handler_(*msg)) log::Errorf("failed to handle message: %v", err);
}

void Worker::Work(const Context& ctx) {
  for (;;) {
    auto m = pool_.Take(ctx);
    // Take returns nullopt when ctx ends and also after Close.
    if (!m) break;
    Handle(*m);
  }
  log::Infof("Message worker stopping due to context cancellation");
}

}  // namespace sl::signal
