#include <gtest/gtest.h>

#include "client/profilemanager/config.hpp"
#include "profilemanager/log_capture.hpp"

namespace sl::profilemanager {
namespace {

TEST(ParseURL, AcceptedForms) {
  struct Case {
    std::string in, host, path, rawPath, text;
  } cases[] = {
      {"https://mgmt.test", "mgmt.test:443", "", "", "https://mgmt.test:443"},
      {"HTTPS://mgmt.test", "mgmt.test:443", "", "", "https://mgmt.test:443"},
      {"http://127.0.0.1", "127.0.0.1:80", "", "", "http://127.0.0.1:80"},
      {"http://127.0.0.1:", "127.0.0.1:80", "", "", "http://127.0.0.1:80"},
      {"https://[::1]", "[::1]:443", "", "", "https://[::1]:443"},
      {"https://[::1]:8443", "[::1]:8443", "", "", "https://[::1]:8443"},
      {"https://mgmt.test:33073/api", "mgmt.test:33073", "/api", "", "https://mgmt.test:33073/api"},
      {"https://mgmt.test/a%20b", "mgmt.test:443", "/a b", "", "https://mgmt.test:443/a%20b"},
      {"https://mgmt.test/a%2Fb", "mgmt.test:443", "/a/b", "/a%2Fb", "https://mgmt.test:443/a%2Fb"},
      {"https://mgmt.test/x?y=1", "mgmt.test:443", "/x", "", "https://mgmt.test:443/x?y=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseURL("Management URL", c.in);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->String(), c.text);
    // The text form parses back to the same URL.
    auto again = parseURL("Management URL", u->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *u);
  }
}

TEST(ParseURL, RefusedForms) {
  struct Case {
    std::string in, want;
    bool parseFailure;  // logged as a parse failure
  } cases[] = {
      {"ftp://mgmt.test", "invalid Management URL URL provided ftp://mgmt.test. Supported format [http|https]://[host]:[port]",
       false},
      {"https:opaque", "invalid Management URL URL provided https:opaque. Supported format [http|https]://[host]:[port]",
       false},
      {"https:///path", "invalid Management URL URL provided https:///path. Supported format [http|https]://[host]:[port]",
       false},
      {"mgmt.test", "parse \"mgmt.test\": invalid URI for request", true},
      {"https://mgmt.test/%zz", "parse \"https://mgmt.test/%zz\": invalid URL escape \"%zz\"", true},
      {"https://mgmt.test:12a", "parse \"https://mgmt.test:12a\": invalid port \":12a\" after host", true},
      {"https://bob:hunter2@mgmt.test:443/x",
       "invalid Management URL URL provided https://mgmt.test:443/x: user information (user:password@) is not "
       "supported",
       true},
      {"https://@mgmt.test",
       "invalid Management URL URL provided https://mgmt.test: user information (user:password@) is not supported",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    sltest::LogCapture logs;
    auto u = parseURL("Management URL", c.in);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_EQ(logs.Contains("level=error msg=\"failed parsing Management URL URL "), c.parseFailure) << logs.All();
    EXPECT_FALSE(logs.Contains("hunter2"));
  }
}

}  // namespace
}  // namespace sl::profilemanager
