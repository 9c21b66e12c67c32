// A reference counter keyed by prefix (or any ordered key): the first
// reference runs the add action and keeps its output, the last release runs
// the remove action with that output. Owners (connection ids) can hold
// references that are released together.
//
// Every operation runs under the counter's own lock, the actions included:
// an action must not call back into the same counter.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace sl::refcounter {

// "ignore": returned by an add action when there is nothing to track; the
// caller sees success.
extern const Error ErrIgnore;

// The placeholder input of counters whose add action needs none.
struct Empty {
  std::string String() const { return "{}"; }
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class O>
struct Ref {
  int Count = 0;
  O Out{};
};

// Where a counter operation was called from. CallSite needs a
// compiler builtin that not every supported compiler has; these two do.
struct CallSite {
  const char* file = "";
  int line = 0;
  static CallSite current(const char* f = __builtin_FILE(), int l = __builtin_LINE()) { return CallSite{f, l}; }
  const char* file_name() const { return file; }
  int Line() const { return line; }
};

// "[file:line] msg" when the caller's location is known.
std::string WithLocation(const CallSite& loc, const std::string& msg);

template <class Key, class In, class Out>
class Counter {
 public:
  using AddFunc = std::function<Result<Out>(const Key&, const In&)>;
  using RemoveFunc = std::function<Error(const Key&, const Out&)>;
  using RefMap = std::map<Key, Ref<Out>>;
  using IDMap = std::map<std::string, std::vector<Key>>;

  Counter(AddFunc add, RemoveFunc remove) : add_(std::move(add)), remove_(std::move(remove)) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  std::pair<Ref<Out>, Error> Increment(const Key& key, const In& in,
                                       CallSite loc = CallSite::current()) {
    std::lock_guard lk(mu_);
    return IncrementLocked(key, in, loc);
  }

  std::pair<Ref<Out>, Error> IncrementWithID(const std::string& id, const Key& key, const In& in,
                                             CallSite loc = CallSite::current()) {
    std::lock_guard lk(mu_);
    auto [ref, err] = IncrementLocked(key, in, loc);
    if (err) return {ref, Errorf("with ID: %w", err)};
    // Ignored keys are not tracked, so the owner holds nothing for them.
    if (refs_.count(key)) ids_[id].push_back(key);
    return {ref, Error()};
  }

  std::pair<Ref<Out>, Error> Decrement(const Key& key, CallSite loc = CallSite::current()) {
    std::lock_guard lk(mu_);
    return DecrementLocked(key, loc);
  }

  Error DecrementWithID(const std::string& id, CallSite loc = CallSite::current()) {
    std::lock_guard lk(mu_);
    std::vector<Error> errs;
    auto it = ids_.find(id);
    if (it != ids_.end()) {
      for (const auto& key : it->second) {
        if (auto [_, err] = DecrementLocked(key, loc); err) errs.push_back(err);
      }
      ids_.erase(id);
    }
    return CombineErrors(errs);
  }

  std::pair<Ref<Out>, bool> Get(const Key& key) const {
    std::lock_guard lk(mu_);
    auto it = refs_.find(key);
    if (it == refs_.end()) return {Ref<Out>{}, false};
    return {it->second, true};
  }

  // Removes every key (errors collected) and forgets everything whatever the
  // outcome.
  Error Flush(CallSite loc = CallSite::current()) {
    std::lock_guard lk(mu_);
    std::vector<Error> errs;
    for (const auto& [key, ref] : refs_) {
      log::Tracef("%s", WithLocation(loc, Sprintf("Calling remove for key %v", key)));
      if (Error err = remove_(key, ref.Out)) errs.push_back(Errorf("remove for key %v: %w", key, err));
    }
    refs_.clear();
    ids_.clear();
    return CombineErrors(errs);
  }

  void Clear() {
    std::lock_guard lk(mu_);
    refs_.clear();
    ids_.clear();
  }

  // Calls action for every key whose output satisfies pred.
  Error ReapplyMatching(const std::function<bool(const Out&)>& pred,
                        const std::function<Error(const Key&)>& action) {
    std::lock_guard lk(mu_);
    std::vector<Error> errs;
    for (const auto& [key, ref] : refs_) {
      if (!pred(ref.Out)) continue;
      if (Error err = action(key)) errs.push_back(err);
    }
    return CombineErrors(errs);
  }

  // Takes over the other counter's maps.
  void LoadData(const Counter& other) {
    RefMap r;
    IDMap i;
    {
      std::lock_guard ol(other.mu_);
      r = other.refs_;
      i = other.ids_;
    }
    std::lock_guard lk(mu_);
    refs_ = std::move(r);
    ids_ = std::move(i);
  }

  std::pair<RefMap, IDMap> Data() const {
    std::lock_guard lk(mu_);
    return {refs_, ids_};
  }
  void SetData(RefMap refs, IDMap ids) {
    std::lock_guard lk(mu_);
    refs_ = std::move(refs);
    ids_ = std::move(ids);
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return refs_.size();
  }

