/*
 * A signal client over gRPC that keeps one bidirectional stream to the signal service open and
 * re-opens it with exponential backoff. Each received message goes to a decryption worker thread
 * that runs the caller's handler, and outgoing messages go either as unary calls with per-attempt
 * timeouts or onto the open stream. Receive drives connect attempts: each checks the channel
 * state, requires the registration header, publishes the stream handle for SendToStream, wakes
 * waiters and listeners, and runs a stall watchdog thread. State is split over connMu_ (channel,
 * stub, closed flag), mux_ (status, waiters, listener), writeMu_ (stream handle) and workerMu_
 * (worker); the stall flags are atomics.
 */
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/format.hpp"
#include "core/log.hpp"
#include "management/client/client.hpp"
#include "management/client/grpc_conn.hpp"
#include "signal/client/client.hpp"
#include "signal/client/wire.hpp"
#include "signal/client/worker.hpp"
#include "signal/proto/signalexchange.grpc.pb.h"

namespace sl::signal {

const Error ErrReceiveStreamStalled = NewError("signal receive stream stalled");
const Error ErrNoConnection = NewError("no connection to signal");

namespace {

const Error ErrNoStream = NewError(
    "connection to the Signal Exchange has not been established yet. Please call GrpcClient.Receive before sending "
    "messages");
const Error ErrStreamClosed = NewError("signal stream is closed");
const Error ErrNoRegistration =
    NewError("didn't receive a registration header from the Signal server whille connecting to the streams");

// Marks an error that ends the receive loop at once.
class PermanentError final : public ErrorImpl {
 public:
  // Receive finds this wrapper by dynamic_cast and returns the inner error at once instead of
  // retrying; Message and Unwrap pass straight through to the inner error.
  explicit PermanentError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  std::vector<Error> Unwrap() const override { return {inner_}; }
  const Error& Inner() const { return inner_; }

 private:
  Error inner_;
};

Error Permanent(Error e) { return Error(std::make_shared<PermanentError>(std::move(e))); }
Error ShutDown() { return Errorf("connection to signal has been shut down"); }

using Stub = signalexchange::SignalExchange::Stub;
using WireMessage = signalexchange::EncryptedMessage;
using Stream = grpc::ClientReaderWriter<WireMessage, WireMessage>;

int64_t SteadyNanos() { return SteadyClock::now().time_since_epoch().count(); }

std::vector<Duration> DefaultSendTimeouts() {
  // 10 s for the first two attempts, then 5 s times the attempt's index.
  std::vector<Duration> t;
  // For index i = 0..3 this gives 10 s, 10 s, 10 s (5 × 2) and 15 s (5 × 3), so Send makes at most
  // four attempts.
  for (int i = 0; i < 4; ++i) t.push_back(i < 2 ? std::chrono::seconds(10) : std::chrono::seconds(5 * i));
  return t;
}

class GrpcClient final : public Client {
 public:
  GrpcClient(const Context& ctx, WgKey key, mgmt::GrpcConnection conn, ClientOptions opts)
      : key_(key), signalConn_(std::move(conn)), opts_(std::move(opts)) {
    // ctx_ derives from the caller's context, so the caller ending it also ends every call and the
    // worker; cancel_ lets Close do the same.
    std::tie(ctx_, cancel_) = WithCancel(ctx);
    realClient_ = signalexchange::SignalExchange::NewStub(signalConn_.channel);
    if (opts_.sendTimeouts.empty()) opts_.sendTimeouts = DefaultSendTimeouts();
    // Seeded now, so the watchdog measures idleness from construction rather than from the clock's
    // epoch.
    lastReceived_.store(SteadyNanos());
  }
  ~GrpcClient() override { (void)Close(); }

