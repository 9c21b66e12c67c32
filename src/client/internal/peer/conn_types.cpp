/*
 * Converts ICE session ids between their hex text and the raw bytes sent on the wire, makes new
 * random ids, and names priorities and worker states for logs. Encoding always writes lower-case
 * hex, high nibble first. Decoding also accepts upper-case, so a decoded and re-encoded id may
 * differ only in letter case.
 */
#include "client/internal/peer/conn_types.hpp"

#include "core/format.hpp"
#include "core/random.hpp"

namespace sl::peer {

Result<ICESessionID> NewICESessionID() {
  std::string raw(kICESessionIDBytes, '\0');
  RandomBytes(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    // Each byte becomes two characters, high nibble first: 0xA7 gives "a7", so 5 bytes give 10
    // characters.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

Result<std::string> ICESessionIDBytes(const ICESessionID& id) {
  if (id.empty()) return NewError("ICE session ID is empty");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string raw;
  // Checks run in this order: empty, odd length, bad character, then byte count. "abc" fails as
  // odd length, and 12 valid hex characters decode to 6 bytes and fail the length check.
  if (id.size() % 2 != 0) {
    return Errorf("invalid ICE session ID encoding: %w", NewError("odd length hex string"));
  }
  for (size_t i = 0; i < id.size(); i += 2) {
    const int hi = nibble(id[i]);
    const int lo = nibble(id[i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("invalid ICE session ID encoding: %w", Errorf("invalid byte: U+%04X", id[hi < 0 ? i : i + 1]));
    }
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (raw.size() != kICESessionIDBytes) {
    return Errorf("invalid ICE session ID length: expected %d bytes, got %d", kICESessionIDBytes, raw.size());
  }
  return raw;
}

Result<ICESessionID> ICESessionIDFromBytes(const std::string& raw) {
  // Wrong-length input fails before any character is written.
  if (raw.size() != kICESessionIDBytes) return Errorf("invalid session ID length: %d", raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string OfferAnswer::SessionIDString() const {
  // An unset id and an empty one both print as "unknown".
  if (!SessionID || SessionID->empty()) return "unknown";
  return *SessionID;
}

std::string ToString(ConnPriority p) {
  switch (p) {
    case ConnPriority::None:
      return "None";
    case ConnPriority::Relay:
      return "PriorityRelay";
    case ConnPriority::ICETurn:
      return "PriorityICETurn";
    case ConnPriority::ICEP2P:
      return "PriorityICEP2P";
  }
  // Reached only for values outside the enumerators, e.g. ConnPriority(7).
  return Sprintf("ConnPriority(%d)", static_cast<int>(p));
}

std::string ToString(WorkerStatus s) {
  switch (s) {
    case WorkerStatus::Disconnected:
      return "Disconnected";
    case WorkerStatus::Connected:
      return "Connected";
  }
  return Sprintf("WorkerStatus(%d)", static_cast<int>(s));
}

}  // namespace sl::peer
