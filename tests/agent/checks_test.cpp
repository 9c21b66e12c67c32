/*
 * Tests the agent's input checks with fixed tables and fakes. They cover management URL
 * validation, network mode parsing, clearing the netstack environment variable in tun mode, the
 * permission check on setup-key files, and where the setup key is read from. Every refusal is
 * checked for its exact message, and wrapped errors are also checked with sl::Is.
 */
#include "agent/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/format.hpp"
#include "support/tempdir.hpp"

namespace agent {
namespace {

TEST(ManagementURL, AcceptedAndRefused) {
  struct Case {
    std::string in;
    std::string want;  // empty = refused
  } cases[] = {
      {"https://api.quorlin.example", "https://api.quorlin.example"},
      {"  https://api.quorlin.example///  ", "https://api.quorlin.example"},
      {"http://localhost:33073", "http://localhost:33073"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"HTTP://localhost:1/", "HTTP://localhost:1"},
      {"https://localhost", ""},
      {"http://localhost/api", ""},
      {"http://10.0.0.1", ""},
      {"http://localhost?x=1", ""},
      {"http://localhost#f", ""},
      {"https://API.quorlin.example", ""},
      {"https://api.quorlin.example/v1", ""},
      {"localhost:33073", ""},
      {"http://127.0.0.2", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = validateManagementURL(c.in);
    // An empty want means the input must be refused.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(),
                sl::Sprintf("must be https://api.quorlin.example (loopback HTTP is allowed only for local development); "
                            "refusing retired/non-product control plane %q",
                            c.in));
    } else {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NetworkMode, Parse) {
  // The mode is trimmed and matched without regard to case.
  EXPECT_EQ(*ParseNetworkMode(" NetStack "), NetworkMode::Netstack);
  EXPECT_EQ(*ParseNetworkMode("TUN"), NetworkMode::Tun);
  auto bad = ParseNetworkMode("kernel");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unknown network mode \"kernel\": expected \"tun\" or \"netstack\"");
  // The error wraps ErrUnknownNetworkMode, so callers can match on it.
  EXPECT_TRUE(sl::Is(bad.error(), ErrUnknownNetworkMode));
}

TEST(SanitizeNetstackEnv, OnlyTunClears) {
  std::map<std::string, std::string> vars;
  int unsets = 0;
  sl::Error unsetErr;
  // The environment is faked through EnvOps. unsets counts the calls, and a set unsetErr makes
  // unset fail without erasing.
  EnvOps ops;
  ops.lookup = [&](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  ops.unset = [&](const std::string& k) {
    ++unsets;
    if (unsetErr) return unsetErr;
    vars.erase(k);
    return sl::Error();
  };

  EXPECT_FALSE(*sanitizeNetstackEnv(NetworkMode::Tun, ops));
  vars["SL_USE_NETSTACK_MODE"] = "";
  EXPECT_FALSE(*sanitizeNetstackEnv(NetworkMode::Tun, ops)) << "empty counts as unset";
  vars["SL_USE_NETSTACK_MODE"] = "true";
  EXPECT_FALSE(*sanitizeNetstackEnv(NetworkMode::Netstack, ops));
  // Neither an empty value nor netstack mode led to any unset call.
  EXPECT_EQ(unsets, 0);
  EXPECT_TRUE(*sanitizeNetstackEnv(NetworkMode::Tun, ops));
  EXPECT_EQ(vars.count("SL_USE_NETSTACK_MODE"), 0u);

  vars["SL_USE_NETSTACK_MODE"] = "1";
  // The variable is set again, and this time unset fails. The error must quote the old value and
  // wrap unsetErr.
  unsetErr = sl::NewError("read-only environment");
  auto r = sanitizeNetstackEnv(NetworkMode::Tun, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "clear SL_USE_NETSTACK_MODE=\"1\" for tun mode: read-only environment");
  EXPECT_TRUE(sl::Is(r.error(), unsetErr));
}

TEST(SetupKey, FileModes) {
  struct Case {
    unsigned mode;
    bool tooOpen;
    const char* text;
  } cases[] = {
      {0600, false, "mode 0600"}, {0400, false, "mode 0400"}, {0700, false, "mode 0700"},
      {0640, true, "mode 0640"},  {0604, true, "mode 0604"},  {0644, true, "mode 0644"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    auto [open, text] = setupKeyFileTooOpen(st);
    EXPECT_EQ(open, c.tooOpen) << c.text;
    EXPECT_EQ(text, c.text);
  }
}

TEST(SetupKey, Read) {
  sltest::TempDir dir;
  // Each file is written with the given mode, so the permission check sees exactly that mode.
  std::string good = dir.Write("key", "  ABCD-1234\n", 0600);
  std::string readonly = dir.Write("key-ro", "ro-key", 0400);
  std::string open = dir.Write("key-open", "k", 0640);
  std::string blank = dir.Write("blank", " \n\t\n", 0600);

  EXPECT_EQ(*readSetupKey("", good), "ABCD-1234");
  // When a file is named, it wins over the option, and its content is trimmed. The option itself
  // is used as given, untrimmed.
  EXPECT_EQ(*readSetupKey("option-key", good), "ABCD-1234") << "the file alone decides";
  EXPECT_EQ(*readSetupKey("", readonly), "ro-key");
  EXPECT_EQ(*readSetupKey(" opt ", ""), " opt ") << "the option value is used as given";

  auto r = readSetupKey("", open);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            sl::Sprintf("setup-key file %s is readable by accounts other than its owner (mode 0640), and a setup key "
                        "enrols new peers into the mesh. Fix with: chmod 600 %s",
                        open, open));

  r = readSetupKey("", blank);
  ASSERT_FALSE(r.ok());
  // The blank file " \n\t\n" is 4 bytes, which is the count the message reports.
  EXPECT_EQ(r.error().Message(),
            sl::Sprintf("setup-key file %s is empty (4 bytes on disk, nothing but whitespace)", blank));

  r = readSetupKey("option-key", dir.File("missing"));
  // Even with an option key present, a missing file is an error.
  ASSERT_FALSE(r.ok()) << "a missing file is fatal even with --setup-key";
  EXPECT_EQ(r.error().Message(), sl::Sprintf("setup-key file %s: stat %s: no such file or directory",
                                             dir.File("missing"), dir.File("missing")));

  r = readSetupKey("", dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), sl::Sprintf("setup-key file %s is a directory, not a file", dir.path()));

  // A whitespace-only option with no file gives exactly ErrNoSetupKey.
  r = readSetupKey("   ", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrNoSetupKey);
}

}  // namespace
}  // namespace agent