  Error Close() override {
    {
      std::lock_guard lk(connMu_);
      if (closed_) return Error();
      // Setting closed_ first makes a second Close return at once and makes State report SHUTDOWN
      // from here on.
      closed_ = true;
    }
    stopWorker();
    // Ends the receive loop and every call in flight.
    cancel_();
    std::shared_ptr<grpc::Channel> ch;
    std::shared_ptr<mgmt::ProtectedForwarder> fwd;
    {
      std::lock_guard lk(connMu_);
      // Channel and forwarder are moved out under the lock; the forwarder is stopped outside it.
      ch = std::move(signalConn_.channel);
      fwd = std::move(signalConn_.forwarder);
      realClient_.reset();
    }
    if (fwd) fwd->Stop();
    setStatus(kStatusDisconnected);
    return Error();
  }

  std::string GetStatus() override {
    std::lock_guard lk(mux_);
    return status_;
  }

  bool StreamConnected() override { return GetStatus() == kStatusConnected; }

  bool Ready() override {
    auto st = State();
    return st == GRPC_CHANNEL_IDLE || st == GRPC_CHANNEL_READY;
  }

  bool IsHealthy() override {
    // CONNECTING and SHUTDOWN count as healthy and TRANSIENT_FAILURE does not; for IDLE and READY
    // the stall flag decides, and each such call also reports the result to the listener.
    switch (State()) {
      case GRPC_CHANNEL_CONNECTING:
      case GRPC_CHANNEL_SHUTDOWN:
        return true;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        return false;
      default:
        break;
    }
    if (receiveStalled_.load()) {
      notifyDisconnected(ErrReceiveStreamStalled);
      return false;
    }
    notifyConnected();
    return true;
  }

  bool WaitStreamConnected(const Context& ctx) override {
    std::shared_ptr<Signal> ch;
    {
      std::lock_guard lk(mux_);
      if (status_ == kStatusConnected) return true;
      // One Signal is shared by all current waiters; connect takes it out and fires it, so a later
      // waiter gets a fresh one.
      if (!connectedCh_) connectedCh_ = std::make_shared<Signal>();
      ch = connectedCh_;
    }
    // Whichever ends first of the caller, the client and the signal.
    auto [w, cancelW] = WithCancel(ctx);
    AfterFunc a = ctx_.OnDone(cancelW);
    AfterFunc b = ch->ctx.OnDone(cancelW);
    w.Wait();
    a.Stop();
    b.Stop();
    cancelW();
    // Wakes for any of the three reasons, so the result is re-read rather than assumed.
    return StreamConnected();
  }

  void SetOnReconnectedListener(std::function<void()> fn) override {
    std::lock_guard lk(mux_);
    onReconnectedListenerFn_ = std::move(fn);
  }

  void SetConnStateListener(std::shared_ptr<ConnStateNotifier> n) override {
    std::unique_lock lk(connStateCallbackLock_);
    connStateCallback_ = std::move(n);
  }

  Error Send(const Context& ctx, const Message& msg) override {
    if (!Ready()) return ErrNoConnection;
    auto sealed = SealMessage(msg, key_);
    if (!sealed) return sealed.error();
    WireMessage em;
    ToProto(*sealed, &em);
    Error last;
    for (Duration limit : opts_.sendTimeouts) {
      // Copied per attempt, so a Close between attempts ends the retries with ErrNoConnection.
      auto stub = stubCopy();
      if (!stub) return ErrNoConnection;
      WireMessage resp;
      grpc::Status st;
      {
        mgmt::BoundCall call(ctx, &ctx_, limit);
        st = stub->Send(call.get(), em, &resp);
      }
      if (st.ok()) return Error();
      last = mgmt::StatusToError(st);
      // Cancellation stops the retries; any other failure goes straight on to the next attempt
      // with no pause.
      if (st.error_code() == grpc::StatusCode::CANCELLED) {
        if (Error cerr = ctx.Err()) return Errorf("%w: %v", cerr, last);
        return last;
      }
    }
    return last;
  }

