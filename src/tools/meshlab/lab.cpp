/*
 * A management server for a test mesh: peers send gRPC calls whose bodies are encrypted to the
 * server key, register with a setup key or a device-flow token, and then hold a Sync stream that
 * receives a per-peer network map. The account (peers, setup keys, policies, routes, DNS) lives in
 * Impl under mu. Each change raises serial, persists what SaveLocked covers, releases mu and calls
 * Broadcast, which rebuilds and seals an update for every open stream. Locks are always taken
 * streamsMu before mu, never the reverse. Faults queued by AddFault are consumed per call in
 * Respond to fail or delay replies, and the gRPC server can be stopped and restarted on the same
 * bound address.
 */
#include <google/protobuf/util/json_util.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/context.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/uuid.hpp"
#include "encryption/encryption.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab_impl.hpp"
#include "tools/meshlab/signal_service.hpp"

namespace sl::meshlab {

using management::EncryptedMessage;

namespace {

const Prefix& kOverlay = kOverlayNet;
// Upper bound for an injected fault's delay; Respond clamps longer delays to this value.
constexpr Duration kMaxDelay = std::chrono::seconds(30);

// ASCII lowercasing byte by byte. The unsigned char cast keeps std::tolower defined for bytes
// above 0x7F. Setup keys are lowercased before hashing, so an upper-case UUID still finds its
// record.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Checks only the 8-4-4-4-12 shape: hyphens at offsets 8, 13, 18 and 23 and hex digits of either
// case elsewhere, 36 characters in all. Version and variant bits are not checked, so any hex
// string in that layout passes.
bool IsUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Any name other than tcp, udp or icmp, including "all", maps to ALL. SetPolicies admits only
// those four names, so no other value reaches this.
management::RuleProtocol ProtocolOf(const std::string& p) {
  if (p == "tcp") return management::TCP;
  if (p == "udp") return management::UDP;
  if (p == "icmp") return management::ICMP;
  return management::ALL;
}

// Finishes a unary call now or after the fault's delay.
template <class F>
void Respond(Lab::Impl* lab, const std::string& method, grpc::ServerUnaryReactor* r, F handler) {
  // TakeFault runs before the handler and counts the call even when no fault matches, so Calls
  // reports every attempt, including ones that are failed or delayed.
  auto fault = lab->TakeFault(method);
  // The fault is captured by value because run may execute later on a timer thread, after
  // TakeFault's copy would otherwise be gone.
  auto run = [r, handler, fault]() mutable {
    // A fault with code 0 only delays: the real handler still runs and its status is sent.
    if (fault && fault->code != 0) {
      r->Finish(grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message));
      return;
    }
    r->Finish(handler());
  };
  // With both a code and a delay, the error status is sent after the delay; with no delay,
  // everything finishes on the calling thread.
  if (fault && fault->delay.count() > 0) {
    lab->Delay(std::min(fault->delay, kMaxDelay), std::move(run));
  } else {
    run();
  }
}

}  // namespace

