// Fuzz entry point: opens and decodes sealed management messages.
//
// Input: one selector byte, then a payload. Selector bits 0-2 pick the
// message type; bit 3 picks the path:
//   0 - the payload is a sealed body as it arrives on the wire;
//   1 - the payload is a plaintext that is sealed first, so that the decoder
//       behind a valid box sees arbitrary bytes.
// Bit 4 wraps the payload in an EncryptedMessage first and opens its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "core/wgkey.hpp"
#include "encryption/encryption.hpp"
#include "management/proto/management.pb.h"

namespace {

sl::WgKey FixedKey(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
  return sl::WgKey(b);
}

std::unique_ptr<google::protobuf::MessageLite> NewMessage(int kind) {
  switch (kind) {
    case 0: return std::make_unique<management::LoginRequest>();
    case 1: return std::make_unique<management::LoginResponse>();
    case 2: return std::make_unique<management::SyncRequest>();
    case 3: return std::make_unique<management::SyncResponse>();
    case 4: return std::make_unique<management::JobRequest>();
    case 5: return std::make_unique<management::NetworkMapEnvelope>();
    case 6: return std::make_unique<management::SyncMetaRequest>();
    default: return std::make_unique<management::Empty>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Opening failures are expected here; keep the warnings out of the output.
  static const bool quiet = (sl::log::Default().SetLevel(sl::log::Level::Error), true);
  (void)quiet;
  static const sl::WgKey peer = FixedKey(1), server = FixedKey(2);
  static const sl::WgKey peerPub = peer.PublicKey(), serverPub = server.PublicKey();
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  auto msg = NewMessage(sel & 7);

  if (sel & 16) {
    management::EncryptedMessage outer;
    if (!outer.ParseFromString(payload)) return 0;
    payload = outer.body();
  }

  std::string sealed = payload;
  if (sel & 8) {
    auto s = sl::encryption::Encrypt(payload, serverPub, peer);
    if (!s.ok()) std::abort();
    sealed = *s;
    // A valid box must always open to exactly its plaintext.
    auto back = sl::encryption::Decrypt(sealed, peerPub, server);
    if (!back.ok() || *back != payload) std::abort();
  }

  sl::Error err = sl::encryption::DecryptMessage(peerPub, server, sealed, msg.get());
  if (!err) {
    // Whatever decoded must survive a seal and an open unchanged.
    auto again = sl::encryption::EncryptMessage(serverPub, peer, *msg);
    if (!again.ok()) std::abort();
    auto copy = NewMessage(sel & 7);
    if (sl::encryption::DecryptMessage(peerPub, server, *again, copy.get())) std::abort();
    if (copy->SerializeAsString() != msg->SerializeAsString()) std::abort();
  } else if (sealed.size() < sl::encryption::kNonceSize) {
    if (!sl::Is(err, sl::encryption::ErrInvalidLength)) std::abort();
  }
  return 0;
}
