// The recorder's short history of system events.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "peerstatus/types.hpp"

namespace sl::peer {

inline constexpr size_t eventQueueSize = 10;

class EventQueue {
 public:
  explicit EventQueue(size_t maxSize = eventQueueSize) : maxSize_(maxSize) {}
  // Appends, dropping the oldest events beyond the bound.
  void Add(SystemEvent e);
  // Oldest first.
  std::vector<SystemEvent> GetAll() const;

 private:
  const size_t maxSize_;
  mutable std::mutex mu_;
  std::deque<SystemEvent> events_;
};

}  // namespace sl::peer
