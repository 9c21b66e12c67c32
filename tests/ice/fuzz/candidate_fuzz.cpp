// Fuzzes the candidate attribute parser: anything accepted must format to
// text that parses back to the same candidate.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ice/candidate.hpp"
#include "ice/uri.hpp"

using namespace sl::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseURI(text);
  auto c = UnmarshalCandidate(text);
  if (!c.ok()) return 0;
  (void)c->String();
  (void)c->AddrPort();
  auto again = UnmarshalCandidate(c->Marshal());
  if (!again.ok() || !(*again == *c)) std::abort();
  return 0;
}