  Error SendToStream(const EncryptedMessage& msg) override {
    if (!Ready()) return ErrNoConnection;
    WireMessage em;
    ToProto(msg, &em);
    // One writer at a time; the receive loop clears the handle (under this
    // lock) before it finishes the stream.
    std::lock_guard lk(writeMu_);
    if (!stream_) return ErrNoStream;
    if (!stream_->Write(em)) {
      log::Errorf("error while sending message to peer [%s] [error: %v]", msg.remoteKey, ErrStreamClosed);
      return ErrStreamClosed;
    }
    return Error();
  }

  Error Receive(const Context& ctx, MessageHandler handler) override {
    // exchange makes the check and the claim one step, so two concurrent Receives cannot both run.
    if (receiving_.exchange(true)) return Errorf("signal receive loop is already running");
    // The loop ends with the caller's context or the client's.
    auto [lc, lcancel] = WithCancel(ctx);
    AfterFunc link = ctx_.OnDone(lcancel);

    ExponentialBackOff b(opts_.streamBackOff.value_or(mgmt::StreamBackOff()));
    b.Reset();
    Error result;
    for (;;) {
      // A nil attempt means lc ended, which ends the loop without an error.
      Error attempt = connect(lc, b, handler);
      if (!attempt) break;
      if (const auto* p = dynamic_cast<const PermanentError*>(attempt.impl())) {
        result = p->Inner();
        break;
      }
      auto next = b.NextBackOff();
      // Backoff exhausted: the context's error wins over the attempt's when lc has ended.
      if (!next) {
        result = lc.Err() ? lc.Err() : attempt;
        break;
      }
      if (SleepContext(lc, *next)) {
        result = lc.Err();
        break;
      }
    }
    link.Stop();
    lcancel();
    // The caller still waits, but the client went away under it.
    if (!ctx.Done() && ctx_.Done()) result = ShutDown();
    setStatus(kStatusDisconnected);
    receiving_.store(false);
    if (result) log::Errorf("exiting the Signal service connection retry loop due to the unrecoverable error: %v", result);
    return result;
  }

 private:
  // A one-shot "connected" signal for waiters.
  struct Signal {
    Signal() { std::tie(ctx, fire) = WithCancel(Background()); }
    Context ctx;
    CancelFunc fire;
  };

  struct WorkerRun {
    std::shared_ptr<Worker> worker;
    CancelFunc cancel;
    std::thread th;
  };

  // One attempt: open the stream, read it until it fails.
  Error connect(const Context& lc, ExponentialBackOff& b, const MessageHandler& handler) {
    setStatus(kStatusDisconnected);
    auto st = State();
    log::Debugf("signal connection state %v", mgmt::ConnStateName(st));
    if (st == GRPC_CHANNEL_SHUTDOWN) return Permanent(ShutDown());
    if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // Waits for one state change only, then accepts just IDLE or READY; anything else is a
      // retryable error.
      waitStateChange(lc, st);
      st = State();
      if (st == GRPC_CHANNEL_SHUTDOWN) return Permanent(ShutDown());
      if (st != GRPC_CHANNEL_IDLE && st != GRPC_CHANNEL_READY) {
        return Errorf("connection to signal is not ready and in %s state", mgmt::ConnStateName(st));
      }
    }
    auto stub = stubCopy();
    if (!stub) return Permanent(ShutDown());

    // sctx is a child of lc, so scancel ends this stream alone and leaves the retry loop running.
    auto [sctx, scancel] = WithCancel(lc);
    mgmt::BoundCall call(sctx, nullptr, Duration(0));
    call.get()->AddMetadata(kHeaderPeerID, key_.PublicKey().String());
    // The call waits for the channel to become ready instead of failing fast while it connects.
    call.get()->set_wait_for_ready(true);
    std::unique_ptr<Stream> stream = stub->ConnectStream(call.get());
    stream->WaitForInitialMetadata();
    const auto& md = call.get()->GetServerInitialMetadata();
    // Without the registration header the call is cancelled and finished here, and the stream is
    // never published.
    if (md.find(kHeaderRegistered) == md.end()) {
      scancel();
      call.Cancel();
      grpc::Status fin = stream->Finish();
      // Our own cancel shows as Canceled: then the header was what failed.
      Error err = fin.ok() || (fin.error_code() == grpc::StatusCode::CANCELLED && !lc.Done())
                      ? ErrNoRegistration
                      : mgmt::StatusToError(fin);
      log::Warnf("disconnected from the Signal Exchange due to an error: %v", err);
      return err;
    }

