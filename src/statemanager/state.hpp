// Named records of what parts of the client did to the host (or chose), kept
// by the state manager in the runtime state file so that a later start can
// undo or restore them.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl::statemanager {

class State {
 public:
  virtual ~State() = default;
  // The record's unique name, its key in the state file ("dns_state").
  virtual std::string Name() const = 0;
  // The record as one JSON value.
  virtual Result<std::string> MarshalJSON() const = 0;
  // Fills the record from one JSON value.
  virtual Error UnmarshalJSON(std::string_view json) = 0;
};

// A record that knows how to undo what it describes.
class CleanableState : public State {
 public:
  virtual Error Cleanup() = 0;
};

}  // namespace sl::statemanager
