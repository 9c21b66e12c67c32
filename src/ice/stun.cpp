/*
 * Encodes and decodes STUN messages and TURN ChannelData frames. A Message collects attributes
 * with unpadded values through the Add helpers; Encode writes the header, pads each attribute to
 * four bytes, and appends MESSAGE-INTEGRITY (HMAC-SHA1, optionally also HMAC-SHA256) and then
 * FINGERPRINT (CRC-32), patching the length field before computing each. Decode checks the header
 * and attribute framing and keeps the raw bytes plus each attribute's offset, so CheckIntegrity
 * and CheckFingerprint recompute over exactly the received prefix; a Message that was not decoded
 * fails both. Address attributes share one cookie and transaction-id XOR pad for encoding and
 * decoding.
 */
#include "ice/stun.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "core/format.hpp"
#include "core/random.hpp"

namespace sl::ice::stun {
namespace {

void PutU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void SetU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Interleaves method bits around the class bits: method bits 0-3 stay, 4-6 move up one, 7-11 up
// two; class bit 0 lands at bit 4, class bit 1 at bit 8. Method 1 with class 2 gives 0x0101.
// Decode's shifts invert this.
uint16_t EncodeType(Method m, Class c) {
  const uint16_t mv = static_cast<uint16_t>(m);
  const uint16_t cv = static_cast<uint16_t>(c);
  return uint16_t((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) | ((cv & 1) << 4) |
                  ((cv & 2) << 7));
}

// The length field holds the unpadded size; zero bytes then pad to a 4-byte boundary, which stays
// aligned because the header is 20 bytes.
void AppendAttr(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> v) {
  PutU16(out, type);
  PutU16(out, uint16_t(v.size()));
  out.insert(out.end(), v.begin(), v.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

std::array<uint8_t, 20> HmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> mac{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}
std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> mac{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), mac.data(), &len);
  return mac;
}

// The xor pad for an address: cookie, then the transaction id.
std::array<uint8_t, 16> XorPad(const TransactionID& tid) {
  // IPv4 uses only the first 4 bytes, the cookie; IPv6 uses all 16.
  std::array<uint8_t, 16> pad{};
  pad[0] = uint8_t(kMagicCookie >> 24);
  pad[1] = uint8_t(kMagicCookie >> 16);
  pad[2] = uint8_t(kMagicCookie >> 8);
  pad[3] = uint8_t(kMagicCookie);
  std::memcpy(pad.data() + 4, tid.data(), tid.size());
  return pad;
}

// Layout: a zero byte, family 0x01 (IPv4) or 0x02 (IPv6), the port, then the address. With xored
// set the port is xored with the cookie's high 16 bits and each address byte with the matching pad
// byte.
std::vector<uint8_t> EncodeAddr(const IPAddrPort& a, bool xored, const TransactionID& tid) {
  IPAddr ip = a.Addr().Unmap();
  std::vector<uint8_t> v;
  v.push_back(0);
  v.push_back(ip.Is4() ? 0x01 : 0x02);
  uint16_t port = a.Port();
  if (xored) port ^= uint16_t(kMagicCookie >> 16);
  PutU16(v, port);
  auto bytes = ip.Bytes();
  auto pad = XorPad(tid);
  for (size_t i = 0; i < bytes.size(); ++i) v.push_back(xored ? uint8_t(bytes[i] ^ pad[i]) : bytes[i]);
  return v;
}

// Only value lengths 8 (IPv4) and 20 (IPv6) pass; the first byte is not checked. A null attribute,
// as Get gives when absent, becomes an error.
Result<IPAddrPort> DecodeAddr(const Attribute* a, bool xored, const TransactionID& tid) {
  if (!a) return NewError("attribute not found");
  const auto& v = a->value;
  if (v.size() < 4) return NewError("address attribute too short");
  const uint8_t family = v[1];
  size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
  if (n == 0) return Errorf("unknown address family %d", int(family));
  if (v.size() != 4 + n) return Errorf("bad address attribute length %d", int(v.size()));
  uint16_t port = GetU16(v.data() + 2);
  if (xored) port ^= uint16_t(kMagicCookie >> 16);
  auto pad = XorPad(tid);
  std::array<uint8_t, 16> ip{};
  for (size_t i = 0; i < n; ++i) ip[i] = xored ? uint8_t(v[4 + i] ^ pad[i]) : v[4 + i];
  return IPAddrPort(IPAddr::FromBytes(std::span<const uint8_t>(ip.data(), n)), port);
}

}  // namespace

TransactionID NewTransactionID() {
  TransactionID t;
  RandomBytes(t.data(), t.size());
  return t;
}

// Table-driven reflected CRC-32 (polynomial 0xEDB88320, all-ones start and final xor); the table
// is built once, on first call.
uint32_t CRC32(std::span<const uint8_t> b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = table[(c ^ x) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The key is MD5 over "user:realm:password"; the joined copy, which holds the password, is wiped
// before returning.
std::vector<uint8_t> LongTermKey(std::string_view user, std::string_view realm, std::string_view password) {
  std::string s;
  s.reserve(user.size() + realm.size() + password.size() + 2);
  s.append(user).append(":").append(realm).append(":").append(password);
  std::vector<uint8_t> out(16);
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_md5(), nullptr);
  OPENSSL_cleanse(s.data(), s.size());
  return out;
}

std::string_view MethodName(Method m) {
  switch (m) {
    case Method::Binding: return "Binding";
    case Method::Allocate: return "Allocate";
    case Method::Refresh: return "Refresh";
    case Method::Send: return "Send";
    case Method::Data: return "Data";
    case Method::CreatePermission: return "CreatePermission";
    case Method::ChannelBind: return "ChannelBind";
  }
  // Reached by values outside the enum.
  return "Unknown";
}

std::string_view ClassName(Class c) {
  switch (c) {
    case Class::Request: return "request";
    case Class::Indication: return "indication";
    case Class::Success: return "success response";
    case Class::Error: return "error response";
  }
  return "unknown";
}

Message& Message::Add(uint16_t type, std::span<const uint8_t> value) {
  attrs.push_back(Attribute{type, std::vector<uint8_t>(value.begin(), value.end())});
  return *this;
}

Message& Message::AddString(uint16_t type, std::string_view s) {
  return Add(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Message& Message::AddU32(uint16_t type, uint32_t v) {
  std::vector<uint8_t> b;
  PutU32(b, v);
  return Add(type, b);
}

Message& Message::AddU64(uint16_t type, uint64_t v) {
  std::vector<uint8_t> b;
  PutU32(b, uint32_t(v >> 32));
  PutU32(b, uint32_t(v));
  return Add(type, b);
}

Message& Message::AddXorAddress(uint16_t type, const IPAddrPort& a) { return Add(type, EncodeAddr(a, true, tid)); }
Message& Message::AddAddress(uint16_t type, const IPAddrPort& a) { return Add(type, EncodeAddr(a, false, tid)); }

Message& Message::AddErrorCode(int code, std::string_view reason) {
  // Class in the low three bits of byte 2, number in byte 3: 401 becomes 4 and 1.
  std::vector<uint8_t> b{0, 0, uint8_t((code / 100) & 0x7), uint8_t(code % 100)};
  b.insert(b.end(), reason.begin(), reason.end());
  return Add(attr::ErrorCode, b);
}

Message& Message::AddChannelNumber(uint16_t ch) {
  std::vector<uint8_t> b;
  PutU16(b, ch);
  // Two zero bytes fill out the 4-byte value.
  PutU16(b, 0);
  return Add(attr::ChannelNumber, b);
}

Message& Message::AddRequestedTransport(uint8_t proto) {
  const uint8_t b[4] = {proto, 0, 0, 0};
  return Add(attr::RequestedTransport, b);
}

// Returns the first match; later duplicates cannot be reached through Get.
const Attribute* Message::Get(uint16_t type) const {
  for (const auto& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<std::string> Message::GetString(uint16_t type) const {
  const Attribute* a = Get(type);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> Message::GetU32(uint16_t type) const {
  const Attribute* a = Get(type);
  // A value of the wrong size counts as absent.
  if (!a || a->value.size() != 4) return std::nullopt;
  return stun::GetU32(a->value.data());
}

std::optional<uint64_t> Message::GetU64(uint16_t type) const {
  const Attribute* a = Get(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return (uint64_t(stun::GetU32(a->value.data())) << 32) | stun::GetU32(a->value.data() + 4);
}

Result<IPAddrPort> Message::GetXorAddress(uint16_t type) const { return DecodeAddr(Get(type), true, tid); }
Result<IPAddrPort> Message::GetAddress(uint16_t type) const { return DecodeAddr(Get(type), false, tid); }

std::optional<ErrorCodeValue> Message::GetErrorCode() const {
  const Attribute* a = Get(attr::ErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  const int cls = a->value[2] & 0x7;
  const int num = a->value[3];
  // Only classes 3-6 with numbers up to 99 decode, so codes run from 300 to 699; anything else
  // reads as absent.
  if (cls < 3 || cls > 6 || num > 99) return std::nullopt;
  return ErrorCodeValue{cls * 100 + num, std::string(a->value.begin() + 4, a->value.end())};
}

std::optional<uint16_t> Message::GetChannelNumber() const {
  const Attribute* a = Get(attr::ChannelNumber);
  if (!a || a->value.size() != 4) return std::nullopt;
  return GetU16(a->value.data());
}

std::vector<uint8_t> Message::Encode(std::span<const uint8_t> key, bool fingerprint, bool sha256) const {
  std::vector<uint8_t> out;
  out.reserve(kHeaderSize + 64);
  PutU16(out, EncodeType(method, cls));
  PutU16(out, 0);
  PutU32(out, kMagicCookie);
  out.insert(out.end(), tid.begin(), tid.end());
  for (const auto& a : attrs) AppendAttr(out, a.type, a.value);
  // Each MAC or fingerprint must be computed with the length already counting its own attribute:
  // 24 is a 4-byte attribute header plus a 20-byte SHA-1, 36 the same with SHA-256, 8 for the CRC.
  // With 40 bytes of attributes the SHA-1 MAC sees length 64 and FINGERPRINT sees 72.
  auto setLen = [&](size_t extra) { SetU16(out.data() + 2, uint16_t(out.size() - kHeaderSize + extra)); };
  if (!key.empty()) {
    setLen(24);
    auto mac = HmacSha1(key, out);
    AppendAttr(out, attr::MessageIntegrity, mac);
    if (sha256) {
      setLen(36);
      auto mac2 = HmacSha256(key, out);
      AppendAttr(out, attr::MessageIntegritySHA256, mac2);
    }
  }
  if (fingerprint) {
    setLen(8);
    // FINGERPRINT covers everything before it, MACs included, so it goes last.
    uint32_t crc = CRC32(out) ^ kFingerprintXor;
    std::vector<uint8_t> v;
    PutU32(v, crc);
    AppendAttr(out, attr::Fingerprint, v);
  }
  // Leaves the length as out.size() minus the header, whether or not any trailer was added.
  setLen(0);
  return out;
}

// Header-only check, cheaper than Decode: top two bits zero (unlike ChannelData), length a
// multiple of 4 equal to the rest of the datagram, and the cookie.
bool LooksLikeSTUN(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return false;
  if ((b[0] & 0xC0) != 0) return false;
  const uint16_t len = GetU16(b.data() + 2);
  if (len % 4 != 0 || size_t(len) + kHeaderSize != b.size()) return false;
  return GetU32(b.data() + 4) == kMagicCookie;
}

Result<Message> Decode(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize) return NewError("stun: message shorter than its header");
  if ((b[0] & 0xC0) != 0) return NewError("stun: first two bits are not zero");
  if (GetU32(b.data() + 4) != kMagicCookie) return NewError("stun: bad magic cookie");
  const size_t len = GetU16(b.data() + 2);
  if (len % 4 != 0) return NewError("stun: length is not a multiple of 4");
  if (kHeaderSize + len != b.size()) return Errorf("stun: length %d does not match datagram size %d", int(len), int(b.size()));
  const uint16_t t = GetU16(b.data());
  Message m;
  // Inverse of EncodeType.
  m.cls = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
  m.method = static_cast<Method>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
  std::memcpy(m.tid.data(), b.data() + 8, 12);
  size_t off = kHeaderSize;
  bool sawFingerprint = false;
  while (off < b.size()) {
    if (sawFingerprint) return NewError("stun: attribute after FINGERPRINT");
    // Checked first so the subtraction below cannot wrap.
    if (b.size() - off < 4) return NewError("stun: truncated attribute header");
    const uint16_t at = GetU16(b.data() + off);
    const size_t alen = GetU16(b.data() + off + 2);
    // Rounds up to 4, e.g. alen 5 gives 8; the padding must be present even though only alen bytes
    // are stored.
    const size_t padded = (alen + 3) & ~size_t(3);
    if (b.size() - off - 4 < padded) return NewError("stun: truncated attribute value");
    // offsets_ runs parallel to attrs and lets the checks cut raw_ at an attribute's start.
    m.offsets_.push_back(off);
    m.attrs.push_back(Attribute{at, std::vector<uint8_t>(b.begin() + off + 4, b.begin() + off + 4 + alen)});
    if (at == attr::Fingerprint) {
      if (alen != 4) return NewError("stun: bad FINGERPRINT length");
      sawFingerprint = true;
    }
    off += 4 + padded;
  }
  // raw_ is set only here, so a Message built by hand fails CheckIntegrity and CheckFingerprint.
  m.raw_.assign(b.begin(), b.end());
  return m;
}

bool Message::CheckIntegrity(std::span<const uint8_t> key) const {
  if (raw_.empty()) return false;
  // Uses the first MESSAGE-INTEGRITY or MESSAGE-INTEGRITY-SHA256 found; only FINGERPRINT or the
  // SHA-256 MAC may follow it.
  int idx = -1;
  bool isSha256 = false;
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].type == attr::MessageIntegrity || attrs[i].type == attr::MessageIntegritySHA256) {
      idx = int(i);
      isSha256 = attrs[i].type == attr::MessageIntegritySHA256;
      break;
    }
  }
  if (idx < 0) return false;
  for (size_t i = size_t(idx) + 1; i < attrs.size(); ++i) {
    const uint16_t t = attrs[i].type;
    if (t != attr::Fingerprint && t != attr::MessageIntegritySHA256) return false;
  }
  const Attribute& a = attrs[size_t(idx)];
  const size_t macLen = isSha256 ? 32 : 20;
  if (a.value.size() != macLen) return false;
  const size_t off = offsets_[size_t(idx)];
  std::vector<uint8_t> buf(raw_.begin(), raw_.begin() + long(off));
  // Rewrites the length to end right after this MAC, as Encode did: a MAC at offset 60 gives 60 -
  // 20 + 4 + 20 = 64.
  SetU16(buf.data() + 2, uint16_t(off - kHeaderSize + 4 + macLen));
  if (isSha256) {
    auto mac = HmacSha256(key, buf);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(mac.data(), a.value.data(), macLen) == 0;
  }
  auto mac = HmacSha1(key, buf);
  return CRYPTO_memcmp(mac.data(), a.value.data(), macLen) == 0;
}

bool Message::CheckFingerprint() const {
  // FINGERPRINT must be last; Decode already required its value to be 4 bytes.
  if (raw_.empty() || attrs.empty() || attrs.back().type != attr::Fingerprint) return false;
  const size_t off = offsets_.back();
  const uint32_t want = stun::GetU32(attrs.back().value.data());
  // The length field already covers the FINGERPRINT, as it must.
  return (CRC32(std::span<const uint8_t>(raw_.data(), off)) ^ kFingerprintXor) == want;
}

std::string Message::String() const {
  std::string id;
  static const char* hex = "0123456789abcdef";
  for (uint8_t c : tid) {
    id.push_back(hex[c >> 4]);
    id.push_back(hex[c & 15]);
  }
  return Sprintf("%s %s id=%s attrs=%d", std::string(MethodName(method)), std::string(ClassName(cls)), id,
                 int(attrs.size()));
}

bool IsChannelData(std::span<const uint8_t> b) {
  if (b.size() < 4) return false;
  const uint16_t ch = GetU16(b.data());
  // Channel numbers begin with bits 01, which keeps them apart from STUN, whose top two bits are
  // 00.
  return ch >= 0x4000 && ch <= 0x4FFF;
}

std::vector<uint8_t> EncodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad) {
  std::vector<uint8_t> out;
  out.reserve(4 + data.size() + 3);
  PutU16(out, channel);
  // The length field holds the unpadded data size; pad adds zeros to a 4-byte boundary.
  PutU16(out, uint16_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (pad)
    while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

Result<ChannelData> DecodeChannelData(std::span<const uint8_t> b) {
  if (!IsChannelData(b)) return NewError("channel data: bad channel number or short frame");
  const size_t len = GetU16(b.data() + 2);
  // IsChannelData ensures at least 4 bytes, so this cannot wrap; bytes past len, such as padding,
  // are ignored, and the data returned views b.
  if (b.size() - 4 < len) return NewError("channel data: truncated");
  return ChannelData{GetU16(b.data()), b.subspan(4, len)};
}

}  // namespace sl::ice::stun
