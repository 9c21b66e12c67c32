#include "iface/wg_logger.hpp"

#include <string>

#include "core/env.hpp"

namespace sl::iface {

namespace {

log::Logger* MakeLogger(bool verbose) {
  auto* l = new log::Logger();  // process lifetime: devices keep pointers to it
  // Silent: no level is below Panic, and the device never logs at Panic.
  l->SetLevel(verbose ? log::Level::Debug : log::Level::Panic);
  l->SetWriter([](std::string_view line) {
    std::string out = "[skylace] ";
    out.append(line);
    log::Default().WriteRaw(out);
  });
  return l;
}

}  // namespace

log::Entry WireGuardLogger() {
  static log::Logger* verbose = MakeLogger(true);
  static log::Logger* silent = MakeLogger(false);
  return log::Entry(env::ExactTrue(kEnvWGDebug) ? verbose : silent);
}

}  // namespace sl::iface
