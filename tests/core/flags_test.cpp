/*
 * Tests FlagSet. Each definition returns a pointer that Parse fills. A flag takes one or two
 * dashes and a value either in the next argument or after =, and the first non-flag argument, or
 * --, ends flag parsing and leaves the rest as positional. Parse returns Ok, Error or Help,
 * error() holds the message, and Usage lists the flags sorted by name.
 */
#include "core/flags.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace sl {
namespace {

TEST(Flags, Forms) {
  FlagSet fs("prog");
  auto* s = fs.String("name", "def", "a name");
  auto* n = fs.Int("port", 9000, "a port");
  auto* d = fs.DurationFlag("wait", 60s, "a wait");
  auto* b = fs.Bool("dry", false, "a switch");
  // -port=0x10 shows that the hex prefix is honoured (16); -dry does not consume "pos", and the
  // second --name comes after pos and so stays positional, leaving name as x.
  ASSERT_EQ(fs.Parse({"--name", "x", "-port=0x10", "--wait=1m30s", "-dry", "pos", "--name", "ignored"}),
            FlagSet::Outcome::Ok);
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(*n, 16);
  EXPECT_EQ(*d, 90s);
  EXPECT_TRUE(*b);
  EXPECT_EQ(fs.positional(), (std::vector<std::string>{"pos", "--name", "ignored"}));
  // Set is true here for a flag that was given during Parse.
  EXPECT_TRUE(fs.Set("name"));
}

TEST(Flags, BoolValueAndTerminator) {
  FlagSet fs("prog");
  auto* b = fs.Bool("preflight", true, "");
  // A bool flag takes a value only in the = form; after --, --preflight is kept as a positional
  // argument.
  ASSERT_EQ(fs.Parse({"--preflight=false", "--", "--preflight"}), FlagSet::Outcome::Ok);
  EXPECT_FALSE(*b);
  EXPECT_EQ(fs.positional(), std::vector<std::string>{"--preflight"});
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    const char* msg;
  } cases[] = {
      {{"--nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"--port"}, FlagSet::Outcome::Error, "flag needs an argument: -port"},
      {{"--port", "abc"}, FlagSet::Outcome::Error, "invalid value \"abc\" for flag -port: parse error"},
      {{"--wait", "soon"}, FlagSet::Outcome::Error, "invalid value \"soon\" for flag -wait: parse error"},
      {{"--dry=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -dry: parse error"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  // Each case uses a new FlagSet with the same three flags, so error() reflects only that parse;
  // help requests leave it empty.
  for (const auto& c : cases) {
    FlagSet fs("prog");
    fs.Int("port", 1, "");
    fs.DurationFlag("wait", 1s, "");
    fs.Bool("dry", false, "");
    EXPECT_EQ(fs.Parse(c.args), c.want) << c.args[0];
    EXPECT_EQ(fs.error(), c.msg);
  }
}

TEST(Flags, UsageListsEveryOptionSorted) {
  FlagSet fs("prog");
  fs.String("zeta", "", "last one");
  fs.Int("alpha", 9000, "first one");
  fs.Bool("mid", false, "switch");
  // The expected text shows names sorted regardless of definition order, no type word for bools,
  // and a default printed for the int but not for the empty string or false.
  std::string u = fs.Usage();
  EXPECT_EQ(u,
            "Usage of prog:\n"
            "  --alpha int\n    \tfirst one (default 9000)\n"
            "  --mid\n    \tswitch\n"
            "  --zeta string\n    \tlast one\n");
}

}  // namespace
}  // namespace sl
