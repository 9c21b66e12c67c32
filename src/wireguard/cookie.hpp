// mac1/mac2 and cookie replies: the responder's defence against handshake
// floods. mac1 proves the sender knows our public key; under load a
// handshake also needs mac2, keyed with a cookie bound to the sender's
// address that we hand out in an encrypted cookie reply.
#pragma once

#include <mutex>

#include "wireguard/noise.hpp"

namespace sl::wg {

// Our side: checks macs of incoming handshakes and makes cookie replies.
class CookieChecker {
 public:
  void Init(const Bytes32& localPublic);
  // msg is a whole initiation or response.
  bool CheckMac1(ByteSpan msg) const;
  // src identifies the sender's address (IP bytes and port).
  bool CheckMac2(ByteSpan msg, ByteSpan src);
  // Builds a cookie reply for msg (whose mac1 has been checked).
  void CreateReply(ByteSpan msg, uint32_t receiverIndex, ByteSpan src, uint8_t out[kCookieReplySize]);

 private:
  Bytes16 CookieFor(ByteSpan src);  // under mu_
  mutable std::mutex mu_;
  Bytes32 mac1Key_{};
  Bytes32 encryptionKey_{};
  Bytes32 secret_{};
  SteadyTime secretSet_{};
  bool init_ = false;
};

// The peer's side: adds macs to our handshakes and consumes its cookies.
class CookieGenerator {
 public:
  void Init(const Bytes32& remotePublic);
  // Fills mac1 and (with a fresh cookie) mac2 of msg in place.
  void AddMacs(uint8_t* msg, size_t size);
  bool ConsumeReply(const uint8_t reply[kCookieReplySize]);

 private:
  std::mutex mu_;
  Bytes32 mac1Key_{};
  Bytes32 decryptionKey_{};
  Bytes16 lastMac1_{};
  bool haveLastMac1_ = false;
  Bytes16 cookie_{};
  SteadyTime cookieSet_{};
  bool haveCookie_ = false;
};

}  // namespace sl::wg
