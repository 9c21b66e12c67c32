// In-place packet rewrites that keep the transport checksum valid: port
// rewriting for redirection and MSS clamping of outgoing SYNs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/result.hpp"
#include "firewall/uspfilter/decoder.hpp"

namespace sl::firewall::uspfilter {

// RFC 1624: the checksum after n bytes at the same 16-bit alignment changed
// from oldBytes to newBytes (an odd last byte is a word's high byte).
uint16_t ChecksumUpdate(uint16_t checksum, const uint8_t* oldBytes, const uint8_t* newBytes, size_t n);

// RFC 1071 sum over data, folded, not complemented, starting from sum.
uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, size_t n);
uint16_t ChecksumFinish(uint32_t sum);
// The TCP or UDP checksum of the segment at l4 computed from scratch, with
// the pseudo-header taken from the IP header of pkt.
uint16_t TransportChecksum(const uint8_t* pkt, const Decoder& d);

// Length of the IP header that the rewrites work behind. IPv6 is only
// rewritten when TCP or UDP directly follows the fixed header.
Result<size_t> RewriteHeaderLen(const uint8_t* pkt, const Decoder& d);

// Rewrites the source (or destination) port of a TCP or UDP packet.
Error RewritePort(uint8_t* pkt, const Decoder& d, bool source, uint16_t port);

// Lowers the first MSS option above clamp in a SYN to clamp and recomputes
// the checksum. Returns the old MSS when it clamped, 0 otherwise.
uint16_t ClampMSS(uint8_t* pkt, const Decoder& d, uint16_t clamp);

}  // namespace sl::firewall::uspfilter
