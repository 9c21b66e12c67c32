// The user's route selection (and management's exit-node choice kept in it):
// NetIDs selected, NetIDs deselected and a deselect-all flag. It survives
// restarts as the "routeselector_state" record.
#pragma once

#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/routemanager/route.hpp"
#include "statemanager/state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace sl::routemanager {

inline constexpr const char* kSelectorStateName = "routeselector_state";

class RouteSelector {
 public:
  // Unknown NetIDs give "route '%s' is not available" (collected); when none
  // is known nothing changes. Without append, or while everything is
  // deselected, the selection starts afresh (every known NetID deselected)
  // before the given ones are selected.
  Error SelectRoutes(const std::vector<std::string>& ids, bool append, const std::vector<std::string>& allIDs);
  // Ignored while everything is deselected.
  Error DeselectRoutes(const std::vector<std::string>& ids, const std::vector<std::string>& allIDs);
  void SelectAllRoutes();
  void DeselectAllRoutes();

  // Management's choice for one NetID (no validation).
  void Select(const std::string& id);
  void Deselect(const std::string& id);
  void ClearChoice(const std::string& id);

  bool IsSelected(const std::string& id) const;
  // Deselected by the user, or everything deselected.
  bool IsDeselected(const std::string& id) const;
  bool HasUserChoice(const std::string& id) const;
  bool DeselectAll() const;

  // Drops deselected groups; an exit-node group without a user selection
  // keeps only its routes without SkipAutoApply.
  HAMap FilterSelectedExitNodes(const HAMap& routes) const;

  // {"selected_routes": {id: {}}, "deselected_routes": {id: {}}, "deselect_all": b}
  json::Value ToJSON() const;
  // An empty or "null" document gives empty sets.
  Error FromJSON(std::string_view text);

 private:
  mutable std::shared_mutex mu_;
  std::set<std::string> selected_;
  std::set<std::string> deselected_;
  bool deselectAll_ = false;
};

// The selector as a state record.
class SelectorState final : public statemanager::State {
 public:
  SelectorState() = default;
  explicit SelectorState(json::Value doc) : doc_(std::move(doc)) {}
  std::string Name() const override { return kSelectorStateName; }
  Result<std::string> MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
  const json::Value& Doc() const { return doc_; }

 private:
  json::Value doc_;
};

}  // namespace sl::routemanager
