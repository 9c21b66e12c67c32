/*
 * Checks Sprintf's verbs against expected strings. The cases cover containers, maps printed in key
 * order, nil-like values, quoting, width and padding flags, durations, types with a String method,
 * errors, and the %! markers for missing, extra or mismatched arguments. It then checks that
 * Errorf wraps only the errors passed to %w, while %v merely prints its error's message.
 */
#include "core/format.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sl {
namespace {

// Has a String method and nothing else, so the %v case below shows that such a method decides how
// the type prints.
struct Named {
  std::string String() const { return "named!"; }
};

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  // An empty vector prints as [] rather than <nil>.
  std::vector<std::string> empty;
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::optional<int> none;
  // Each Sprintf runs when the array is built, before any comparison. The unordered_map case
  // expects map[y:2 z:1], so hash order must not reach the text. %05d on -42 gives -0042 because
  // the sign counts toward the width of five. microseconds(3) under %d gives 3000, a count in
  // nanoseconds.
  Case cases[] = {
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", empty), "[]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b c"}), "[\"a\" \"b c\"]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v", std::unordered_map<std::string, int>{{"z", 1}, {"y", 2}}), "map[y:2 z:1]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%q", std::string("a\"b\n\x01\xff")), R"("a\"b\n\x01\xff")"},
      {Sprintf("%q", std::string("héllo")), "\"héllo\""},
      {Sprintf("%#v", std::string("eth0")), "\"eth0\""},
      {Sprintf("%#v", std::vector<std::string>{"a", "b"}), "[]string{\"a\", \"b\"}"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {Sprintf("%04o", 0644), "0644"},
      {Sprintf("%016x", uint64_t{0x1ffffffffff}), "000001ffffffffff"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%c%c", 'o', 'k'), "ok"},
      {Sprintf("%.2f %v %v %v", 3.14159, 1.5, 1e21, 100.0), "3.14 1.5 1e+21 100"},
      {Sprintf("%s|%10s|%-4s|", "x", "right", "l"), "x|     right|l   |"},
      {Sprintf("%v", std::chrono::seconds(90)), "1m30s"},
      {Sprintf("%s", std::chrono::milliseconds(750)), "750ms"},
      {Sprintf("%d", std::chrono::microseconds(3)), "3000"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%v %s", NewError("boom"), NewError("bang")), "boom bang"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%t", 5), "%!t(5)"},
      {Sprintf("%v", std::pair<int, std::string>{1, "x"}), "{1 x}"},
      {Sprintf("%v", int64_t{INT64_MIN}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{UINT64_MAX}), "18446744073709551615"},
  };
  // EXPECT_EQ keeps going after a mismatch, so every failing case is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsOnlyW) {
  Error base = NewError("base");
  Error other = NewError("other");
  // Only base is passed to %w. other is printed into the message by %v, but Is does not find it.
  Error e = Errorf("create config: %w (also %v)", base, other);
  EXPECT_EQ(e.Message(), "create config: base (also other)");
  EXPECT_TRUE(Is(e, base));
  EXPECT_FALSE(Is(e, other));
  // Two %w verbs wrap both errors, so Is matches either one.
  Error two = Errorf("%w + %w", base, other);
  EXPECT_TRUE(Is(two, base));
  EXPECT_TRUE(Is(two, other));
}

TEST(Errorf, NilWrappedPrintsNil) {
  // A nil Error under %w prints <nil> and is not kept as a wrapped error, so Unwrap is empty.
  Error e = Errorf("x: %w", Error());
  EXPECT_EQ(e.Message(), "x: <nil>");
  EXPECT_TRUE(e.Unwrap().empty());
}

}  // namespace
}  // namespace sl
