// What arrives on the shared port: the multiplexer's classification, and the
// agent's handling of STUN from a peer. Raw bytes rarely pass the integrity
// check, so each input is also re-sent with the right USERNAME, integrity and
// fingerprint, reaching role conflicts, nominations, peer-reflexive learning
// and responses.
#include <cstdint>
#include <string>

#include <openssl/crypto.h>

#include "ice/agent.hpp"
#include "ice/stun.hpp"
#include "ice/udp_mux.hpp"

using namespace sl;
using namespace sl::ice;

namespace {

constexpr char kLocalUfrag[] = "fuzzlocalufrag00";
constexpr char kLocalPwd[] = "fuzzlocalpasswordfuzzlocalpasswo";

struct Target {
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Agent> agent;
  Target() {
    // OpenSSL cleans up at exit; initialised before this target exists, its
    // cleanup runs after the target's destructor has stopped the agent's
    // thread, which may still be checking a message's integrity.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    UdpMux::Options o;
    o.onOther = [](std::span<const uint8_t>, const IPAddrPort&) {};
    mux = *UdpMux::Listen(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), o);
    AgentConfig c;
    c.localUfrag = kLocalUfrag;
    c.localPwd = kLocalPwd;
    c.mux = mux;
    c.candidateTypes = {CandidateType::Host};
    c.checkingTimeout = std::chrono::hours(1);
    c.failedTimeout = std::chrono::hours(1);
    agent = *Agent::New(std::move(c));
    (void)agent->GatherCandidates();
    (void)agent->StartChecks(false, "fuzzremoteufrag0", "fuzzremotepasswordfuzzremotepass");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target t;
  if (size > 2048) return 0;
  const IPAddrPort from(IPAddr::V4(127, 0, 0, 2), static_cast<uint16_t>(20000 + (size % 64)));
  t.mux->HandleDatagram(std::span<const uint8_t>(data, size), from);
  auto m = stun::Decode(std::span<const uint8_t>(data, size));
  if (!m.ok()) return 0;
  stun::Message out(m->method, m->cls, m->tid);
  out.AddString(stun::attr::Username, std::string(kLocalUfrag) + ":fuzzremoteufrag0");
  for (const auto& a : m->attrs) {
    if (a.type == stun::attr::Username || a.type == stun::attr::MessageIntegrity ||
        a.type == stun::attr::MessageIntegritySHA256 || a.type == stun::attr::Fingerprint)
      continue;
    out.Add(a.type, a.value);
  }
  const std::string pwd = kLocalPwd;
  auto wire = out.Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size()), true);
  t.mux->HandleDatagram(wire, from);
  return 0;
}
