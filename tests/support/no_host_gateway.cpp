// Linked into every test binary: the engine's port-mapping manager would ask
// the default route's gateway (and the local link, by SSDP) to open a port.
// Tests never talk to the host's own router; those that test the mapper set
// up their gateway inside a namespace or on loopback and lift this switch
// themselves.
#include <cstdlib>

namespace {
const bool kNoHostGateway = [] {
  ::setenv("SL_DISABLE_NAT_MAPPER", "true", 0);
  return true;
}();
}  // namespace
