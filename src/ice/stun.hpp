// STUN message codec (RFC 8489) with the attributes ICE (RFC 8445) and TURN
// (RFC 8656) use. Messages are plain values: build one, Encode it with an
// optional integrity key and fingerprint; Decode keeps the raw bytes so the
// integrity and fingerprint of a received message can be checked afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::ice::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr uint32_t kFingerprintXor = 0x5354554e;

enum class Method : uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr uint16_t MappedAddress = 0x0001;
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t UnknownAttributes = 0x000A;
inline constexpr uint16_t ChannelNumber = 0x000C;
inline constexpr uint16_t Lifetime = 0x000D;
inline constexpr uint16_t XorPeerAddress = 0x0012;
inline constexpr uint16_t Data = 0x0013;
inline constexpr uint16_t Realm = 0x0014;
inline constexpr uint16_t Nonce = 0x0015;
inline constexpr uint16_t XorRelayedAddress = 0x0016;
inline constexpr uint16_t RequestedAddressFamily = 0x0017;
inline constexpr uint16_t RequestedTransport = 0x0019;
inline constexpr uint16_t MessageIntegritySHA256 = 0x001C;
inline constexpr uint16_t PasswordAlgorithm = 0x001D;
inline constexpr uint16_t Userhash = 0x001E;
inline constexpr uint16_t XorMappedAddress = 0x0020;
inline constexpr uint16_t Priority = 0x0024;
inline constexpr uint16_t UseCandidate = 0x0025;
inline constexpr uint16_t PasswordAlgorithms = 0x8002;
inline constexpr uint16_t AlternateDomain = 0x8003;
inline constexpr uint16_t Software = 0x8022;
inline constexpr uint16_t AlternateServer = 0x8023;
inline constexpr uint16_t Fingerprint = 0x8028;
inline constexpr uint16_t IceControlled = 0x8029;
inline constexpr uint16_t IceControlling = 0x802A;
}  // namespace attr

// TURN REQUESTED-TRANSPORT protocol number for UDP.
inline constexpr uint8_t kProtoUDP = 17;

using TransactionID = std::array<uint8_t, 12>;
TransactionID NewTransactionID();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct ErrorCodeValue {
  int code = 0;  // 300..699
  std::string reason;
};

class Message {
 public:
  Message() = default;
  Message(Method m, Class c) : method(m), cls(c), tid(NewTransactionID()) {}
  Message(Method m, Class c, const TransactionID& id) : method(m), cls(c), tid(id) {}

  Method method = Method::Binding;
  Class cls = Class::Request;
  TransactionID tid{};
  std::vector<Attribute> attrs;

  // --- building (attributes are written in the order added)
  Message& Add(uint16_t type, std::span<const uint8_t> value);
  Message& AddString(uint16_t type, std::string_view s);
  Message& AddU32(uint16_t type, uint32_t v);
  Message& AddU64(uint16_t type, uint64_t v);
  Message& AddFlag(uint16_t type) { return Add(type, {}); }
  Message& AddXorAddress(uint16_t type, const IPAddrPort& a);
  Message& AddAddress(uint16_t type, const IPAddrPort& a);  // MAPPED-ADDRESS form
  Message& AddErrorCode(int code, std::string_view reason);
  Message& AddChannelNumber(uint16_t ch);
  Message& AddRequestedTransport(uint8_t proto);

  // --- reading (the first attribute of a type wins, as RFC 8489 says)
  const Attribute* Get(uint16_t type) const;
  bool Has(uint16_t type) const { return Get(type) != nullptr; }
  std::optional<std::string> GetString(uint16_t type) const;
  std::optional<uint32_t> GetU32(uint16_t type) const;
  std::optional<uint64_t> GetU64(uint16_t type) const;
  Result<IPAddrPort> GetXorAddress(uint16_t type) const;
  Result<IPAddrPort> GetAddress(uint16_t type) const;
  std::optional<ErrorCodeValue> GetErrorCode() const;
  std::optional<uint16_t> GetChannelNumber() const;

  // Wire form. With a key, MESSAGE-INTEGRITY (HMAC-SHA1) is appended, and
  // MESSAGE-INTEGRITY-SHA256 too when sha256 is set; with fingerprint,
  // FINGERPRINT last. Attributes already present are written as they are.
  std::vector<uint8_t> Encode(std::span<const uint8_t> key = {}, bool fingerprint = false,
                              bool sha256 = false) const;

  // Raw bytes and attribute offsets when the message came from Decode.
  const std::vector<uint8_t>& raw() const { return raw_; }

  // Checks the integrity attribute (SHA-1, or SHA-256 when that is the one
  // present) of a decoded message against key. Attributes after the
  // integrity attribute other than FINGERPRINT make the check fail.
  bool CheckIntegrity(std::span<const uint8_t> key) const;
  // Whether a decoded message carries a FINGERPRINT and it matches.
  bool CheckFingerprint() const;

  std::string String() const;

 private:
  friend Result<Message> Decode(std::span<const uint8_t> b);
  std::vector<uint8_t> raw_;
  std::vector<size_t> offsets_;  // header-relative offset of each attribute
};

// Strict decoding: header bits, magic cookie, lengths, attribute padding.
Result<Message> Decode(std::span<const uint8_t> b);

// Cheap test on the first bytes: two zero top bits, a length that is a
// multiple of four matching the datagram, and the magic cookie.
bool LooksLikeSTUN(std::span<const uint8_t> b);

// Long-term credential key: MD5(username ":" realm ":" password).
std::vector<uint8_t> LongTermKey(std::string_view user, std::string_view realm, std::string_view password);
inline std::vector<uint8_t> ShortTermKey(std::string_view password) {
  return std::vector<uint8_t>(password.begin(), password.end());
}

uint32_t CRC32(std::span<const uint8_t> b);
std::string_view MethodName(Method m);
std::string_view ClassName(Class c);

// ChannelData framing (TURN): channel 0x4000..0x4FFF, 16-bit length, data.
bool IsChannelData(std::span<const uint8_t> b);
// pad rounds the frame up to 4 bytes, as stream transports need.
std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad = false);
struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};
Result<ChannelData> DecodeChannelData(std::span<const uint8_t> b);

}  // namespace sl::ice::stun