// Unkeyed 32-byte BLAKE2b digest (libsodium crypto_generichash) rendered as 64 lowercase hex
// characters. Setup keys are stored and persisted only in this form, so the plaintext key exists
// only when AddSetupKeyLocked returns it.
std::string HashKey(const std::string& key) {
  unsigned char h[32];
  crypto_generichash(h, sizeof(h), reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : h) {
    // High nibble first: a digest byte 0xa3 becomes "a3".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}


// ---- Sync stream

class SyncStream final : public grpc::ServerWriteReactor<EncryptedMessage> {
 public:
  // peer is the sender's key string; Broadcast and OpenStream use it to look up the peer record
  // for every update.
  SyncStream(Lab::Impl* lab, std::string peer) : lab_(lab), peer_(std::move(peer)) {}

  const std::string& Peer() const { return peer_; }

  // Initial metadata is requested before the stream registers. OpenStream may queue the first map
  // at once, and initialPending_ stays true until OnSendInitialMetadataDone, so any Finish
  // requested before then is deferred to Continue.
  void Start() {
    StartSendInitialMetadata();
    lab_->OpenStream(this);
  }

  // Keeps at most one write in flight and one body queued. A push that arrives while a write is
  // running replaces the queued body, so intermediate maps are skipped and only the newest goes
  // out. After the first push, a serial not above lastSerial_ is dropped: once serial 7 has been
  // queued, a later push carrying 7 or 6 does nothing.
  void Push(uint64_t serial, std::string body) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      // After End, nothing more is queued; the stream is only waiting to finish.
      if (finishing_ || (sent_ && serial <= lastSerial_)) return;
      sent_ = true;
      lastSerial_ = serial;
      pending_ = std::move(body);
      if (!writing_) {
        writing_ = true;
        inflight_.set_body(std::move(*pending_));
        pending_.reset();
        start = true;
      }
    }
    // StartWrite is called after mu_ is released because the completion callback, OnWriteDone,
    // takes mu_ inside Continue.
    if (start) StartWrite(&inflight_);
  }

  // The first End wins and its status is kept; later calls return at once. Finish happens here
  // only when no write and no metadata send are outstanding; otherwise the last callback finishes
  // the stream through Continue.
  void End(const grpc::Status& st) {
    bool now = false;
    {
      std::lock_guard lk(mu_);
      if (finishing_) return;
      finishing_ = true;
      final_ = st;
      now = !writing_ && !initialPending_;
    }
    if (now) Finish(st);
  }

  // Clearing initialPending_ lets Continue start a body that was queued meanwhile or run a Finish
  // that End deferred.
  void OnSendInitialMetadataDone(bool) override { Continue([&] { initialPending_ = false; }); }
  // A failed write ends the stream with CANCELLED unless End already chose a status, which is
  // kept.
  void OnWriteDone(bool ok) override {
    Continue([&] {
      writing_ = false;
      if (!ok && !finishing_) {
        finishing_ = true;
        final_ = grpc::Status(grpc::StatusCode::CANCELLED, "write failed");
      }
    });
  }
  // Cancellation goes through End, so a write still in flight completes before Finish is called.
  void OnCancel() override { End(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
  // The last reactor callback. The stream is unregistered before deletion; CloseStream blocks on
  // streamsMu while Broadcast or EndStreamsOf iterate, so their snapshots never hold a freed
  // stream.
  void OnDone() override {
    lab_->CloseStream(this);
    delete this;
  }

 private:
  // Applies f under the lock, then starts the next write or the deferred
  // finish.
  template <class F>
  void Continue(F f) {
    // Runs f and decides the next step under mu_, then acts on that decision after releasing the
    // lock, as Push does.
    bool start = false, fin = false;
    grpc::Status st;
    {
      std::lock_guard lk(mu_);
      f();
      // While a write or the metadata send is outstanding, the matching callback will call
      // Continue again. finished_ guarantees Finish is called at most once.
      if (writing_ || initialPending_ || finished_) return;
      // A requested finish takes precedence over a queued body: the pending map is discarded once
      // End has been called.
      if (finishing_) {
        fin = finished_ = true;
        st = final_;
      } else if (pending_) {
        writing_ = true;
        inflight_.set_body(std::move(*pending_));
        pending_.reset();
        start = true;
      }
    }
    if (start) StartWrite(&inflight_);
    if (fin) Finish(st);
  }

  Lab::Impl* lab_;
  std::string peer_;
  std::mutex mu_;
  // True from construction until the initial metadata send completes; Finish must not be called
  // before then.
  bool initialPending_ = true;
  bool writing_ = false;
  bool finishing_ = false;
  bool finished_ = false;
  // Separates "nothing sent yet" from lastSerial_ 0, so a first update carrying serial 0 is still
  // accepted.
  bool sent_ = false;
  uint64_t lastSerial_ = 0;
  // At most one queued body, always the newest pushed; it is moved into inflight_ when the current
  // write completes.
  std::optional<std::string> pending_;
  // The message being written. It must stay unchanged until OnWriteDone, so it is refilled only
  // while writing_ is false.
  EncryptedMessage inflight_;
  // Status for the deferred Finish, set by End or by a failed write.
  grpc::Status final_;
};

// ---- gRPC service

class MgmtService final : public management::ManagementService::CallbackService {
 public:
  explicit MgmtService(Lab::Impl* lab) : lab_(lab) {}

  // Returns the server's public key without encryption; every other call depends on it, since
  // clients seal request bodies to this key.
  grpc::ServerUnaryReactor* GetServerKey(grpc::CallbackServerContext* ctx, const management::Empty*,
                                         management::ServerKeyResponse* resp) override {
    // Every unary method below has the same shape: take the default reactor, let Respond finish it
    // (possibly later), and return the reactor immediately. req and resp remain valid until the
    // reactor is finished.
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "GetServerKey", r, [this, resp] {
      resp->set_key(lab_->serverPub.String());
      return grpc::Status::OK;
    });
    return r;
  }

  grpc::ServerUnaryReactor* isHealthy(grpc::CallbackServerContext* ctx, const management::Empty*,
                                      management::Empty*) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "isHealthy", r, [] { return grpc::Status::OK; });
    return r;
  }

  grpc::ServerUnaryReactor* Login(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                  EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "Login", r, [this, req, resp] { return lab_->Login(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* SyncMeta(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                     management::Empty*) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "SyncMeta", r, [this, req] { return lab_->SyncMeta(*req); });
    return r;
  }

  grpc::ServerUnaryReactor* Logout(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                   management::Empty*) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "Logout", r, [this, req] { return lab_->Logout(*req); });
    return r;
  }

  grpc::ServerUnaryReactor* ExtendAuthSession(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                              EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "ExtendAuthSession", r, [this, req, resp] { return lab_->ExtendAuthSession(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* GetDeviceAuthorizationFlow(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                                       EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "GetDeviceAuthorizationFlow", r, [this, req, resp] { return lab_->DeviceFlow(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* GetPKCEAuthorizationFlow(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                                     EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "GetPKCEAuthorizationFlow", r, [this, req, resp] { return lab_->PKCEFlow(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* CreateExpose(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                         EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "CreateExpose", r, [this, req, resp] { return lab_->CreateExpose(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* RenewExpose(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                        EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "RenewExpose", r, [this, req, resp] { return lab_->RenewExpose(*req, resp); });
    return r;
  }

  grpc::ServerUnaryReactor* StopExpose(grpc::CallbackServerContext* ctx, const EncryptedMessage* req,
                                       EncryptedMessage* resp) override {
    auto* r = ctx->DefaultReactor();
    Respond(lab_, "StopExpose", r, [this, req, resp] { return lab_->StopExpose(*req, resp); });
    return r;
  }

  // A reactor must be returned even when the call is refused, so the stream object is created
  // first. A decryption failure, an injected "Sync" fault with a nonzero code or an unregistered
  // sender each finish it at once, with the fault overriding a decryption error. A fault's delay
  // is not applied here.
  grpc::ServerWriteReactor<EncryptedMessage>* Sync(grpc::CallbackServerContext*,
                                                   const EncryptedMessage* req) override {
    management::SyncRequest sr;
    WgKey sender;
    grpc::Status st = lab_->Open(*req, &sr, &sender);
    // If Open failed, sender stays default-constructed; the stream is then finished below without
    // ever registering.
    auto* s = new SyncStream(lab_, sender.String());
    if (auto fault = lab_->TakeFault("Sync"); fault && fault->code != 0) {
      st = grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message);
    }
    if (st.ok()) {
      // Registration is checked under mu because Login, Logout and RemovePeer change peers
      // concurrently.
      std::lock_guard lk(lab_->mu);
      if (!lab_->peers.count(sender.String())) {
        st = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
      }
    }
    if (!st.ok()) {
      // Finished without Start, so the stream never enters streams; OnDone's CloseStream then
      // erases nothing.
      s->Finish(st);
      return s;
    }
    s->Start();
    return s;
  }

 private:
  Lab::Impl* lab_;
};

// ---- Impl: requests

void Lab::Impl::Delay(Duration d, std::function<void()> run) {
  // Each delayed reply gets a unique id so that either the timer or FlushDelayed, whichever comes
  // first, claims and runs it exactly once.
  uint64_t id;
  {
    std::lock_guard lk(delayed->mu);
    id = ++delayed->next;
    delayed->runs.emplace(id, std::move(run));
  }
  // The timer holds the registry, not the lab: it may fire after the lab is gone.
  timers::Schedule(SteadyClock::now() + d, [reg = delayed, id] {
    std::function<void()> f;
    {
      std::lock_guard lk(reg->mu);
      auto it = reg->runs.find(id);
      // A missing entry means FlushDelayed already ran this reply, for example during StopServer.
      if (it == reg->runs.end()) return;
      f = std::move(it->second);
      reg->runs.erase(it);
    }
    // Runs outside the registry lock so the reply may finish a reactor or schedule another delay
    // without deadlocking.
    f();
  });
}

// Runs every pending delayed reply immediately, in scheduling order. The registry is swapped out
// first, so timers that fire later find nothing left to run.
void Lab::Impl::FlushDelayed() {
  std::map<uint64_t, std::function<void()>> all;
  {
    std::lock_guard lk(delayed->mu);
    all.swap(delayed->runs);
  }
  for (auto& [_, f] : all) f();
}

// The first queued fault whose method is "*" or equal to method applies. A positive count is
// decremented and the fault is removed at zero: a fault with count 2 on "Login" affects two Login
// calls and then disappears. A fault whose count is not positive stays until ClearFaults.
std::optional<Fault> Lab::Impl::TakeFault(const std::string& method) {
  std::lock_guard lk(mu);
  calls[method]++;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->method != "*" && it->method != method) continue;
    Fault f = *it;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// The outer wgpubkey names the sender, and the body must decrypt with that key and the server's
// private key. sender is written only on success.
grpc::Status Lab::Impl::Open(const EncryptedMessage& in, google::protobuf::MessageLite* msg, WgKey* sender) {
  auto key = WgKey::Parse(in.wgpubkey());
  if (!key) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid peer key");
  if (Error err = encryption::DecryptMessage(*key, serverPriv, in.body(), msg)) {
    log::WithField("peer", key->String()).Warnf("meshlab: unreadable %s request", msg->GetTypeName());
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid request message");
  }
  *sender = *key;
  return grpc::Status::OK;
}

// Seals msg to the peer's key. The envelope carries the server's public key as its sender key,
// mirroring what Open expects from peers.
grpc::Status Lab::Impl::Seal(const WgKey& to, const google::protobuf::MessageLite& msg, EncryptedMessage* out) {
  auto sealed = encryption::EncryptMessage(to, serverPriv, msg);
  if (!sealed) return grpc::Status(grpc::StatusCode::INTERNAL, "failed to seal the response");
  out->set_wgpubkey(serverPub.String());
  out->set_body(std::move(*sealed));
  return grpc::Status::OK;
}

grpc::Status Lab::Impl::Login(const EncryptedMessage& in, EncryptedMessage* out) {
  management::LoginRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  // An inner key, if given, must equal the key the body was sealed with, so one peer cannot
  // register under another's key.
  if (!req.peerkeys().wgpubkey().empty() && req.peerkeys().wgpubkey() != sender.String()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "peer key does not match the sender");
  }
  const std::string id = sender.String();
  // Checked before mu: the token store has its own lock.
  std::optional<std::string> tokenUser;
  // A token is consulted only when no setup key is sent; when both are present, the setup key
  // decides.
  if (req.setupkey().empty() && !req.jwttoken().empty()) tokenUser = TokenUser(req.jwttoken());
  management::LoginResponse resp;
  bool joined = false;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(id);
    // First login for this key: registration requires a valid setup key or a token; without
    // either, an unknown peer is refused.
    if (it == peers.end()) {
      KeyRec* key = nullptr;
      if (req.setupkey().empty()) {
        if (req.jwttoken().empty()) {
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
        }
        if (!tokenUser) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid or expired token");
      } else {
        // Looked up by the hash of the lowercased key, matching how AddSetupKeyLocked stored it.
        auto k = keys.find(HashKey(Lower(req.setupkey())));
        if (k == keys.end()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid setup key");
        // Expiry is inclusive: a login at exactly expiresAt is refused.
        if (k->second.expiresAt && Time::Now() >= *k->second.expiresAt) {
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "setup key is expired");
        }
        if (!k->second.reusable && k->second.uses > 0) {
          return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "setup key was already used");
        }
        key = &k->second;
      }
      // The address is allocated before the key's use count is raised, so an exhausted address
      // pool does not consume a one-time key.
      IPAddr ip = AllocateLocked();
      if (!ip.IsValid()) return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "no free overlay address");
      if (key) key->uses++;
      PeerRec p;
      p.key = sender;
      p.ip = ip;
      p.hostname = req.meta().hostname();
      p.label = LabelLocked(p.hostname);
      p.version = req.meta().skylaceversion();
      p.sshPubKey = req.peerkeys().sshpubkey();
      it = peers.emplace(id, std::move(p)).first;
      // A new peer changes every other peer's map, so serial rises and a broadcast follows once mu
      // is released.
      serial++;
      joined = true;
      log::WithField("peer", id).Infof("meshlab: peer registered with address %s", ip.String());
    }
    // Counts every successful login, including the registering one. This counter is not written by
    // SaveLocked and starts at 0 after a restart.
    it->second.logins++;
    // For a peer that is already known, a changed version raises serial so that remote peers' maps
    // carry the new version. A request without meta leaves the stored version unchanged.
    if (!joined && req.has_meta() && it->second.version != req.meta().skylaceversion()) {
      it->second.version = req.meta().skylaceversion();
      serial++;
      joined = true;  // the others learn the new version
    }
    if (!joined && !req.peerkeys().sshpubkey().empty() && it->second.sshPubKey != req.peerkeys().sshpubkey()) {
      it->second.sshPubKey = req.peerkeys().sshpubkey();
      serial++;
      joined = true;  // the others learn the new host key
    }
    *resp.mutable_skylaceconfig() = SkylaceConfigLocked();
    AddRelayTokenLocked(*resp.mutable_skylaceconfig(), it->second);
    *resp.mutable_peerconfig() = PeerConfigLocked(it->second);
    SaveLocked();
  }
  // Broadcast runs after mu is released because it takes streamsMu before mu.
  if (joined) Broadcast();
  return Seal(sender, resp, out);
}

// Updates the hostname without touching the DNS label and without raising serial; only a version
// change triggers a broadcast.
grpc::Status Lab::Impl::SyncMeta(const EncryptedMessage& in) {
  management::SyncMetaRequest req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  // A unique_lock, so mu can be released before Broadcast.
  std::unique_lock lk(mu);
  auto it = peers.find(sender.String());
  if (it == peers.end()) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
  it->second.hostname = req.meta().hostname();
  const bool changed = it->second.version != req.meta().skylaceversion();
  if (changed) {
    it->second.version = req.meta().skylaceversion();
    serial++;
  }
  SaveLocked();
  lk.unlock();
  if (changed) Broadcast();
  return grpc::Status::OK;
}

// Removes the peer entirely: its address and label become free for reuse, and the setup key it
// used is not credited back.
grpc::Status Lab::Impl::Logout(const EncryptedMessage& in) {
  management::Empty req;
  WgKey sender;
  if (auto st = Open(in, &req, &sender); !st.ok()) return st;
  {
    std::lock_guard lk(mu);
    if (peers.erase(sender.String()) == 0) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered");
    }
    serial++;
    SaveLocked();
  }
  // The peer's own streams are ended with PERMISSION_DENIED; Broadcast would skip them anyway,
  // since their peer record is gone.
  EndStreamsOf(sender.String(), grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer logged out"));
  Broadcast();
  return grpc::Status::OK;
}

// streamsMu is held across registration and the first map, so a concurrent Broadcast waits and any
// later change still reaches this stream. Push's serial check drops a repeat of the same serial.
void Lab::Impl::OpenStream(SyncStream* s) {
  std::lock_guard slk(streamsMu);
  streams.insert(s);
  management::SyncResponse update;
  uint64_t ser;
  WgKey to;
  {
    std::lock_guard lk(mu);
    auto it = peers.find(s->Peer());
    // The peer was removed between Sync's check and now. The stream ends but stays in streams
    // until OnDone calls CloseStream.
    if (it == peers.end()) {
      s->End(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer is not registered"));
      return;
    }
    update = BuildUpdateLocked(it->second);
    ser = serial;
    to = it->second.key;
  }
  EncryptedMessage m;
  // If sealing fails, no map is sent; the stream stays open and receives the next broadcast.
  if (Seal(to, update, &m).ok()) s->Push(ser, m.body());
}

void Lab::Impl::CloseStream(SyncStream* s) {
  std::lock_guard slk(streamsMu);
  streams.erase(s);
}

// streamsMu is held for the whole loop, so no stream can be deleted mid-iteration. mu is taken
// once per stream, so each map is built from a consistent account, while sealing happens outside
// mu.
void Lab::Impl::Broadcast() {
  std::lock_guard slk(streamsMu);
  std::vector<SyncStream*> snapshot(streams.begin(), streams.end());
  for (SyncStream* s : snapshot) {
    management::SyncResponse update;
    uint64_t ser;
    WgKey to;
    bool corruptThis = false;
    {
      std::lock_guard lk(mu);
      auto it = peers.find(s->Peer());
      // Streams of removed peers are skipped; EndStreamsOf ends those streams separately.
      if (it == peers.end()) continue;
      update = BuildUpdateLocked(it->second);
      ser = serial;
      to = it->second.key;
      // corrupt counts single updates, not broadcasts: with corrupt at 2 and three open streams,
      // the first two streams in pointer order receive corrupted bodies and the third receives a
      // valid one.
      if (corrupt > 0) {
        corrupt--;
        corruptThis = true;
      }
    }
    EncryptedMessage m;
    if (!Seal(to, update, &m).ok()) continue;
    std::string body = m.body();
    // The sealed body is replaced with filler bytes of the same length, so the peer gets an update
    // it cannot decrypt while the serial still advances.
    if (corruptThis) body = std::string(body.size(), '\x5a');
    s->Push(ser, std::move(body));
  }
}

// An empty key ends every stream. The count includes streams that were already finishing, for
// which End does nothing.
int Lab::Impl::EndStreamsOf(const std::string& key, const grpc::Status& st) {
  std::lock_guard slk(streamsMu);
  std::vector<SyncStream*> snapshot(streams.begin(), streams.end());
  int n = 0;
  for (SyncStream* s : snapshot) {
    if (!key.empty() && s->Peer() != key) continue;
    s->End(st);
    ++n;
  }
  return n;
}

// ---- Impl: account

IPAddr Lab::Impl::AllocateLocked() const {
  // Linear scan for the lowest free host offset from 1 to 0xFFFE above the overlay base. With
  // peers at base+1 and base+3, base+2 is returned. When all offsets are taken, an invalid IPAddr
  // is returned and Login refuses the peer.
  std::set<uint32_t> used;
  for (const auto& [_, p] : peers) used.insert(p.ip.V4HostOrder());
  uint32_t base = kOverlay.Addr().V4HostOrder();
  for (uint32_t i = 1; i < 0xFFFF; ++i) {
    if (!used.count(base + i)) return IPAddr::V4(base + i);
  }
  return IPAddr();
}

// Lowercases the hostname, keeps letters and digits, and turns each run of other characters into
// one hyphen, never a leading one. The label is capped at 50 characters, trailing hyphens are
// trimmed and an empty result becomes "peer". Duplicates get -2, -3 and so on. For example,
// "My_Laptop!!" becomes "my-laptop", or "my-laptop-2" if that label is taken.
std::string Lab::Impl::LabelLocked(const std::string& hostname) const {
  std::string l;
  for (char c : Lower(hostname)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      l += c;
    } else if (!l.empty() && l.back() != '-') {
      l += '-';
    }
    if (l.size() >= 50) break;
  }
  while (!l.empty() && l.back() == '-') l.pop_back();
  if (l.empty()) l = "peer";
  std::set<std::string> taken;
  for (const auto& [_, p] : peers) taken.insert(p.label);
  if (!taken.count(l)) return l;
  for (int i = 2;; ++i) {
    std::string c = l + "-" + std::to_string(i);
    if (!taken.count(c)) return c;
  }
}

// A selector is "*", a peer's exact key string or its exact overlay address; prefixes and names
// never match.
bool Lab::Impl::MatchesLocked(const std::string& sel, const PeerRec& p) const {
  return sel == "*" || sel == p.key.String() || sel == p.ip.String();
}

// The address carries the overlay prefix length. The FQDN is label.domain, without the trailing
// dot used by the DNS records.
management::PeerConfig Lab::Impl::PeerConfigLocked(const PeerRec& p) const {
  management::PeerConfig pc;
  pc.set_address(p.ip.String() + "/" + std::to_string(kOverlay.Bits()));
  pc.set_fqdn(p.label + "." + opts.dnsDomain);
  pc.mutable_sshconfig();
  pc.set_routingpeerdnsresolutionenabled(routingPeerDnsResolution);
  pc.set_lazyconnectionenabled(lazyConnectionEnabled);
  return pc;
}

// A route's peer may be given as a key or an overlay IP; the copy names the key. Stored routes
// keep the form they were given, so a route given by IP follows whichever peer holds that address.
// An unmatched peer is left unchanged.
std::vector<management::Route> Lab::Impl::RoutesLocked() const {
  std::vector<management::Route> out = routes;
  for (auto& r : out) {
    for (const auto& [id, p] : peers) {
      if (r.peer() == id || r.peer() == p.ip.String()) {
        r.set_peer(id);
        break;
      }
    }
  }
  return out;
}

// Empty option lists add no servers. The signal host is set only when a URI is known, and
// Lab::Start fills one in from the bound address.
management::SkylaceConfig Lab::Impl::SkylaceConfigLocked() const {
  management::SkylaceConfig c;
  for (const auto& s : opts.stunURIs) c.add_stuns()->set_uri(s);
  for (const auto& t : opts.turnServers) {
    auto* th = c.add_turns();
    th->mutable_hostconfig()->set_uri(t.uri);
    th->set_user(t.user);
    th->set_password(t.password);
  }
  if (!opts.signalURI.empty()) {
    c.mutable_signal()->set_uri(opts.signalURI);
    c.mutable_signal()->set_protocol(opts.signalTLS ? management::HostConfig::HTTPS : management::HostConfig::HTTP);
  }
  if (!opts.relayURLs.empty()) {
    for (const auto& u : opts.relayURLs) c.mutable_relay()->add_urls(u);
  }
  return c;
}

// Remote peers are exactly the peers that some policy connects to self in either direction.
// Firewall rules are de-duplicated per peer, direction and port. Routes are kept only through self
// or a reachable routing peer. DNS carries the account's configuration plus one zone with an A
// record for every peer, reachable or not.
management::SyncResponse Lab::Impl::BuildUpdateLocked(const PeerRec& self, bool components) const {
  management::SyncResponse resp;
  *resp.mutable_skylaceconfig() = SkylaceConfigLocked();
  AddRelayTokenLocked(*resp.mutable_skylaceconfig(), self);
  *resp.mutable_peerconfig() = PeerConfigLocked(self);
  auto* nm = resp.mutable_networkmap();
  nm->set_serial(serial);
  *nm->mutable_peerconfig() = PeerConfigLocked(self);

  std::set<std::string> reach;  // remote peers, by key
  std::set<std::string> ruleKeys;
  auto addRule = [&](const PolicySpec& pol, const PeerRec& other, management::RuleDirection dir) {
    // A policy without ports yields one rule with an empty port string.
    std::vector<std::string> ports = pol.ports.empty() ? std::vector<std::string>{""} : pol.ports;
    for (const auto& port : ports) {
      // The key covers everything the rule carries, so the same rule reached twice is added once.
      // For example, a bidirectional "*" to "*" policy reaches each other peer through both
      // branches below, which would otherwise produce OUT and IN twice.
      std::string key = pol.id + "|" + other.ip.String() + "|" + std::to_string(dir) + "|" + pol.protocol + "|" +
                        pol.action + "|" + port;
      if (!ruleKeys.insert(key).second) continue;
      auto* r = nm->add_firewallrules();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      r->set_peerip(other.ip.String());
#pragma GCC diagnostic pop
      r->set_direction(dir);
      r->set_action(pol.action == "drop" ? management::DROP : management::ACCEPT);
      r->set_protocol(ProtocolOf(pol.protocol));
      r->set_port(port);
      r->set_policyid(pol.id);
    }
  };
  for (const auto& pol : policies) {
    bool src = std::any_of(pol.sources.begin(), pol.sources.end(), [&](auto& s) { return MatchesLocked(s, self); });
    bool dst = std::any_of(pol.destinations.begin(), pol.destinations.end(),
                           [&](auto& s) { return MatchesLocked(s, self); });
    if (!src && !dst) continue;
    for (const auto& entry : peers) {
      const auto& id = entry.first;
      const auto& other = entry.second;
      // self never appears among its own remote peers or rules.
      if (id == self.key.String()) continue;
      bool oSrc = std::any_of(pol.sources.begin(), pol.sources.end(), [&](auto& s) { return MatchesLocked(s, other); });
      bool oDst = std::any_of(pol.destinations.begin(), pol.destinations.end(),
                              [&](auto& s) { return MatchesLocked(s, other); });
      // A peer named by a rule is connected whatever the rule's action: the
      // rule decides what passes the firewall, not whether a tunnel exists.
      if (src && oDst) {
        reach.insert(id);
        addRule(pol, other, management::OUT);
        if (pol.bidirectional) addRule(pol, other, management::IN);
      }
      if (dst && oSrc) {
        reach.insert(id);
        addRule(pol, other, management::IN);
        if (pol.bidirectional) addRule(pol, other, management::OUT);
      }
    }
  }
  // reach is ordered by key, so remote peers come out sorted by key.
  for (const auto& id : reach) {
    const PeerRec& p = peers.at(id);
    auto* rp = nm->add_remotepeers();
    rp->set_wgpubkey(id);
    rp->add_allowedips(p.ip.String() + "/32");
    rp->set_fqdn(p.label + "." + opts.dnsDomain);
    rp->mutable_sshconfig()->set_sshpubkey(p.sshPubKey);
    rp->set_agentversion(p.AgentVersion());
  }
  // The "is empty" flags mirror the final counts of remote peers and firewall rules.
  nm->set_remotepeersisempty(nm->remotepeers_size() == 0);
  nm->set_firewallrulesisempty(nm->firewallrules_size() == 0);
  // A route is of use only through a peer there is a tunnel to (or to the
  // routing peer itself).
  for (const auto& r : RoutesLocked()) {
    if (r.peer() == self.key.String() || reach.count(r.peer())) *nm->add_routes() = r;
  }
  *nm->mutable_dnsconfig() = dns;
  // The lab's own zone is appended after any custom zones in the configured DNS.
  auto* zone = nm->mutable_dnsconfig()->add_customzones();
  zone->set_domain(opts.dnsDomain);
  for (auto& rec : PeerRecordsLocked()) *zone->add_records() = std::move(rec);
  *resp.mutable_remotepeers() = nm->remotepeers();
  resp.set_remotepeersisempty(nm->remotepeersisempty());
  // In components mode the ready map is dropped and the envelope replaces it, with version 1 set;
  // the top-level peer config, relay config and remote peers stay in the response.
  if (components) {
    resp.clear_networkmap();
    *resp.mutable_networkmapenvelope() = BuildEnvelopeLocked(self);
    resp.set_version(1);
  }
  return resp;
}

// One record per peer, in key order: an A record (type 1, class IN) with a TTL of 300, an absolute
// name with a trailing dot, and the peer's overlay address as data.
std::vector<management::SimpleRecord> Lab::Impl::PeerRecordsLocked() const {
  std::vector<management::SimpleRecord> out;
  for (const auto& [_, p] : peers) {
    auto& rec = out.emplace_back();
    rec.set_name(p.label + "." + opts.dnsDomain + ".");
    rec.set_type(1);
    rec.set_class_("IN");
    rec.set_ttl(300);
    rec.set_rdata(p.ip.String());
  }
  return out;
}

// An empty key gets a fresh UUIDv4. Keys are lowercased, must have the UUID shape, and only their
// hash is stored. A duplicate fails with the exact message Lab::Start matches on. The returned
// plaintext key is the only place it appears.
Result<std::string> Lab::Impl::AddSetupKeyLocked(SetupKeySpec spec) {
  if (spec.key.empty()) spec.key = NewUUIDv4();
  spec.key = Lower(spec.key);
  if (!IsUUID(spec.key)) return Errorf("setup key must be a UUID");
  std::string h = HashKey(spec.key);
  if (keys.count(h)) return Errorf("setup key already exists");
  keys[h] = KeyRec{spec.name, spec.reusable, spec.expiresAt, 0};
  SaveLocked();
  return spec.key;
}

// ---- state file

void Lab::Impl::SaveLocked() const {
  // Without a state file nothing is persisted. Only the server key, serial, peers and setup keys
  // are written; policies, routes, DNS and mode flags are not.
  if (opts.stateFile.empty()) return;
  json::Value doc = json::Value::object();
  // The private key is saved so the server identity, and therefore every peer's sealed traffic,
  // survives a restart.
  doc["server_key"] = serverPriv.String();
  // Peers drop maps whose serial is not newer than the last one they
  // applied, so the serial must survive a restart.
  doc["serial"] = serial;
  doc["peers"] = json::Value::array();
  for (const auto& [id, p] : peers) {
    json::Value v = {{"key", id}, {"ip", p.ip.String()}, {"hostname", p.hostname}, {"label", p.label},
                     {"version", p.version}};
    if (p.versionOverride) v["version_override"] = *p.versionOverride;
    if (!p.sshPubKey.empty()) v["ssh_pub_key"] = p.sshPubKey;
    doc["peers"].push_back(v);
  }
  doc["setup_keys"] = json::Value::array();
  for (const auto& [h, k] : keys) {
    // Setup keys are saved by hash only; a restarted lab can still check keys but can never show
    // them again.
    json::Value v = {{"hash", h}, {"name", k.name}, {"reusable", k.reusable}, {"uses", k.uses}};
    if (k.expiresAt) v["expires_at"] = k.expiresAt->RFC3339UTC();
    doc["setup_keys"].push_back(v);
  }
  // The write is atomic, so a crash cannot leave a half-written file. A failure is only logged,
  // and the in-memory account remains authoritative.
  if (Error err = fs::WriteFileAtomic(opts.stateFile, json::Write(doc, json::Layout::Indent2))) {
    log::Errorf("meshlab: save state: %v", err);
  }
}

// A missing file is not an error; the lab starts empty. Called before Start derives the public
// key, so a saved server key replaces the one from the options.
Error Lab::Impl::LoadState() {
  if (opts.stateFile.empty() || !fs::Exists(opts.stateFile)) return Error();
  auto text = fs::ReadFile(opts.stateFile);
  if (!text) return Errorf("read state: %w", text.error());
  auto doc = json::Parse(*text);
  if (!doc) return Errorf("parse state %s: %w", opts.stateFile, doc.error());
  try {
    auto k = WgKey::Parse(doc->at("server_key").get<std::string>());
    if (!k) return Errorf("state: server key: %w", k.error());
    serverPriv = *k;
    // One above the saved serial, so the first map after a restart is newer than anything peers
    // applied before it.
    serial = doc->value("serial", uint64_t{0}) + 1;
    for (const auto& p : doc->at("peers")) {
      auto key = WgKey::Parse(p.at("key").get<std::string>());
      auto ip = IPAddr::Parse(p.at("ip").get<std::string>());
      // A peer whose address falls outside the overlay fails the whole load rather than being
      // skipped.
      if (!key || !ip || !kOverlay.Contains(*ip)) return Errorf("state: bad peer entry");
      // The login count restarts at 0, since SaveLocked does not store it.
      PeerRec rec{*key, *ip, p.value("hostname", ""), p.value("label", "peer"), 0, p.value("version", "")};
      if (p.contains("version_override")) rec.versionOverride = p.at("version_override").get<std::string>();
      rec.sshPubKey = p.value("ssh_pub_key", "");
      peers[key->String()] = std::move(rec);
    }
    for (const auto& s : doc->at("setup_keys")) {
      KeyRec r{s.value("name", ""), s.value("reusable", false), std::nullopt, s.value("uses", uint64_t{0})};
      if (s.contains("expires_at")) {
        auto t = Time::ParseRFC3339(s.at("expires_at").get<std::string>());
        if (!t) return Errorf("state: bad expiry: %w", t.error());
        r.expiresAt = *t;
      }
      keys[s.at("hash").get<std::string>()] = r;
    }
  } catch (const std::exception& e) {
    return Errorf("parse state %s: %s", opts.stateFile, std::string(e.what()));
  }
  return Error();
}

// ---- serving

Error Lab::Impl::StartServer() {
  // Already running is a success; StartServer is also used to restart after StopServer.
  std::lock_guard lk(serverMu);
  if (server) return Error();
  grpc::ServerBuilder b;
  std::shared_ptr<grpc::ServerCredentials> creds;
  if (!opts.tlsCertFile.empty() && !opts.tlsKeyFile.empty()) {
    auto cert = fs::ReadFile(opts.tlsCertFile);
    if (!cert) return Errorf("read TLS certificate: %w", cert.error());
    auto key = fs::ReadFile(opts.tlsKeyFile);
    if (!key) return Errorf("read TLS key: %w", key.error());
    grpc::SslServerCredentialsOptions so;
    so.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(so);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // After the first start, boundAddr holds the actual port, so a restart binds the same port even
  // when listen asked for port 0.
  std::string addr = boundAddr.empty() ? opts.listen : boundAddr;
  int port = 0;
  // A fresh service object per server: gRPC binds a service to one server.
  service = std::make_unique<MgmtService>(this);
  b.AddListeningPort(addr, creds, &port);
  b.RegisterService(service.get());
  extraServices.clear();
  for (const auto& make : serviceFactories) {
    extraServices.push_back(make(this));
    b.RegisterService(extraServices.back().get());
  }
  // Clients may ping every 10 seconds without data, and a strike limit of 0 means excess pings
  // never close the connection.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  server = b.BuildAndStart();
  // A port of 0 after BuildAndStart means binding failed.
  if (!server || port == 0) {
    server.reset();
    return Errorf("listen on %s failed", addr);
  }
  std::string host, p;
  (void)SplitHostPort(addr, host, p);
  // Keeps the requested host and records the port actually bound.
  boundAddr = JoinHostPort(host, std::to_string(port));
  return Error();
}

// The server is taken out under serverMu, so concurrent calls stop it only once. Open streams,
// signal streams and delayed replies are finished first so that Shutdown does not wait up to its
// two-second deadline for calls the lab itself is holding open.
void Lab::Impl::StopServer() {
  std::unique_ptr<grpc::Server> s;
  {
    std::lock_guard lk(serverMu);
    s = std::move(server);
  }
  if (!s) return;
  EndStreamsOf("", grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
  if (signalHub) signalHub->StopServing(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down"));
  FlushDelayed();
  s->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  s->Wait();
}

// ---- Lab

Result<std::unique_ptr<Lab>> Lab::Start(LabOptions opts) {
  // libsodium must be initialised before keys are generated or hashed.
  if (sodium_init() < 0) return Errorf("initialise libsodium");
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  // The configured key is used, else a fresh one; LoadState may still replace either with the
  // saved key.
  impl->serverPriv = impl->opts.serverKey ? *impl->opts.serverKey : WgKey::GeneratePrivate();
  if (Error err = impl->LoadState()) return err;
  // Derived after LoadState so it matches whichever private key is in effect.
  impl->serverPub = impl->serverPriv.PublicKey();
  // A single policy with id "default" and the struct's other defaults; policies are not restored
  // from state.
  impl->policies.push_back(PolicySpec{"default"});
  impl->dns.set_serviceenable(true);
  impl->components = impl->opts.components;
  {
    std::lock_guard lk(impl->mu);
    for (auto& k : impl->opts.setupKeys) {
      auto added = impl->AddSetupKeyLocked(k);
      // Keys already loaded from the state file are accepted by matching the exact duplicate
      // message; any other error aborts the start.
      if (!added && added.error().Message() != "setup key already exists") return added.error();
    }
    impl->SaveLocked();
  }
  if (impl->opts.relaySecret.empty()) impl->opts.relaySecret = RandomHex(32);
  impl->relaySecret = impl->opts.relaySecret;
  for (int i = 0; i < impl->opts.relayServices; ++i) {
    if (auto r = impl->StartRelay(true); !r) return r.error();
  }
  impl->signalHub = std::make_shared<SignalHub>(impl.get());
  // Registered as a factory so that each StartServer builds a fresh signal service for the new
  // server.
  impl->serviceFactories.push_back([](Impl* i) { return i->signalHub->NewService(); });
  if (Error err = impl->StartServer()) return err;
  {
    // Peers find the signal service on this same server unless told otherwise.
    std::lock_guard lk(impl->mu);
    if (impl->opts.signalURI.empty()) {
      impl->opts.signalURI = impl->boundAddr;
      // TLS for signalling follows the management server's own TLS settings.
      impl->opts.signalTLS = !impl->opts.tlsCertFile.empty() && !impl->opts.tlsKeyFile.empty();
    }
  }
  std::unique_ptr<Lab> lab(new Lab(std::move(impl)));
  if (!lab->impl_->opts.adminListen.empty()) {
    auto admin = AdminHttp::Start(lab.get(), lab->impl_->opts.adminListen, lab->impl_->opts.adminToken);
    if (!admin) return admin.error();
    lab->impl_->admin = std::move(*admin);
  }
  return lab;
}

Lab::Lab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Lab::~Lab() { Stop(); }

// Idempotent: the stopped flag is set under serverMu, so only the first call proceeds. The
// destructor also calls Stop. The admin server is stopped outside serverMu before the gRPC server
// and relays.
void Lab::Stop() {
  std::unique_ptr<AdminHttp> admin;
  {
    std::lock_guard lk(impl_->serverMu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    admin = std::move(impl_->admin);
  }
  if (admin) admin->Stop();
  impl_->StopServer();
  impl_->StopRelays();
}

// These stop and restart only the gRPC server. The account is kept, and a restart reuses the bound
// address.
void Lab::StopServer() { impl_->StopServer(); }
Error Lab::StartServer() { return impl_->StartServer(); }

std::string Lab::ManagementAddr() const {
  std::lock_guard lk(impl_->serverMu);
  return impl_->boundAddr;
}
std::string Lab::AdminAddr() const {
  std::lock_guard lk(impl_->serverMu);
  return impl_->admin ? impl_->admin->Addr() : std::string();
}
WgKey Lab::ServerPublicKey() const { return impl_->serverPub; }

Result<std::string> Lab::AddSetupKey(SetupKeySpec spec) {
  std::lock_guard lk(impl_->mu);
  return impl_->AddSetupKeyLocked(std::move(spec));
}

// The key is parsed and re-encoded, so any form WgKey::Parse accepts finds the canonical entry.
// The peer's streams are then ended with PERMISSION_DENIED.
Error Lab::RemovePeer(const std::string& peerKey) {
  auto k = WgKey::Parse(peerKey);
  if (!k) return Errorf("invalid peer key: %w", k.error());
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->peers.erase(k->String()) == 0) return Errorf("peer %s not found", k->String());
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->EndStreamsOf(k->String(), grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "peer was removed"));
  impl_->Broadcast();
  return Error();
}

// Every policy is validated before any change, so a bad entry leaves the current policies
// untouched. A port must be a whole decimal string from 1 to 65535: "80" passes, while "", "0",
// "80x" and "70000" fail. BuildEnvelopeLocked's std::stoul relies on this check.
Error Lab::SetPolicies(std::vector<PolicySpec> policies) {
  for (auto& p : policies) {
    if (p.protocol != "all" && p.protocol != "tcp" && p.protocol != "udp" && p.protocol != "icmp") {
      return Errorf("policy %q: unknown protocol %q", p.id, p.protocol);
    }
    if (p.action != "accept" && p.action != "drop") return Errorf("policy %q: unknown action %q", p.id, p.action);
    for (const auto& port : p.ports) {
      char* end = nullptr;
      long v = std::strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || v < 1 || v > 65535) return Errorf("policy %q: bad port %q", p.id, port);
    }
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->policies = std::move(policies);
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->Broadcast();
  return Error();
}

Error Lab::SetDNSJson(const std::string& text) {
  management::DNSConfig d;
  // Proto JSON mapping into a fresh message: the whole DNS configuration is replaced, and a field
  // left out, including serviceEnable, takes its default (false for booleans).
  auto st = google::protobuf::util::JsonStringToMessage(text, &d);
  if (!st.ok()) return Errorf("invalid DNS configuration: %s", std::string(st.message()));
  {
    std::lock_guard lk(impl_->mu);
    impl_->dns = d;
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->Broadcast();
  return Error();
}

// Every route is parsed and checked before the list is swapped in. A route has either a network or
// domains. Its type, when 0, becomes 3 for domains, 1 for an IPv4 prefix or 2 for an IPv6 prefix.
// The metric must lie in 0..9999 and the NetID may have at most 40 characters.
Error Lab::SetRoutesJson(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_array()) return Errorf("routes must be a JSON array");
  std::vector<management::Route> rs;
  for (const auto& item : *doc) {
    management::Route r;
    auto st = google::protobuf::util::JsonStringToMessage(item.dump(), &r);
    if (!st.ok()) return Errorf("invalid route: %s", std::string(st.message()));
    if (r.network().empty() && r.domains_size() == 0) return Errorf("route %q has no network", r.id());
    if (r.domains_size() > 0) {
      if (!r.network().empty()) return Errorf("route %q has both a network and domains", r.id());
      if (r.networktype() == 0) r.set_networktype(3);
    } else {
      auto p = Prefix::Parse(r.network());
      if (!p) return Errorf("route %q: bad network %q", r.id(), r.network());
      if (r.networktype() == 0) r.set_networktype(p->Addr().Is4() ? 1 : 2);
    }
    if (r.id().empty()) return Errorf("a route has no ID");
    if (r.peer().empty()) return Errorf("route %q has no peer", r.id());
    if (r.metric() < 0 || r.metric() > 9999) return Errorf("route %q: metric must be within 0..9999", r.id());
    if (r.netid().size() > 40) return Errorf("route %q: NetID longer than 40 characters", r.id());
    rs.push_back(std::move(r));
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->routes = std::move(rs);
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->Broadcast();
  return Error();
}

// Returns without raising serial when the value is unchanged, so no broadcast goes out.
void Lab::SetRoutingPeerDnsResolution(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->routingPeerDnsResolution == on) return;
    impl_->routingPeerDnsResolution = on;
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->Broadcast();
}

bool Lab::RoutingPeerDnsResolution() const {
  std::lock_guard lk(impl_->mu);
  return impl_->routingPeerDnsResolution;
}

// Like SetRoutingPeerDnsResolution, but nothing is saved.
void Lab::SetLazyConnectionEnabled(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->lazyConnectionEnabled == on) return;
    impl_->lazyConnectionEnabled = on;
    impl_->serial++;
  }
  impl_->Broadcast();
}

bool Lab::LazyConnectionEnabled() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lazyConnectionEnabled;
}

// Matches a key string or overlay address first, then a key in any form WgKey::Parse accepts.
PeerRec* Lab::Impl::FindPeerLocked(const std::string& selector) {
  for (auto& [id, p] : peers) {
    if (id == selector || p.ip.String() == selector) return &p;
  }
  if (auto k = WgKey::Parse(selector)) {
    auto it = peers.find(k->String());
    if (it != peers.end()) return &it->second;
  }
  return nullptr;
}

// An empty version clears the override; each call raises serial and broadcasts, even when nothing
// changed.
Error Lab::SetPeerVersion(const std::string& peer, const std::string& version) {
  {
    std::lock_guard lk(impl_->mu);
    PeerRec* p = impl_->FindPeerLocked(peer);
    if (!p) return Errorf("no peer %q", peer);
    if (version.empty()) {
      p->versionOverride.reset();
    } else {
      p->versionOverride = version;
    }
    impl_->serial++;
    impl_->SaveLocked();
  }
  impl_->Broadcast();
  return Error();
}

// Adds peers directly to the account without any agent, using one pass over existing addresses and
// labels and raising serial once for the whole batch. Labels are enrolled-N with the lowest unused
// N.
Result<std::vector<PeerView>> Lab::EnrolPeers(int count, const std::string& version) {
  if (count < 1 || count > 10000) return Errorf("count must be within 1..10000");
  std::vector<PeerView> out;
  {
    std::lock_guard lk(impl_->mu);
    // One pass over the account for addresses and labels, not one per peer.
    std::set<uint32_t> usedIPs;
    std::set<std::string> usedLabels;
    for (const auto& [_, p] : impl_->peers) {
      usedIPs.insert(p.ip.V4HostOrder());
      usedLabels.insert(p.label);
    }
    const uint32_t base = kOverlay.Addr().V4HostOrder();
    uint32_t nextIP = 1, nextLabel = 1;
    for (int i = 0; i < count; ++i) {
      while (nextIP < 0xFFFF && usedIPs.count(base + nextIP)) ++nextIP;
      if (nextIP >= 0xFFFF) return Errorf("no free overlay address after %d peers", i);
      while (usedLabels.count("enrolled-" + std::to_string(nextLabel))) ++nextLabel;
      PeerRec p;
      // Only the public half is kept, so no agent can ever send sealed calls as these peers.
      p.key = WgKey::GeneratePrivate().PublicKey();
      p.ip = IPAddr::V4(base + nextIP);
      usedIPs.insert(base + nextIP);
      p.hostname = "enrolled";
      p.label = "enrolled-" + std::to_string(nextLabel);
      usedLabels.insert(p.label);
      p.version = version;
      out.push_back(PeerView{p.key.String(), p.ip.String(), p.label + "." + impl_->opts.dnsDomain, p.hostname, 0, 0,
                             p.version});
      impl_->peers.emplace(p.key.String(), std::move(p));
    }
    impl_->serial++;
    impl_->SaveLocked();
  }
  log::Infof("meshlab: enrolled %d peers without agents", count);
  impl_->Broadcast();
  return out;
}

// A count of 0 is ignored here, so every queued fault has a nonzero count.
void Lab::AddFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  if (f.count == 0) return;
  impl_->faults.push_back(std::move(f));
}

// Also cancels any pending corruption left by CorruptNextUpdates.
void Lab::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
  impl_->corrupt = 0;
}

int Lab::EndStreams(int code, const std::string& message) {
  return impl_->EndStreamsOf("", grpc::Status(static_cast<grpc::StatusCode>(code), message));
}

// Corrupts the next n stream updates, counted across all streams. serial is raised so the
// immediate broadcast passes each stream's serial check.
void Lab::CorruptNextUpdates(int n) {
  {
    std::lock_guard lk(impl_->mu);
    impl_->corrupt = n;
    impl_->serial++;
    impl_->SaveLocked();
  }
  // Push an update now so the corrupt one goes out at once.
  impl_->Broadcast();
}

void Lab::SetComponentsMode(bool on) {
  {
    std::lock_guard lk(impl_->mu);
    // Unchanged mode returns early without raising serial or broadcasting.
    if (impl_->components == on) return;
    impl_->components = on;
    // Streams only take updates with a newer serial.
    impl_->serial++;
    impl_->SaveLocked();
  }
  log::Infof("meshlab: sync updates now carry %s", on ? "compact components" : "ready network maps");
  impl_->Broadcast();
}

bool Lab::ComponentsMode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->components;
}

// Builds the unsealed, serialized update for an exact key string, in the mode the caller chooses
// rather than the lab's current mode. Returns nullopt for an unknown peer.
std::optional<std::string> Lab::UpdateFor(const std::string& peerKey, bool components) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->peers.find(peerKey);
  if (it == impl_->peers.end()) return std::nullopt;
  return impl_->BuildUpdateLocked(it->second, components).SerializeAsString();
}

