// meshlab's admin API: any method, target and body reach the router and the
// JSON readers of every handler. Requests that would start new services are
// left out (each would add listeners for the life of the process).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"

using namespace sl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<meshlab::Lab> lab = [] {
    meshlab::LabOptions o;
    o.listen = "127.0.0.1:0";
    auto l = meshlab::Lab::Start(o);
    if (!l.ok()) std::abort();
    return std::move(*l);
  }();
  if (size < 1 || size > 1 << 14) return 0;
  static const char* methods[] = {"GET", "POST", "PUT", "DELETE"};
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nl = rest.find('\n');
  std::string target = rest.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);
  if (target.find("/start") != std::string::npos) return 0;
  // The device's endpoints take form bodies through their own reader.
  auto r = target.rfind("/oauth/", 0) == 0 ? meshlab::HandleOAuth(lab.get(), methods[data[0] % 4], target, body)
                                           : meshlab::HandleAdmin(lab.get(), methods[data[0] % 4], target, body);
  if (r.status < 200 || r.status > 599) std::abort();
  return 0;
}