    // Fresh activity and the stream handle first: a client that reports the
    // stream connected neither reports an old stall nor refuses writes.
    touch();
    {
      std::lock_guard lk(writeMu_);
      stream_ = stream.get();
    }
    std::function<void()> listener;
    std::shared_ptr<Signal> ch;
    {
      std::lock_guard lk(mux_);
      status_ = kStatusConnected;
      ch = std::move(connectedCh_);
      listener = onReconnectedListenerFn_;
    }
    // Fired and called after mux_ is released, as the interface promises.
    if (ch) ch->fire();
    if (listener) listener();
    log::Infof("connected to the Signal Service stream");
    notifyConnected();
    // Returns the worker of an earlier stream if one exists, or nullptr once the client is closed.
    std::shared_ptr<Worker> worker = startWorker(handler);
    touch();
    // The watchdog has a context of its own: ending it must not cancel the
    // call before its status is read.
    auto [wctx, wcancel] = WithCancel(sctx);
    std::atomic<bool> stalled{false};
    // The watchdog holds scancel, so declaring a stall cancels the whole call and makes Read fail;
    // stalled is on this stack and the thread is joined before connect returns.
    std::thread watchdog([this, c = wctx, cancel = scancel, &stalled] { watch(c, cancel, stalled); });

    WireMessage in;
    bool ownEnd = false;
    while (stream->Read(&in)) {
      touch();
      if (!worker) continue;  // closed meanwhile: nobody to hand it to
      // While Put may block on a full worker pool the watchdog does not count the silence as a
      // stall; the touch after it discards the blocked time.
      receiveHandoffBlocked_.store(true);
      bool handed = worker->encryptedMsgPool().Put(lc, FromProto(in));
      touch();
      receiveHandoffBlocked_.store(false);
      // Put fails when lc ends or the pool is closed; the call is then cancelled so Finish
      // returns.
      if (!handed) {
        ownEnd = true;
        break;
      }
    }
    if (ownEnd) call.Cancel();
    {
      std::lock_guard lk(writeMu_);
      // Cleared before Finish, so SendToStream never writes to a finished stream.
      stream_ = nullptr;
    }
    grpc::Status fin = stream->Finish();
    wcancel();
    watchdog.join();
    scancel();
    Error err = readError(fin);
    // A declared stall replaces whatever status the cancelled call produced.
    if (stalled.load()) err = ErrReceiveStreamStalled;

    if (!lc.Done()) {
      // Only a stream that registered reaches here, so the next attempt restarts from the first
      // backoff interval.
      b.Reset();
      notifyDisconnected(err);
      log::Warnf("disconnected from the Signal service but will retry silently. Reason: %v", err);
      return err;
    }
    log::Debugf("signal connection context has been canceled, this usually indicates shutdown");
    return Error();
  }

  static Error readError(const grpc::Status& st) {
    switch (st.error_code()) {
      case grpc::StatusCode::CANCELLED:
        log::Debugf("stream canceled (usually indicates shutdown)");
        return mgmt::StatusToError(st);
      case grpc::StatusCode::UNAVAILABLE:
        log::Debugf("Signal Service is unavailable");
        return mgmt::StatusToError(st);
      case grpc::StatusCode::OK: {
        log::Debugf("Signal Service stream closed by server");
        // A clean close by the server still returns an error, so Receive retries instead of
        // ending.
        return Errorf("EOF");
      }
      default: {
        Error err = mgmt::StatusToError(st);
        log::Errorf("Stream receive error: %v", err);
        return err;
      }
    }
  }