std::vector<PeerView> Lab::Peers() const {
  // Stream counts are read under streamsMu and the lock is released before mu is taken, keeping
  // the streamsMu-then-mu order. A peer with several streams is counted once per stream.
  std::map<std::string, int> open;
  {
    std::lock_guard slk(impl_->streamsMu);
    for (auto* s : impl_->streams) open[s->Peer()]++;
  }
  std::lock_guard lk(impl_->mu);
  std::vector<PeerView> out;
  for (const auto& [id, p] : impl_->peers) {
    out.push_back(PeerView{id, p.ip.String(), p.label + "." + impl_->opts.dnsDomain, p.hostname,
                           open.count(id) ? open[id] : 0, p.logins, p.AgentVersion()});
  }
  return out;
}

uint64_t Lab::Serial() const {
  std::lock_guard lk(impl_->mu);
  return impl_->serial;
}

uint64_t Lab::Calls(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->calls.find(method);
  return it == impl_->calls.end() ? 0 : it->second;
}

int Lab::OpenStreams() const {
  std::lock_guard slk(impl_->streamsMu);
  return static_cast<int>(impl_->streams.size());
}

// Assembled from separate locked reads, so it is not one atomic snapshot of the lab. Setup keys
// appear without their hashes.
std::string Lab::StateJson() const {
  json::Value doc = json::Value::object();
  doc["management_addr"] = ManagementAddr();
  doc["server_key"] = ServerPublicKey().String();
  doc["serial"] = Serial();
  doc["peers"] = json::Value::array();
  for (const auto& p : Peers()) {
    doc["peers"].push_back({{"key", p.key},
                            {"ip", p.ip},
                            {"fqdn", p.fqdn},
                            {"hostname", p.hostname},
                            {"streams", p.streams},
                            {"logins", p.logins},
                            {"version", p.version}});
  }
  doc["exposures"] = json::Value::array();
  for (const auto& e : Exposures()) {
    doc["exposures"].push_back({{"peer", e.peer},
                                {"domain", e.domain},
                                {"url", e.url},
                                {"protocol", e.protocol},
                                {"port", e.port},
                                {"renewals", e.renewals}});
  }
  std::lock_guard lk(impl_->mu);
  doc["setup_keys"] = json::Value::array();
  for (const auto& [_, k] : impl_->keys) {
    json::Value v = {{"name", k.name}, {"reusable", k.reusable}, {"uses", k.uses}};
    if (k.expiresAt) v["expires_at"] = k.expiresAt->RFC3339UTC();
    doc["setup_keys"].push_back(v);
  }
  doc["policies"] = json::Value::array();
  for (const auto& p : impl_->policies) {
    doc["policies"].push_back({{"id", p.id},
                               {"sources", p.sources},
                               {"destinations", p.destinations},
                               {"protocol", p.protocol},
                               {"ports", p.ports},
                               {"action", p.action},
                               {"bidirectional", p.bidirectional}});
  }
  doc["components"] = impl_->components;
  doc["lazy_connection_enabled"] = impl_->lazyConnectionEnabled;
  doc["faults"] = impl_->faults.size();
  doc["signal"] = impl_->signalHub->State();
  return json::Write(doc, json::Layout::Compact);
}

