/*
 * Computes and checks the two macs at the tail of handshake messages, and builds and opens the
 * encrypted cookie replies that carry mac2 keys. Both classes derive a mac1 key and a cookie-reply
 * key by hashing a fixed 8-byte label with the responder's public key, so CookieChecker (keyed
 * with ours) and CookieGenerator (keyed with the peer's) reach the same keys. The checker's cookie
 * is a Mac of the sender's address under a random secret renewed every 120 seconds. The generator
 * keys mac2 with a stored cookie for 120 seconds. A reply opens only when its associated data
 * equals the mac1 the generator last sent, so AddMacs must run before ConsumeReply can succeed.
 */
#include "wireguard/cookie.hpp"

#include <sodium.h>

#include "core/random.hpp"

namespace sl::wg {

namespace {

constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// Only the first 8 bytes of label are hashed, so each label must be exactly 8 characters long.
Bytes32 LabelKey(const char* label, const Bytes32& pub) {
  return Hash(ByteSpan(reinterpret_cast<const uint8_t*>(label), 8), AsSpan(pub));
}

}  // namespace

void CookieChecker::Init(const Bytes32& localPublic) {
  std::lock_guard<std::mutex> lk(mu_);
  mac1Key_ = LabelKey("mac1----", localPublic);
  encryptionKey_ = LabelKey("cookie--", localPublic);
  // A default time means no secret yet. CheckMac2 fails until CookieCreate's next call through
  // CookieFor draws a fresh secret.
  secretSet_ = SteadyTime{};
  init_ = true;
}

bool CookieChecker::CheckMac1(ByteSpan msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  // The key changes with the private key, from the configuration thread.
  Bytes32 key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!init_) return false;
    key = mac1Key_;
  }
  // mac1 covers every byte before the two trailing macs, so neither mac is part of its input.
  const size_t macStart = msg.size() - 2 * kMacSize;
  Bytes16 mac = Mac(AsSpan(key), msg.first(macStart));
  // sodium_memcmp compares in constant time, so the timing of a rejection does not reveal how many
  // leading bytes matched.
  return sodium_memcmp(mac.data(), msg.data() + macStart, kMacSize) == 0;
}

Bytes16 CookieChecker::CookieFor(ByteSpan src) {
  auto now = SteadyClock::now();
  // A secret drawn at t=0 serves until t=120 s. The first request after that replaces it, which
  // voids every cookie made with the old one.
  if (secretSet_ == SteadyTime{} || now - secretSet_ > kCookieRefreshTime) {
    RandomBytes(secret_.data(), secret_.size());
    secretSet_ = now;
  }
  return Mac(AsSpan(secret_), src);
}

bool CookieChecker::CheckMac2(ByteSpan msg, ByteSpan src) {
  if (msg.size() < 2 * kMacSize) return false;
  Bytes16 cookie;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!init_) return false;
    // An expired secret means every cookie handed out with it is void.
    if (secretSet_ == SteadyTime{} || SteadyClock::now() - secretSet_ > kCookieRefreshTime) return false;
    // The cookie this sender would have been given is recomputed from its address, so no
    // per-address state is kept.
    cookie = Mac(AsSpan(secret_), src);
  }
  // mac2 covers the whole message up to mac2, including the mac1 that comes before it.
  const size_t macStart = msg.size() - kMacSize;
  Bytes16 mac = Mac(ByteSpan(cookie.data(), cookie.size()), msg.first(macStart));
  return sodium_memcmp(mac.data(), msg.data() + macStart, kMacSize) == 0;
}

void CookieChecker::CreateReply(ByteSpan msg, uint32_t receiverIndex, ByteSpan src, uint8_t out[kCookieReplySize]) {
  // Zeroing keeps bytes 1 to 3 zero. The layout is type at 0, receiver index at 4, nonce at 8, and
  // the sealed cookie with its tag from 32.
  std::memset(out, 0, kCookieReplySize);
  out[0] = kMsgCookieReply;
  WriteLE32(out + 4, receiverIndex);
  Bytes24 nonce;
  RandomBytes(nonce.data(), nonce.size());
  std::memcpy(out + 8, nonce.data(), nonce.size());
  Bytes16 cookie;
  Bytes32 key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // CookieFor may replace secret_, so it runs under the same lock that guards CheckMac2's reads
    // of it.
    cookie = CookieFor(src);
    key = encryptionKey_;
  }
  const uint8_t* mac1 = msg.data() + msg.size() - 2 * kMacSize;
  // The answered message's mac1 is the associated data, which ties this reply to that one message.
  XSeal(out + 32, key, nonce, ByteSpan(cookie.data(), cookie.size()), ByteSpan(mac1, kMacSize));
}

void CookieGenerator::Init(const Bytes32& remotePublic) {
  std::lock_guard<std::mutex> lk(mu_);
  mac1Key_ = LabelKey("mac1----", remotePublic);
  decryptionKey_ = LabelKey("cookie--", remotePublic);
  haveLastMac1_ = false;
  haveCookie_ = false;
}

void CookieGenerator::AddMacs(uint8_t* msg, size_t size) {
  const size_t mac1At = size - 2 * kMacSize;
  const size_t mac2At = size - kMacSize;
  std::lock_guard<std::mutex> lk(mu_);
  // mac1 is written into msg before mac2 is computed, because mac2's input includes the mac1
  // bytes.
  Bytes16 mac1 = Mac(AsSpan(mac1Key_), ByteSpan(msg, mac1At));
  std::memcpy(msg + mac1At, mac1.data(), kMacSize);
  lastMac1_ = mac1;
  haveLastMac1_ = true;
  // A cookie 120 s old or more is no longer used, and mac2 is sent as zeros.
  if (haveCookie_ && SteadyClock::now() - cookieSet_ < kCookieRefreshTime) {
    Bytes16 mac2 = Mac(ByteSpan(cookie_.data(), cookie_.size()), ByteSpan(msg, mac2At));
    std::memcpy(msg + mac2At, mac2.data(), kMacSize);
  } else {
    std::memset(msg + mac2At, 0, kMacSize);
  }
}

bool CookieGenerator::ConsumeReply(const uint8_t reply[kCookieReplySize]) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!haveLastMac1_) return false;
  Bytes24 nonce;
  std::memcpy(nonce.data(), reply + 8, nonce.size());
  Bytes16 cookie;
  if (!XOpen(cookie.data(), decryptionKey_, nonce, ByteSpan(reply + 32, kMacSize + kAeadTag),
             ByteSpan(lastMac1_.data(), lastMac1_.size()))) {
    return false;
  }
  cookie_ = cookie;
  cookieSet_ = SteadyClock::now();
  haveCookie_ = true;
  return true;
}

}  // namespace sl::wg