  // The stall watchdog of one stream: probes a silent stream with a
  // heartbeat to itself and tears it down when the probe does not return.
  void watch(const Context& sctx, const CancelFunc& cancelStream, std::atomic<bool>& stalled) {
    std::optional<SteadyTime> probeAt;
    // With the defaults (checks every 10 s, threshold 30 s, probe timeout 10 s), the first check
    // with 30 s of silence sends the probe; if nothing arrives, a check 10 s or more later
    // declares the stall.
    while (!sctx.WaitFor(opts_.receiveWatchdogInterval)) {
      auto now = SteadyClock::now();
      Duration idle(SteadyNanos() - lastReceived_.load());
      // Any activity, or a blocked handoff, clears a pending probe, so the next silence starts a
      // new one.
      if (idle < opts_.receiveInactivityThreshold || receiveHandoffBlocked_.load()) {
        probeAt.reset();
        continue;
      }
      if (probeAt && now - *probeAt >= opts_.receiveProbeTimeout) {
        log::Warnf("signal receive stream stalled: no messages for %s and probe did not return, reconnecting",
                   std::chrono::round<std::chrono::seconds>(idle));
        stalled.store(true);
        receiveStalled_.store(true);
        notifyDisconnected(ErrReceiveStreamStalled);
        cancelStream();
        return;
      }
      // A probe is already out and its time is not up: keep waiting rather than send another.
      if (probeAt) continue;
      probeAt = now;
      Message hb;
      // Addressed to this peer's own public key.
      hb.key = hb.remoteKey = key_.PublicKey().String();
      hb.body.type = Body::HEARTBEAT;
      // A probe that has not gone out within the probe timeout is as good
      // as lost: never let it hold the watchdog longer.
      auto [pctx, pcancel] = WithTimeout(sctx, opts_.receiveProbeTimeout);
      if (Error err = Send(pctx, hb)) log::Debugf("failed to send signal receive probe: %v", err);
      pcancel();
    }
  }

  // Stream activity; also clears a declared stall.
  void touch() {
    lastReceived_.store(SteadyNanos());
    receiveStalled_.store(false);
  }

  std::shared_ptr<Worker> startWorker(const MessageHandler& handler) {
    std::lock_guard lk(workerMu_);
    // The worker and its handler survive reconnects; later streams reuse it whatever handler they
    // pass.
    if (decryptionWorker_) return decryptionWorker_->worker;
    {
      std::lock_guard clk(connMu_);
      if (closed_) return nullptr;
    }
    auto w = std::make_shared<Worker>([key = key_](const EncryptedMessage& m) { return OpenMessage(m, key); },
                                      handler);
    auto [wctx, wcancel] = WithCancel(ctx_);
    decryptionWorker_.emplace();
    decryptionWorker_->worker = w;
    decryptionWorker_->cancel = wcancel;
    // The worker's context comes from ctx_, not from a stream, so only Close or the client's
    // context ends it.
    decryptionWorker_->th = std::thread([w, c = wctx] { w->Work(c); });
    return w;
  }

  void stopWorker() {
    std::optional<WorkerRun> run;
    {
      std::lock_guard lk(workerMu_);
      // Moved out under the lock, so a concurrent startWorker sees no worker while this one is
      // being stopped.
      run = std::move(decryptionWorker_);
      decryptionWorker_.reset();
    }
    if (!run) return;
    run->cancel();
    // Closing the pool releases a receive loop blocked in Put as well as the worker waiting on it.
    run->worker->encryptedMsgPool().Close();
    // Closed from inside the handler: the worker ends on its own once the
    // handler returns.
    if (run->th.get_id() == std::this_thread::get_id()) {
      run->th.detach();
    } else {
      run->th.join();
    }
  }

  std::shared_ptr<Stub> stubCopy() {
    std::lock_guard lk(connMu_);
    return realClient_;
  }