  // {"refCountMap": {key: {"Count": n, "Out": out}}, "idMap": {id: [key]}},
  // keys sorted by their text.
  json::Value ToJSON(const std::function<std::string(const Key&)>& keyText,
                     const std::function<json::Value(const Out&)>& outJSON) const {
    std::lock_guard lk(mu_);
    std::map<std::string, json::Value> refs;
    for (const auto& [k, r] : refs_) {
      json::Value v = json::Value::object();
      v["Count"] = r.Count;
      v["Out"] = outJSON(r.Out);
      refs[keyText(k)] = std::move(v);
    }
    json::Value out = json::Value::object();
    out["refCountMap"] = json::Value::object();
    for (auto& [k, v] : refs) out["refCountMap"][k] = std::move(v);
    out["idMap"] = json::Value::object();
    for (const auto& [id, keys] : ids_) {
      json::Value list = json::Value::array();
      for (const auto& k : keys) list.push_back(keyText(k));
      out["idMap"][id] = std::move(list);
    }
    return out;
  }

  // Missing or null maps decode as empty ones.
  Error FromJSON(const json::Value& doc, const std::function<Result<Key>(const std::string&)>& parseKey,
                 const std::function<Result<Out>(const json::Value&)>& parseOut) {
    RefMap refs;
    IDMap ids;
    if (!doc.is_null() && !doc.is_object()) return NewError("counter: want a JSON object");
    if (const json::Value* rm = doc.is_object() ? json::Find(doc, "refCountMap") : nullptr; rm && !rm->is_null()) {
      if (!rm->is_object()) return NewError("refCountMap: want an object");
      for (const auto& [k, v] : rm->items()) {
        auto key = parseKey(k);
        if (!key) return Errorf("refCountMap key %q: %w", k, key.error());
        Ref<Out> r;
        if (v.is_object()) {
          if (const json::Value* c = json::Find(v, "Count"); c && c->is_number_integer()) r.Count = c->get<int>();
          if (const json::Value* o = json::Find(v, "Out"); o) {
            auto out = parseOut(*o);
            if (!out) return Errorf("refCountMap %q: %w", k, out.error());
            r.Out = std::move(*out);
          }
        }
        refs[*key] = std::move(r);
      }
    }
    if (const json::Value* im = doc.is_object() ? json::Find(doc, "idMap") : nullptr; im && !im->is_null()) {
      if (!im->is_object()) return NewError("idMap: want an object");
      for (const auto& [id, list] : im->items()) {
        std::vector<Key> keys;
        if (list.is_array()) {
          for (const auto& k : list) {
            if (!k.is_string()) return Errorf("idMap %q: want strings", id);
            auto key = parseKey(k.template get<std::string>());
            if (!key) return Errorf("idMap %q: %w", id, key.error());
            keys.push_back(*key);
          }
        }
        ids[id] = std::move(keys);
      }
    }
    SetData(std::move(refs), std::move(ids));
    return Error();
  }

 private:
  std::pair<Ref<Out>, Error> IncrementLocked(const Key& key, const In& in, const CallSite& loc) {
    auto it = refs_.find(key);
    int before = it == refs_.end() ? 0 : it->second.Count;
    Out cur = it == refs_.end() ? Out{} : it->second.Out;
    log::Tracef("%s", WithLocation(loc, Sprintf("Increasing ref count [%d -> %d] for key %v with In [%v] Out [%v]",
                                                before, before + 1, key, in, cur)));
    if (it != refs_.end()) {
      it->second.Count++;
      return {it->second, Error()};
    }
    log::Tracef("%s", WithLocation(loc, Sprintf("Calling add for key %v", key)));
    auto out = add_(key, in);
    if (!out) {
      if (Is(out.error(), ErrIgnore)) return {Ref<Out>{}, Error()};
      return {Ref<Out>{}, Errorf("failed to add for key %v: %w", key, out.error())};
    }
    Ref<Out> r{1, std::move(*out)};
    refs_[key] = r;
    return {r, Error()};
  }

  std::pair<Ref<Out>, Error> DecrementLocked(const Key& key, const CallSite& loc) {
    auto it = refs_.find(key);
    if (it == refs_.end()) {
      log::Tracef("%s", WithLocation(loc, Sprintf("No reference found for key %v", key)));
      return {Ref<Out>{}, Error()};
    }
    Ref<Out>& r = it->second;
    log::Tracef("%s", WithLocation(loc, Sprintf("Decreasing ref count [%d -> %d] for key %v with Out [%v]", r.Count,
                                                r.Count - 1, key, r.Out)));
    if (r.Count > 1) {
      r.Count--;
      return {r, Error()};
    }
    log::Tracef("%s", WithLocation(loc, Sprintf("Calling remove for key %v", key)));
    if (Error err = remove_(key, r.Out)) return {r, Errorf("remove for key %v: %w", key, err)};
    Ref<Out> gone{0, r.Out};
    refs_.erase(it);
    return {gone, Error()};
  }

  AddFunc add_;
  RemoveFunc remove_;
  mutable std::mutex mu_;
  RefMap refs_;
  IDMap ids_;
};

}  // namespace sl::refcounter
