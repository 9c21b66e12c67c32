// Parses arbitrary bytes the way a relay client and a relay server read
// messages.
#include <cstddef>
#include <cstdint>

#include "relay/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sl::relay;
  View msg(data, size);
  // Bad versions stop here, so every parser below sees at least two bytes with a valid version.
  if (ValidateVersion(msg)) return 0;
  if (auto t = DetermineServerMessageType(msg)) {
    switch (*t) {
      case MsgType::Transport:
        if (auto m = UnmarshalTransportMsg(msg)) {
          Bytes back = MarshalTransportMsg(m->peer, m->payload);
          // Re-marshalling a parsed transport message must give back exactly the input length;
          // __builtin_trap makes the fuzzer record a crash.
          if (back.size() != size) __builtin_trap();
        }
        break;
      case MsgType::AuthResponse:
        (void)UnmarshalAuthResponse(msg);
        break;
      case MsgType::PeersOnline:
      case MsgType::PeersWentOffline:
        if (auto ids = UnmarshalPeerListMsg(msg); ids && !ids->empty()) {
          // msg[1] is the type byte, so re-marshalling keeps PeersOnline and PeersWentOffline
          // apart. A non-empty id list must yield at least one message.
          auto msgs = MarshalPeerListMsgs(static_cast<MsgType>(msg[1]), *ids);
          if (!msgs || msgs->empty()) __builtin_trap();
        }
        break;
      default:
        break;
    }
  }
  // The same bytes are also read as a client message, and an auth message must survive a round
  // trip at the same size.
  if (auto t = DetermineClientMessageType(msg); t && *t == MsgType::Auth) {
    if (auto a = UnmarshalAuthMsg(msg)) {
      auto back = MarshalAuthMsg(a->token, a->peerID);
      if (!back || back->size() != size) __builtin_trap();
    }
  }
  return 0;
}
