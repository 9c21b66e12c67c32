// The userspace WireGuard device's logger: prefixed lines, and only when
// SL_WG_DEBUG is exactly "true".
#include "iface/wg_logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <optional>

namespace sl::iface {
namespace {

TEST(WireGuardLogger, VerboseOnlyForExactlyTrue) {
  std::mutex mu;
  std::string text;
  // Every logged line is appended to text; the mutex guards it in case the logger writes from
  // another thread.
  log::Default().SetWriter([&](std::string_view line) {
    std::lock_guard lk(mu);
    text.append(line);
  });
  struct Case {
    std::optional<std::string> value;
    bool verbose;
  } cases[] = {
      {"true", true}, {std::nullopt, false}, {"TRUE", false}, {"1", false}, {"true ", false}, {"", false},
  };
  for (const auto& tc : cases) {
    if (tc.value) {
      ::setenv(kEnvWGDebug, tc.value->c_str(), 1);
    } else {
      ::unsetenv(kEnvWGDebug);
    }
    {
      std::lock_guard lk(mu);
      text.clear();
    }
    // Both a debug and an error line are logged; when not verbose, even the error must produce
    // nothing, as the expected empty text shows.
    auto e = WireGuardLogger().WithField("iface", "wt0");
    e.Debugf("peer(%s) - Sending handshake initiation", "abcd");
    e.Errorf("failed to send handshake initiation: %v", "boom");
    std::lock_guard lk(mu);
    const std::string label = tc.value ? "\"" + *tc.value + "\"" : "unset";
    if (tc.verbose) {
      EXPECT_EQ(text.rfind("[skylace] ", 0), 0u) << text;
      EXPECT_NE(text.find("msg=\"peer(abcd) - Sending handshake initiation\""), std::string::npos) << text;
      // A newline followed by the prefix shows that the second line got its own prefix.
      EXPECT_NE(text.find("\n[skylace] "), std::string::npos) << "every line is prefixed: " << text;
      EXPECT_NE(text.find("iface=wt0"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "") << label;
    }
  }
  ::unsetenv(kEnvWGDebug);
  // Restores output to stderr, since the installed writer captures this test's locals by
  // reference.
  log::Default().SetOutputFd(2);
}

}  // namespace
}  // namespace sl::iface
