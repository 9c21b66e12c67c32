/*
 * Keeps route choices as a set of selected NetIDs, a set of deselected NetIDs and a deselect-all
 * flag, all under one shared mutex: queries take it shared, changes take it exclusively.
 * SelectRoutes and DeselectRoutes check ids against the caller's list of known NetIDs, while
 * Select, Deselect and ClearChoice do not. FilterSelectedExitNodes applies the choices to
 * high-availability groups. ToJSON and FromJSON round-trip the state, and SelectorState stores
 * that JSON as a record, checking it by loading it into a throwaway selector.
 */
#include "client/internal/routemanager/routeselector.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/format.hpp"

namespace sl::routemanager {

Error RouteSelector::SelectRoutes(const std::vector<std::string>& ids, bool append,
                                  const std::vector<std::string>& allIDs) {
  std::unique_lock lk(mu_);
  std::vector<Error> errs;
  std::vector<std::string> known;
  for (const auto& id : ids) {
    if (std::find(allIDs.begin(), allIDs.end(), id) == allIDs.end()) {
      errs.push_back(Errorf("route '%s' is not available", id));
    } else {
      known.push_back(id);
    }
  }
  // Returning before touching the sets means a call naming only unknown ids keeps the previous
  // selection and reports just the errors.
  if (known.empty()) return CombineErrors(errs);
  // Starting afresh deselects every known NetID, so SelectRoutes({"a"}, false, {"a","b","c"})
  // leaves "a" selected and "b", "c" deselected; deselectAll_ forces this even with append,
  // because the sets were emptied when it was set.
  if (!append || deselectAll_) {
    selected_.clear();
    deselected_.clear();
    deselected_.insert(allIDs.begin(), allIDs.end());
  }
  for (const auto& id : known) {
    deselected_.erase(id);
    selected_.insert(id);
  }
  deselectAll_ = false;
  return CombineErrors(errs);
}

Error RouteSelector::DeselectRoutes(const std::vector<std::string>& ids, const std::vector<std::string>& allIDs) {
  std::unique_lock lk(mu_);
  // While deselect-all is on, nothing changes and unknown ids are not even reported.
  if (deselectAll_) return Error();
  std::vector<Error> errs;
  for (const auto& id : ids) {
    if (std::find(allIDs.begin(), allIDs.end(), id) == allIDs.end()) {
      errs.push_back(Errorf("route '%s' is not available", id));
      continue;
    }
    selected_.erase(id);
    deselected_.insert(id);
  }
  return CombineErrors(errs);
}

void RouteSelector::SelectAllRoutes() {
  std::unique_lock lk(mu_);
  selected_.clear();
  deselected_.clear();
  deselectAll_ = false;
}

void RouteSelector::DeselectAllRoutes() {
  std::unique_lock lk(mu_);
  selected_.clear();
  deselected_.clear();
  deselectAll_ = true;
}

void RouteSelector::Select(const std::string& id) {
  std::unique_lock lk(mu_);
  deselected_.erase(id);
  selected_.insert(id);
}

void RouteSelector::Deselect(const std::string& id) {
  std::unique_lock lk(mu_);
  selected_.erase(id);
  deselected_.insert(id);
}

void RouteSelector::ClearChoice(const std::string& id) {
  std::unique_lock lk(mu_);
  selected_.erase(id);
  deselected_.erase(id);
}

bool RouteSelector::IsSelected(const std::string& id) const {
  std::shared_lock lk(mu_);
  // deselectAll_ overrides both sets, so while it is set IsSelected is false and IsDeselected is
  // true for every id.
  return !deselectAll_ && selected_.count(id) > 0;
}

bool RouteSelector::IsDeselected(const std::string& id) const {
  std::shared_lock lk(mu_);
  return deselectAll_ || deselected_.count(id) > 0;
}

bool RouteSelector::HasUserChoice(const std::string& id) const {
  std::shared_lock lk(mu_);
  return selected_.count(id) > 0 || deselected_.count(id) > 0;
}

bool RouteSelector::DeselectAll() const {
  std::shared_lock lk(mu_);
  return deselectAll_;
}

HAMap RouteSelector::FilterSelectedExitNodes(const HAMap& routes) const {
  std::shared_lock lk(mu_);
  HAMap out;
  if (deselectAll_) return out;
  for (const auto& [id, group] : routes) {
    // Choices are keyed by NetID, so the network suffix of the group id is stripped before lookup.
    const std::string netID = NetIDOfHAUniqueID(id);
    if (deselected_.count(netID)) continue;
    // The first route decides whether a group is an exit-node group; an explicit selection keeps
    // the whole group, otherwise routes flagged SkipAutoApply are dropped and a group left empty
    // is omitted.
    if (!group.empty() && group.front().IsExitNode()) {
      if (selected_.count(netID)) {
        out[id] = group;
        continue;
      }
      std::vector<Route> kept;
      for (const auto& r : group) {
        if (!r.SkipAutoApply) kept.push_back(r);
      }
      if (!kept.empty()) out[id] = std::move(kept);
      continue;
    }
    out[id] = group;
  }
  return out;
}

json::Value RouteSelector::ToJSON() const {
  std::shared_lock lk(mu_);
  json::Value doc = json::Value::object();
  doc["selected_routes"] = json::Value::object();
  for (const auto& id : selected_) doc["selected_routes"][id] = json::Value::object();
  doc["deselected_routes"] = json::Value::object();
  for (const auto& id : deselected_) doc["deselected_routes"][id] = json::Value::object();
  doc["deselect_all"] = deselectAll_;
  return doc;
}

Error RouteSelector::FromJSON(std::string_view text) {
  std::set<std::string> sel, desel;
  bool all = false;
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  if (!t.empty() && t != "null") {
    auto doc = json::Parse(text);
    if (!doc) return Errorf("parse selector state: %w", doc.error());
    if (!doc->is_null()) {
      if (!doc->is_object()) return NewError("selector state: want a JSON object");
      auto readSet = [&](std::string_view key, std::set<std::string>& out) -> Error {
        const json::Value* v = json::Find(*doc, key);
        if (!v || v->is_null()) return Error();
        if (!v->is_object()) return Errorf("selector state: %s: want an object", std::string(key));
        for (const auto& [k, _] : v->items()) out.insert(k);
        return Error();
      };
      if (Error err = readSet("selected_routes", sel)) return err;
      if (Error err = readSet("deselected_routes", desel)) return err;
      if (Error err = json::GetBool(*doc, "deselect_all", all)) return err;
    }
  }
  // Everything is parsed into locals first and swapped in under the lock, so a failed load leaves
  // the current state untouched.
  std::unique_lock lk(mu_);
  selected_ = std::move(sel);
  deselected_ = std::move(desel);
  deselectAll_ = all;
  return Error();
}

Result<std::string> SelectorState::MarshalJSON() const {
  // A null document serialises as "null", which FromJSON accepts as empty sets.
  if (doc_.is_null()) return std::string("null");
  return json::Write(doc_, json::Layout::Compact);
}

Error SelectorState::UnmarshalJSON(std::string_view json) {
  // Checked by a selector so that a bad record fails to load.
  RouteSelector probe;
  if (Error err = probe.FromJSON(json)) return err;
  // The record keeps the document as ToJSON rebuilds it, not the input text, so keys other than
  // the three known ones are dropped.
  doc_ = probe.ToJSON();
  return Error();
}

}  // namespace sl::routemanager
