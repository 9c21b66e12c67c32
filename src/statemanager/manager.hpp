// The state manager: keeps the current state records by name and writes them
// together, as one JSON object, into the runtime state file.
//
// Manager is a cheap handle; copies share one manager. A default-constructed
// handle is the absent manager: every operation on it does nothing and
// succeeds. All operations are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "statemanager/state.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl::statemanager {

struct Options {
  // How often Start's task saves dirty records.
  Duration saveInterval = std::chrono::seconds(10);
  // How long one save may take before PersistState gives up on it.
  Duration writeLimit = std::chrono::seconds(5);
  // Replaces the atomic file write (for tests); called on the writer task,
  // one call at a time.
  std::function<Error(const Context& ctx, const std::string& path, std::string_view data)> writeFile;
};

class Manager {
 public:
  using Factory = std::function<std::unique_ptr<State>()>;

  Manager() = default;
  explicit Manager(std::string filePath, Options opts = {});
  // Stops the periodic save when the last handle goes.
  ~Manager() = default;

  bool IsNil() const { return impl_ == nullptr; }
  // The state file; empty for the absent manager.
  std::string FilePath() const;

  // Registers a record kind under name; the name then maps to no record.
  // factory makes empty records to decode the file's values into.
  void RegisterState(const std::string& name, Factory factory);
  template <class T>
  void RegisterState() {
    RegisterState(T().Name(), [] { return std::make_unique<T>(); });
  }

  // The record held under name, or null.
  std::shared_ptr<const State> GetState(const std::string& name) const;
  template <class T>
  std::shared_ptr<const T> GetState() const {
    return std::dynamic_pointer_cast<const T>(GetState(T().Name()));
  }

  // Stores the record under its name and marks the name dirty; the name must
  // be registered ("state %s not registered"). The record must not change
  // afterwards: store a new one instead.
  Error UpdateState(std::shared_ptr<const State> state);
  template <class T>
    requires std::is_base_of_v<State, T>
  Error UpdateState(T record) {
    return UpdateState(std::make_shared<const T>(std::move(record)));
  }

  // Drops the record under name (the name stays registered) and marks it
  // dirty.
  Error DeleteState(const std::string& name);
  template <class T>
  Error DeleteState() {
    return DeleteState(T().Name());
  }

  // Reads the record under name from the file, decoded as the registered
  // kind; a missing file or name leaves things as they are.
  Error LoadState(const std::string& name);
  template <class T>
  Error LoadState() {
    return LoadState(T().Name());
  }

  // Writes the file when some name is dirty. Saves are written one at a
  // time and in order; a save that outlives the write limit returns the
  // context's error and can never overwrite a later save.
  Error PersistState(const Context& ctx);

  // Starts the periodic save, which ends with parent or Stop. A second Start
  // while it runs does nothing.
  void Start(const Context& parent = Context());
  // Ends the periodic save and waits for it, or for ctx (then returning
  // ctx's error). Idempotent.
  Error Stop(const Context& ctx);

  // Marks name, which must be in the file, as holding no record.
  Error DeleteStateByName(const std::string& name);
  // Does that for every name in the file; returns how many there were.
  Result<int> DeleteAllStates();
  // Undoes the file's record under name (a registered name).
  Error CleanupStateByName(const std::string& name);
  // Undoes every record in the file; a corrupted file is backed up. Records
  // of kinds nobody registered are kept and written back unchanged.
  Error PerformCleanup();
  // Names in the file that hold a record, sorted.
  Result<std::vector<std::string>> GetSavedStateNames();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl::statemanager
