// Feeds arbitrary message bodies to the signal client's receive path. The
// first byte picks how the rest arrives:
//   0  as the sealed body of a message from a known sender (authentication
//      must fail safely on anything forged)
//   1  as the plaintext of a correctly sealed body, so the Body decoder and
//      the handler see arbitrary content
//   2  as a whole EncryptedMessage off the wire (keys included)
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/log.hpp"
#include "encryption/encryption.hpp"
#include "signal/client/message.hpp"
#include "signal/client/wire.hpp"
#include "signal/client/worker.hpp"

namespace {

using namespace sl;
using namespace sl::signal;

WgKey FixedKey(uint8_t seed) {
  std::array<uint8_t, 32> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return WgKey(b);
}

// What the engine does with a received message.
Error Dispatch(const Message& m) {
  (void)Describe(m.body);
  (void)RelayServerIPFromBody(m.body);
  (void)SessionIDFromBody(m.body);
  if (m.body.type == Body::OFFER || m.body.type == Body::ANSWER) {
    auto c = UnMarshalCredential(m);
    if (!c) return c.error();
  }
  // Re-encoding what was decoded must not fail.
  auto again = DecodeBody(EncodeBody(m.body));
  if (!again || !(*again == m.body)) __builtin_trap();
  return Error();
}

struct Fixture {
  WgKey local = FixedKey(1);
  WgKey sender = FixedKey(101);
  std::string localPub = local.PublicKey().String();
  std::string senderPub = sender.PublicKey().String();
  Worker worker{[this](const EncryptedMessage& m) { return OpenMessage(m, local); }, Dispatch};
  Fixture() {
    // Exercise log formatting without flooding the fuzzer's output.
    log::Default().SetLevel(log::Level::Trace);
    log::Default().SetWriter([](std::string_view) {});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size == 0) {
    f.worker.Handle(EncryptedMessage{f.senderPub, f.localPub, ""});
    return 0;
  }
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      f.worker.Handle(EncryptedMessage{f.senderPub, f.localPub, rest});
      break;
    case 1: {
      auto sealed = encryption::Encrypt(rest, f.local.PublicKey(), f.sender);
      if (sealed) f.worker.Handle(EncryptedMessage{f.senderPub, f.localPub, *sealed});
      break;
    }
    default: {
      signalexchange::EncryptedMessage wire;
      if (wire.ParseFromString(rest)) f.worker.Handle(FromProto(wire));
      break;
    }
  }
  return 0;
}
