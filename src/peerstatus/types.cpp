/*
 * Gives the peer-status enums their text forms and renders a SystemEvent as one log line. Known
 * values map to their names; an unknown ConnStatus logs an error and returns a fixed marker, while
 * unknown severities and categories fall back to their number.
 */
#include "peerstatus/types.hpp"

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::peer {

const Error ErrPeerNotFound = NewError("peer not found");

// ---- text forms

std::string ToString(ConnStatus s) {
  switch (s) {
    case ConnStatus::Idle: return "Idle";
    case ConnStatus::Connecting: return "Connecting";
    case ConnStatus::Connected: return "Connected";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer; each
  // listed case returns before this point.
  log::Errorf("unknown status: %d", static_cast<int>(s));
  return "INVALID_PEER_CONNECTION_STATUS";
}

std::string ToString(EventSeverity s) {
  switch (s) {
    case EventSeverity::INFO: return "INFO";
    case EventSeverity::WARNING: return "WARNING";
    case EventSeverity::ERROR: return "ERROR";
    case EventSeverity::CRITICAL: return "CRITICAL";
  }
  return std::to_string(static_cast<int>(s));
}

std::string ToString(EventCategory c) {
  switch (c) {
    case EventCategory::NETWORK: return "NETWORK";
    case EventCategory::DNS: return "DNS";
    case EventCategory::AUTHENTICATION: return "AUTHENTICATION";
    case EventCategory::CONNECTIVITY: return "CONNECTIVITY";
    case EventCategory::SYSTEM: return "SYSTEM";
  }
  return std::to_string(static_cast<int>(c));
}

std::string SystemEvent::String() const {
  // The optional userMessage appears only when non-empty; the timestamp follows, then one metadata
  // item per key in the map's sorted key order.
  std::string out = Sprintf("id:%q severity:%s category:%s message:%q", Id, Severity, Category, Message);
  if (!UserMessage.empty()) out += Sprintf(" userMessage:%q", UserMessage);
  out += Sprintf(" timestamp:%q", Timestamp.RFC3339UTC(true));
  for (const auto& [k, v] : Metadata) out += Sprintf(" metadata:{key:%q value:%q}", k, v);
  return out;
}

}  // namespace sl::peer
