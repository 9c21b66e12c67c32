/*
 * Tests URL parsing. The scheme is lowercased, and host keeps any port while Hostname and Port
 * split it and strip IPv6 brackets. Userinfo is split off, and the query and fragment are
 * separated. A colon with no // after it makes the rest opaque. Error messages quote the input,
 * and String reproduces the parsed text.
 */
#include "core/url.hpp"

#include <gtest/gtest.h>

namespace sl {
namespace {

TEST(Url, Parse) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://localhost:33073", "http", "localhost:33073", "localhost", "33073", ""},
      {"HTTP://[::1]:8080/x", "http", "[::1]:8080", "::1", "8080", "/x"},
      {"https://api.quorlin.example", "https", "api.quorlin.example", "api.quorlin.example", "", ""},
      {"rels://relay.example:443/relay", "rels", "relay.example:443", "relay.example", "443", "/relay"},
      {"https://user:pw@host:1", "https", "host:1", "host", "1", ""},
  };
  // Userinfo is removed from host, so user:pw@host:1 yields the host host:1.
  for (const auto& c : cases) {
    auto u = Url::Parse(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
  auto q = Url::Parse("http://localhost/?a=1#frag");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->rawQuery, "a=1");
  // fragment and userinfo are dereferenced, so they are optional values that are set when the text
  // contains them.
  EXPECT_EQ(*q->fragment, "frag");
  auto opaque = Url::Parse("localhost:33073");
  ASSERT_TRUE(opaque.ok());
  // The text before the first colon reads as a scheme, so the port digits become the opaque part
  // and host stays empty.
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->opaque, "33073");
  EXPECT_TRUE(opaque->host.empty());
  auto withUser = Url::Parse("https://user@host");
  ASSERT_TRUE(withUser.ok());
  EXPECT_EQ(*withUser->userinfo, "user");
}

TEST(Url, Errors) {
  EXPECT_EQ(Url::Parse("http://[::1").error().Message(), "parse \"http://[::1\": missing ']' in host");
  EXPECT_EQ(Url::Parse("http://host:port").error().Message(), "parse \"http://host:port\": invalid port \":port\" after host");
  // An empty scheme and a control character in the host are both rejected.
  EXPECT_FALSE(Url::Parse("://x").ok());
  EXPECT_FALSE(Url::Parse("http://a\nb").ok());
}

TEST(Url, StringRoundTrip) {
  // The list includes a scheme with an opaque part and a path-only reference, both of which must
  // print back unchanged.
  for (const char* s : {"https://api.example:443", "http://[::1]:8080/x?y=1#z", "stun:stun.example:3478", "/relative/path"}) {
    auto u = Url::Parse(s);
    ASSERT_TRUE(u.ok()) << s;
    EXPECT_EQ(u->String(), s);
  }
}

}  // namespace
}  // namespace sl
