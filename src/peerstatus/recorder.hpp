// The status recorder as the libraries beneath the client see it: what the
// DNS server reads and reports. The recorder (client/status) implements it;
// the same rules hold: safe from any thread, never calls out under a lock.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peerstatus/types.hpp"

namespace sl::peer {

class StatusRecorder {
 public:
  virtual ~StatusRecorder() = default;

  // The peer owning an overlay address (IPv4 or IPv6); an empty address is
  // never found.
  virtual std::optional<State> PeerStateByIP(const std::string& ip) const = 0;
  // Connected peers, then offline peers.
  virtual std::vector<State> GetPeerStates() const = 0;

  virtual void UpdateDNSStates(const std::vector<NSGroupState>& states) = 0;
  virtual std::vector<NSGroupState> GetDNSStates() const = 0;

  virtual void PublishEvent(EventSeverity severity, EventCategory category, const std::string& message,
                            const std::string& userMessage,
                            const std::map<std::string, std::string>& metadata) = 0;
};

}  // namespace sl::peer
