// Query handling of the control API: any target reaches the router and the
// /dial parameter parsing; the overlay refuses every dial, so nothing leaves
// the process. /status needs a running client and is left to the tests; the
// route calls answer 503 without one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/control.hpp"

namespace {

class NoOverlay final : public agent::OverlaySocket {
 public:
  sl::Result<std::unique_ptr<agent::Conn>> DialContext(const sl::Context&, const std::string&,
                                                        const std::string& address) override {
    if (address.empty()) std::abort();  // an empty address must be refused before the dial
    return sl::NewError("no overlay here");
  }
  std::string How() const override { return "none"; }
  sl::Result<std::unique_ptr<agent::Listener>> Listen(int) override { return sl::NewError("no overlay here"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static NoOverlay overlay;
  agent::ControlDeps deps;
  deps.overlay = &overlay;
  std::string target(reinterpret_cast<const char*>(data), size);
  if (target.substr(0, target.find('?')) == "/status") return 0;
  auto a = agent::HandleControlRequest(target, deps);
  if (a.status != 404 && a.status != 502 && a.status != 200 && a.status != 503 && a.status != 405) std::abort();
  auto dial = agent::HandleControlRequest("/dial?" + target, deps);
  if (dial.status != 502) std::abort();
  if (!sl::json::Parse(dial.body).ok()) std::abort();
  return 0;
}
