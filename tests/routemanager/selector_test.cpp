/*
 * Tests RouteSelector on its own: fresh versus appending selections against a list of known
 * netIDs, deselect-all, filtering of exit nodes in an HAMap, and the JSON round trip through
 * SelectorState, plus the keys Route derives. Selections are made by netID, while HA maps are
 * keyed by HAUniqueID, netID|prefix. kAll is the list of available netIDs that SelectRoutes uses
 * both to reject unknown names and to decide what a fresh selection deselects.
 */
#include <gtest/gtest.h>

#include "client/internal/routemanager/routeselector.hpp"

namespace sl::routemanager {
namespace {

// Sets only ID (netID:peer), NetID, the masked Network, Peer and SkipAutoApply; metric and network
// type keep their defaults.
Route R(const std::string& netID, const char* net, const std::string& peer, bool skip = false) {
  Route r;
  r.ID = netID + ":" + peer;
  r.NetID = netID;
  r.Network = Prefix::Parse(net)->Masked();
  r.Peer = peer;
  r.SkipAutoApply = skip;
  return r;
}

// Groups routes under their HAUniqueID, keeping input order within a group.
HAMap Map(std::initializer_list<Route> routes) {
  HAMap m;
  for (const auto& r : routes) m[r.HAUniqueID()].push_back(r);
  return m;
}

const std::vector<std::string> kAll{"lan", "exitA", "exitB"};

TEST(RouteSelector, SelectStartsAfreshUnlessAppending) {
  RouteSelector s;
  EXPECT_FALSE(s.IsDeselected("lan"));
  ASSERT_FALSE(s.SelectRoutes({"exitA"}, false, kAll));
  EXPECT_TRUE(s.IsSelected("exitA"));
  EXPECT_TRUE(s.IsDeselected("lan")) << "a fresh selection deselects every other known route";
  ASSERT_FALSE(s.SelectRoutes({"lan"}, true, kAll));
  EXPECT_TRUE(s.IsSelected("lan"));
  EXPECT_TRUE(s.IsSelected("exitA"));
  // A batch with one unknown name returns an error, but the known name lan stays selected.
  Error err = s.SelectRoutes({"nope", "lan"}, true, kAll);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 error occurred:\n\t* route 'nope' is not available");
  EXPECT_TRUE(s.IsSelected("lan"));
}

TEST(RouteSelector, NothingKnownChangesNothing) {
  RouteSelector s;
  ASSERT_FALSE(s.DeselectRoutes({"lan"}, kAll));
  // An all-unknown selection returns an error and keeps the earlier deselection of lan; exitA was
  // never deselected and still is not.
  EXPECT_TRUE(s.SelectRoutes({"x", "y"}, false, kAll));
  EXPECT_TRUE(s.IsDeselected("lan")) << "an unknown-only selection does not start afresh";
  EXPECT_FALSE(s.IsDeselected("exitA"));
}

TEST(RouteSelector, DeselectAllAndSelectAll) {
  RouteSelector s;
  s.DeselectAllRoutes();
  EXPECT_TRUE(s.IsDeselected("anything"));
  ASSERT_FALSE(s.DeselectRoutes({"lan"}, kAll)) << "ignored while everything is deselected";
  ASSERT_FALSE(s.SelectRoutes({"lan"}, true, kAll));
  EXPECT_FALSE(s.DeselectAll());
  EXPECT_TRUE(s.IsSelected("lan"));
  EXPECT_TRUE(s.IsDeselected("exitA")) << "leaving deselect-all starts afresh even when appending";
  // SelectAllRoutes empties both sets, so lan is no longer explicitly selected even though nothing
  // is deselected.
  s.SelectAllRoutes();
  EXPECT_FALSE(s.IsDeselected("exitA"));
  EXPECT_FALSE(s.IsSelected("lan"));
}

TEST(RouteSelector, ExitNodeFilter) {
  // exitA has an auto-applicable route via p2 and a SkipAutoApply route via p3; exitB has only a
  // SkipAutoApply route.
  const HAMap routes = Map({R("lan", "198.19.1.0/24", "p1"), R("exitA", "0.0.0.0/0", "p2"),
                            R("exitA", "0.0.0.0/0", "p3", true), R("exitB", "0.0.0.0/0", "p4", true)});
  struct Case {
    std::string name;
    std::function<void(RouteSelector&)> setup;
    std::map<std::string, size_t> want;  // group → routes kept
  } cases[] = {
      {"no choice: auto-applicable routes only",
       [](RouteSelector&) {},
       {{"lan|198.19.1.0/24", 1}, {"exitA|0.0.0.0/0", 1}}},
      {"user-selected exit node kept whole",
       [](RouteSelector& s) { s.Select("exitA"); },
       {{"lan|198.19.1.0/24", 1}, {"exitA|0.0.0.0/0", 2}}},
      {"skip-auto-apply exit node once selected",
       [](RouteSelector& s) { s.Select("exitB"); },
       {{"lan|198.19.1.0/24", 1}, {"exitA|0.0.0.0/0", 1}, {"exitB|0.0.0.0/0", 1}}},
      {"deselected groups dropped",
       [](RouteSelector& s) {
         s.Deselect("lan");
         s.Deselect("exitA");
       },
       {}},
      {"deselect all", [](RouteSelector& s) { s.DeselectAllRoutes(); }, {}},
  };
  // Each case starts from a fresh selector so setups do not leak into each other; groups with no
  // route kept are absent from the result, not present and empty.
  for (const auto& tc : cases) {
    RouteSelector s;
    tc.setup(s);
    HAMap got = s.FilterSelectedExitNodes(routes);
    std::map<std::string, size_t> sizes;
    for (const auto& [id, g] : got) sizes[id] = g.size();
    EXPECT_EQ(sizes, tc.want) << tc.name;
  }
}

TEST(RouteSelector, StateJSON) {
  RouteSelector s;
  ASSERT_FALSE(s.SelectRoutes({"exitB"}, false, kAll));
  // Sets are written as objects with empty values, here with exitA before lan, and the compact
  // writer ends the text with a newline.
  EXPECT_EQ(json::Write(s.ToJSON(), json::Layout::Compact),
            "{\"selected_routes\":{\"exitB\":{}},\"deselected_routes\":{\"exitA\":{},\"lan\":{}},\"deselect_all\":"
            "false}\n");
  // routeselector_state is the key the manager test finds in the state file.
  SelectorState st(s.ToJSON());
  EXPECT_EQ(st.Name(), "routeselector_state");
  auto text = st.MarshalJSON();
  ASSERT_TRUE(text.ok());

  RouteSelector back;
  ASSERT_FALSE(back.FromJSON(*text));
  EXPECT_TRUE(back.IsSelected("exitB"));
  EXPECT_TRUE(back.IsDeselected("lan"));
  // Keys match without regard to case; empty and null documents give empty
  // sets; garbage is refused.
  ASSERT_FALSE(back.FromJSON("{\"Deselect_All\": true}"));
  EXPECT_TRUE(back.DeselectAll());
  // Each of these inputs resets the selector, clearing the earlier selection of x and leaving
  // deselect-all false.
  for (const char* empty : {"", "null", "  null ", "{}"}) {
    RouteSelector e;
    e.Select("x");
    ASSERT_FALSE(e.FromJSON(empty)) << empty;
    EXPECT_FALSE(e.IsSelected("x")) << empty;
    EXPECT_FALSE(e.DeselectAll()) << empty;
  }
  SelectorState bad;
  // A selected_routes value given as an array rather than an object is rejected.
  EXPECT_TRUE(bad.UnmarshalJSON("{\"selected_routes\": [1]}"));
}

TEST(Route, DerivedValues) {
  Route r = R("net1", "198.19.1.0/24", "k");
  // HAUniqueID ignores ID; ResourceID is the ID text before the first colon, here "res-1".
  r.ID = "res-1:extra:more";
  EXPECT_EQ(r.HAUniqueID(), "net1|198.19.1.0/24");
  EXPECT_EQ(r.ResourceID(), "res-1");
  EXPECT_FALSE(r.IsExitNode());
  Route d;
  d.NetID = "dom";
  d.Domains = {"a.example", "b.example"};
  // Domain routes join their domains with ", " in place of the prefix.
  EXPECT_EQ(d.HAUniqueID(), "dom|a.example, b.example");
  // Only the last "|" part is cut off, so a netID that contains "|" comes back whole.
  EXPECT_EQ(NetIDOfHAUniqueID("a|b|c"), "a|b");
  EXPECT_TRUE(R("x", "0.0.0.0/0", "k").IsExitNode());
  EXPECT_TRUE(R("x", "::/0", "k").IsExitNode());
  EXPECT_FALSE(R("x", "10.0.0.0/8", "k").IsExitNode());
  // Out-of-range type values map to "Invalid".
  EXPECT_EQ(NetworkTypeString(3), "Domain");
  EXPECT_EQ(NetworkTypeString(7), "Invalid");
}

}  // namespace
}  // namespace sl::routemanager