  grpc_connectivity_state State() {
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard lk(connMu_);
      // A closed client reports SHUTDOWN without touching the channel, which Close may already
      // have released.
      if (closed_ || !signalConn_.channel) return GRPC_CHANNEL_SHUTDOWN;
      ch = signalConn_.channel;
    }
    // false: reading the state never makes the channel start connecting.
    return ch->GetState(false);
  }

  // Waits for one state change from st, or lc's end.
  void waitStateChange(const Context& lc, grpc_connectivity_state st) {
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard lk(connMu_);
      if (closed_ || !signalConn_.channel) return;
      ch = signalConn_.channel;
    }
    while (!lc.Done()) {
      // Short timed waits, so an ended lc is noticed within about 100 ms.
      if (ch->WaitForStateChange(st, std::chrono::system_clock::now() + std::chrono::milliseconds(100))) return;
    }
  }

  void setStatus(const char* s) {
    std::lock_guard lk(mux_);
    status_ = s;
  }

  void notifyConnected() {
    std::shared_ptr<ConnStateNotifier> n;
    {
      std::shared_lock lk(connStateCallbackLock_);
      n = connStateCallback_;
    }
    // Called outside connStateCallbackLock_, so the notifier may itself call SetConnStateListener
    // without deadlock.
    if (n) n->MarkSignalConnected();
  }

  void notifyDisconnected(const Error& err) {
    std::shared_ptr<ConnStateNotifier> n;
    {
      std::shared_lock lk(connStateCallbackLock_);
      n = connStateCallback_;
    }
    if (n) n->MarkSignalDisconnected(err);
  }

  const WgKey key_;
  std::mutex connMu_;  // realClient_, signalConn_, closed_
  std::shared_ptr<Stub> realClient_;
  mgmt::GrpcConnection signalConn_;
  bool closed_ = false;
  Context ctx_;
  CancelFunc cancel_;
  ClientOptions opts_;

  std::mutex writeMu_;  // the open stream, for writers
  Stream* stream_ = nullptr;

  std::mutex mux_;
  std::string status_ = kStatusDisconnected;
  std::shared_ptr<Signal> connectedCh_;
  std::function<void()> onReconnectedListenerFn_;

  std::shared_mutex connStateCallbackLock_;
  std::shared_ptr<ConnStateNotifier> connStateCallback_;

  std::mutex workerMu_;
  std::optional<WorkerRun> decryptionWorker_;

  std::atomic<int64_t> lastReceived_{0};  // steady clock: wall-clock steps must not fake a stall
  // Set by the watchdog, cleared by touch, read by IsHealthy.
  std::atomic<bool> receiveStalled_{false};
  std::atomic<bool> receiveHandoffBlocked_{false};
  std::atomic<bool> receiving_{false};
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& addr, bool tls,
                                          const WgKey& privateKey, ClientOptions opts) {
  mgmt::DialOptions d;
  d.rootCertsPEM = opts.rootCertsPEM;
  d.protectedDial = opts.protectedDial;
  d.dialTimeout = opts.dialTimeout;

  ExponentialBackOff b(opts.dialBackOff.value_or(mgmt::ShortBackOff()));
  // Starts as an error so that a loop ending before any successful dial leaves conn not ok.
  Result<mgmt::GrpcConnection> conn = Errorf("not dialled");
  Error last;
  for (;;) {
    conn = mgmt::DialGrpc(ctx, addr, tls, "/signal", d);
    if (conn.ok()) break;
    last = Errorf("create connection: %w", conn.error());
    // An ended ctx stops retrying at once, keeping the last dial error.
    if (ctx.Done()) break;
    auto next = b.NextBackOff();
    if (!next) break;
    if (SleepContext(ctx, *next)) break;
  }
  if (!conn.ok()) {
    log::Errorf("failed to connect to the signalling server: %v", last);
    return last;
  }
  log::Debugf("connected to Signal Service: %v", conn->target);
  // The same ctx bounds the client's life, because the constructor derives ctx_ from it.
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(ctx, privateKey, std::move(*conn), std::move(opts)));
}

}  // namespace sl::signal
