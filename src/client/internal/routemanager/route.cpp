/*
 * Derives text and identities from a Route: the network type name, the joined domains or prefix
 * text, the high-availability group id (NetID "|" network text) and its inverse, the exit-node
 * test and the resource id.
 */
#include "client/internal/routemanager/route.hpp"

namespace sl::routemanager {

std::string NetworkTypeString(int64_t t) {
  switch (t) {
    case kNetworkIPv4:
      return "IPv4";
    case kNetworkIPv6:
      return "IPv6";
    case kNetworkDomain:
      return "Domain";
    default:
      return "Invalid";
  }
}

std::string DomainsString(const std::vector<std::string>& domains) {
  std::string out;
  for (const auto& d : domains) {
    if (!out.empty()) out += ", ";
    out += d;
  }
  return out;
}

std::string Route::NetString() const {
  if (IsDomainRoute()) return DomainsString(Domains);
  return Network ? Network->String() : std::string("invalid Prefix");
}

std::string Route::HAUniqueID() const { return NetID + "|" + NetString(); }

bool Route::IsExitNode() const {
  if (!Network || !Network->IsValid() || Network->Bits() != 0) return false;
  return Network->Addr().IsUnspecified();
}

// An ID without ":" makes find return npos, so the whole ID is the resource id.
std::string Route::ResourceID() const { return ID.substr(0, ID.find(':')); }

std::string NetIDOfHAUniqueID(const std::string& haID) {
  auto p = haID.rfind('|');
  return p == std::string::npos ? haID : haID.substr(0, p);
}

}  // namespace sl::routemanager
