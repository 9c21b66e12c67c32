// Fuzzes the STUN decoder: whatever decodes must re-encode to a message that
// decodes to the same attributes, and every typed getter must cope with
// whatever attribute values arrive.
#include <cstdint>
#include <cstdlib>

#include "ice/stun.hpp"

using namespace sl::ice::stun;

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)LooksLikeSTUN(in);
  if (IsChannelData(in)) (void)DecodeChannelData(in);
  auto m = Decode(in);
  if (!m.ok()) return 0;
  (void)m->CheckIntegrity(ShortTermKey("pw"));
  (void)m->CheckFingerprint();
  for (uint16_t t : {attr::XorMappedAddress, attr::XorPeerAddress, attr::XorRelayedAddress})
    (void)m->GetXorAddress(t);
  (void)m->GetAddress(attr::MappedAddress);
  (void)m->GetErrorCode();
  (void)m->GetChannelNumber();
  (void)m->GetU32(attr::Priority);
  (void)m->GetU64(attr::IceControlling);
  (void)m->String();
  auto again = Decode(m->Encode());
  Check(again.ok());
  Check(again->method == m->method && again->cls == m->cls && again->tid == m->tid);
  Check(again->attrs.size() == m->attrs.size());
  for (size_t i = 0; i < m->attrs.size(); ++i)
    Check(again->attrs[i].type == m->attrs[i].type && again->attrs[i].value == m->attrs[i].value);
  return 0;
}