// Each entry needs a key; the key's shape and duplicates are checked later by AddSetupKeyLocked.
// expires_in is relative to the time of loading and takes precedence over expires_at.
Result<std::vector<SetupKeySpec>> LoadSetupKeysFile(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return Errorf("read setup keys: %w", text.error());
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_array()) return Errorf("setup keys file %s: want a JSON array", path);
  std::vector<SetupKeySpec> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return Errorf("setup keys file %s: entries must be objects", path);
    SetupKeySpec s;
    if (Error err = json::GetString(item, "key", s.key)) return err;
    if (Error err = json::GetString(item, "name", s.name)) return err;
    if (Error err = json::GetBool(item, "reusable", s.reusable)) return err;
    std::string in, at;
    if (Error err = json::GetString(item, "expires_in", in)) return err;
    if (Error err = json::GetString(item, "expires_at", at)) return err;
    if (!in.empty()) {
      auto d = ParseDuration(in);
      if (!d) return Errorf("setup key %q: expires_in: %w", s.name, d.error());
      // Parsing the file twice at different times gives different expiry times for the same entry.
      s.expiresAt = Time::Now().Add(*d);
    } else if (!at.empty()) {
      auto t = Time::ParseRFC3339(at);
      if (!t) return Errorf("setup key %q: expires_at: %w", s.name, t.error());
      s.expiresAt = *t;
    }
    if (s.key.empty()) return Errorf("setup keys file %s: an entry has no key", path);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace sl::meshlab
