// The text parsers that read outside input: addresses, prefixes, host:port,
// URLs, durations, times, keys, UUIDs and JSON. Every result must print and
// parse back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/json.hpp"
#include "core/netip.hpp"
#include "core/url.hpp"
#include "core/wgkey.hpp"

using namespace sl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 4096 bytes are skipped, so each run stays short.
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ip = IPAddr::Parse(text); ip.ok()) {
    auto again = IPAddr::Parse(ip->String());
    // A parsed address must print to text that parses back to an equal value. Any mismatch aborts,
    // so the fuzzer records the input.
    if (!again.ok() || *again != *ip) std::abort();
  }
  // Besides the round trip, Masked and Contains run on every parsed prefix, so they get exercised
  // with arbitrary lengths.
  if (auto p = Prefix::Parse(text); p.ok()) {
    auto again = Prefix::Parse(p->String());
    if (!again.ok() || *again != *p) std::abort();
    (void)p->Masked().Contains(p->Addr());
  }
  if (auto ap = IPAddrPort::Parse(text); ap.ok()) {
    auto again = IPAddrPort::Parse(ap->String());
    if (!again.ok() || *again != *ap) std::abort();
  }
  // SplitHostPort, the URL, duration and time parsers, Base64Decode and DecodeCompactPrefix are
  // run only to catch crashes. Their results are printed at most and never parsed back.
  std::string host, port;
  (void)SplitHostPort(text, host, port);
  if (auto u = Url::Parse(text); u.ok()) (void)u->String();
  if (auto d = ParseDuration(text); d.ok()) (void)FormatDuration(*d);
  if (auto t = Time::ParseRFC3339(text); t.ok()) (void)t->RFC3339();
  if (auto k = WgKey::Parse(text); k.ok()) {
    auto again = WgKey::Parse(k->String());
    // Keys are compared by their printed text, not with !=.
    if (!again.ok() || again->String() != k->String()) std::abort();
  }
  (void)Base64Decode(text);
  (void)DecodeCompactPrefix(std::span<const uint8_t>(data, size));
  if (auto j = json::Parse(text); j.ok()) {
    // Compact output only has to parse again, not equal the input. GetString then looks up a key
    // on whatever value parsed, which need not be an object.
    std::string out = json::Write(*j, json::Layout::Compact);
    if (!json::Parse(out).ok()) std::abort();
    std::string s;
    (void)json::GetString(*j, "key", s);
  }
  return 0;
}
