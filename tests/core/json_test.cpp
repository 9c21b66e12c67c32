#include "core/json.hpp"

#include <gtest/gtest.h>

#include <map>

namespace sl {
namespace {

using json::Layout;
using json::Value;

TEST(Json, EscapesHtmlCharacters) {
  Value v = Value::object();
  v["remedy"] = "<path to quorlin-agent> & more";
  v["ctl"] = std::string("a\x01\t\"b\\");
  EXPECT_EQ(json::Write(v, Layout::Compact),
            "{\"remedy\":\"\\u003cpath to quorlin-agent\\u003e \\u0026 more\",\"ctl\":\"a\\u0001\\t\\\"b\\\\\"}\n");
}

TEST(Json, Layouts) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({true, nullptr});
  v["e"] = Value::array();
  v["o"] = Value::object();
  v["n"] = Value::object({{"x", "y"}});
  // Members come out in insertion order (b before a), and empty arrays and objects stay on one
  // line even in the indented layouts. Compact and Indent2 end with a newline, while
  // Indent4NoNewline does not.
  EXPECT_EQ(json::Write(v, Layout::Compact), "{\"b\":1,\"a\":[true,null],\"e\":[],\"o\":{},\"n\":{\"x\":\"y\"}}\n");
  EXPECT_EQ(json::Write(v, Layout::Indent2),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": [],\n  \"o\": {},\n  \"n\": {\n    \"x\": "
            "\"y\"\n  }\n}\n");
  EXPECT_EQ(json::Write(v, Layout::Indent4NoNewline),
            "{\n    \"b\": 1,\n    \"a\": [\n        true,\n        null\n    ],\n    \"e\": [],\n    \"o\": {},\n    "
            "\"n\": {\n        \"x\": \"y\"\n    }\n}");
}

TEST(Json, MapsFromSortedContainersKeepOrder) {
  std::map<std::string, std::string> checks{{"wireguard_or_tun", "w"}, {"cap_net_admin", "c"}};
  Value v = Value::object();
  // std::map iterates in sorted key order and the object keeps insertion order, so the output ends
  // up sorted.
  for (const auto& [k, s] : checks) v[k] = s;
  EXPECT_EQ(json::Write(v, Layout::Compact), "{\"cap_net_admin\":\"c\",\"wireguard_or_tun\":\"w\"}\n");
}

TEST(Json, Numbers) {
  // Whole doubles print without a fraction (100.0 as 100), very large and very small ones print in
  // exponent form, and the top of the uint64 range is written exactly.
  Value v = Value::array({1.5, 100.0, 1e21, 1e-7, -3, uint64_t{18446744073709551615ULL}, 0.0});
  EXPECT_EQ(json::Write(v, Layout::Compact), "[1.5,100,1e+21,1e-7,-3,18446744073709551615,0]\n");
}

TEST(Json, ReadsCaseInsensitivelyAndIgnoresUnknown) {
  auto v = json::Parse(R"({"WgIface":"ov0","wgiface":"exact","MTU":1280,"Unknown":{"deep":[1,2]},"Flag":true})");
  ASSERT_TRUE(v.ok());
  std::string iface;
  int64_t mtu = 0;
  bool flag = false;
  // Both WgIface and wgiface match the requested key; the exact-case member wins. The Get helpers
  // return a nil Error on success, hence the EXPECT_FALSE.
  EXPECT_FALSE(json::GetString(*v, "wgiface", iface));
  EXPECT_EQ(iface, "exact") << "an exact match wins over a case-folded one";
  // The member MTU is found by a case-insensitive match on "mtu".
  EXPECT_FALSE(json::GetInt(*v, "mtu", mtu));
  EXPECT_EQ(mtu, 1280);
  EXPECT_FALSE(json::GetBool(*v, "flag", flag));
  EXPECT_TRUE(flag);
  std::string missing = "keep";
  // An absent key is not an error, and the target keeps its previous value.
  EXPECT_FALSE(json::GetString(*v, "Absent", missing));
  EXPECT_EQ(missing, "keep");
  Error wrongType = json::GetString(*v, "MTU", missing);
  ASSERT_TRUE(wrongType);
  EXPECT_NE(wrongType.Message().find("MTU"), std::string::npos);
}

TEST(Json, ParseErrors) {
  // The inputs are empty text, an unclosed object, a missing value, a trailing comma and a
  // truncated literal.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul"}) {
    auto v = json::Parse(bad);
    EXPECT_FALSE(v.ok()) << bad;
    if (!v.ok()) {
      // rfind at position 0 checks that the message starts with this prefix.
      EXPECT_EQ(v.error().Message().rfind("invalid JSON", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace sl
