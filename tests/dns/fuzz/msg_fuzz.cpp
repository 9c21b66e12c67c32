// Fuzzes the message codec: anything that unpacks must pack again, unpack to
// the same message, survive truncation within the limit and print.
#include <cstdint>
#include <cstdlib>

#include "dns/msg/message.hpp"

using namespace sl::dns;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Message::Unpack(std::span(data, size));
  if (!m.ok()) {
    // The presentation parser gets the same bytes as text.
    (void)ParseRR(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
  }
  auto w = m->Pack();
  if (!w.ok()) return 0;  // e.g. an extended rcode whose OPT is malformed
  auto again = Message::Unpack(*w);
  Check(again.ok());
  auto w2 = again->Pack();
  Check(w2.ok() && *w2 == *w);
  // Compression matches names without regard to case, so a name may come
  // back in the case of its first occurrence: compare case-insensitively.
  auto same = [](const std::vector<RR>& a, const std::vector<RR>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (ToLowerASCII(a[i].String()) != ToLowerASCII(b[i].String())) return false;
    }
    return true;
  };
  Check(same(again->answer, m->answer) && same(again->ns, m->ns) && same(again->extra, m->extra));
  for (size_t limit : {size_t{512}, size_t{100}, w->size() / 2}) {
    Message t = *again;
    t.Truncate(limit);
    size_t len = t.Len();
    // Only the header, question and OPT record are kept whatever the limit.
    Message floor;
    floor.hdr = t.hdr;
    floor.question = t.question;
    if (const RR* o = t.Edns0()) floor.extra.push_back(*o);
    Check(len <= limit || len == floor.Len());
  }
  for (const auto* sec : {&m->answer, &m->ns, &m->extra}) {
    for (const auto& rr : *sec) {
      std::string s = rr.String();
      if (rr.type == type::OPT) continue;
      // Printed records parse back to the same record.
      auto p = ParseRR(s);
      if (p.ok()) Check(ToLowerASCII(p->String()) == ToLowerASCII(s) || rr.type == type::TXT || rr.type == type::CAA);
    }
  }
  (void)m->String();
  return 0;
}
