// The files the client reads back: its configuration and the runtime state
// file of named records (decoded and cleaned up as after a crash).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "client/profilemanager/config.hpp"
#include "statemanager/manager.hpp"
#include "core/json.hpp"

using namespace sl;

namespace {

// A record kind with a clean-up, as the route and DNS records are.
class Record final : public statemanager::CleanableState {
 public:
  std::string Name() const override { return "route_state"; }
  Result<std::string> MarshalJSON() const override { return json::Write(v_, json::Layout::Compact); }
  Error UnmarshalJSON(std::string_view text) override {
    auto v = json::Parse(text);
    if (!v.ok()) return v.error();
    v_ = *v;
    return Error();
  }
  Error Cleanup() override { return Error(); }

 private:
  json::Value v_;
};

std::string Dir() {
  static std::string d = [] {
    char tmpl[] = "/tmp/sl-files-fuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = profilemanager::UnmarshalConfig(text); c.ok()) {
    // What we write we must read back.
    if (!profilemanager::UnmarshalConfig(profilemanager::MarshalConfig(*c)).ok()) std::abort();
  }
  const std::string path = Dir() + "/state.json";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  statemanager::Manager m(path);
  m.RegisterState<Record>();
  (void)m.GetSavedStateNames();
  (void)m.LoadState("route_state");
  (void)m.PerformCleanup();
  ::unlink(path.c_str());
  return 0;
}
