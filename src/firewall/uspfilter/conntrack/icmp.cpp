/*
 * Tracks ICMP echo exchanges so that a reply is let in only after a matching request, and reports
 * flows to an optional flow logger. TrackOutbound and TrackInbound both end in Track. Track
 * updates a known flow under the shared lock and creates a new flow under the exclusive lock,
 * evicting one if the table is full; it creates flows only for echo requests and just reports any
 * other message once. IsValidInbound matches a reply against the reversed key of its request.
 * Cleanup, run by the ticker, drops idle flows. Events are gathered under the lock and sent only
 * after it is released.
 */
#include "firewall/uspfilter/conntrack/icmp.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/format.hpp"
#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::conntrack {

namespace {

// IP protocol numbers 58 (ICMPv6) and 1 (ICMP); unmapping makes an IPv4-mapped source count as
// IPv4.
uint8_t ProtoOf(const IPAddr& src) { return src.Unmap().Is6() ? 58 : 1; }

std::string_view TypeName(bool v6, uint8_t type) {
  if (v6) {
    switch (type) {
      case 1: return "DestinationUnreachable";
      case 2: return "PacketTooBig";
      case 3: return "TimeExceeded";
      case 4: return "ParameterProblem";
      case 128: return "EchoRequest";
      case 129: return "EchoReply";
      case 133: return "RouterSolicitation";
      case 134: return "RouterAdvertisement";
      case 135: return "NeighborSolicitation";
      case 136: return "NeighborAdvertisement";
      // Unknown types get an empty name, which ICMPInfo::String replaces with the bare number,
      // e.g. "Type42(code 0)".
      default: return "";
    }
  }
  switch (type) {
    case 0: return "EchoReply";
    case 3: return "DestinationUnreachable";
    case 5: return "Redirect";
    case 8: return "EchoRequest";
    case 11: return "TimeExceeded";
    case 12: return "ParameterProblem";
    case 13: return "TimestampRequest";
    case 14: return "TimestampReply";
    default: return "";
  }
}

bool IsError(bool v6, uint8_t type) {
  if (v6) return type >= 1 && type <= 4;
  // Error messages carry the start of the packet they report on; for IPv4 these are destination
  // unreachable (3), redirect (5), time exceeded (11) and parameter problem (12).
  return type == 3 || type == 11 || type == 12 || type == 5;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string EndpointText(const IPAddr& a, uint16_t port) {
  if (a.Is6()) return "[" + a.String() + "]:" + std::to_string(port);
  return a.String() + ":" + std::to_string(port);
}

// The reported packet: its protocol, addresses and ports.
std::string DescribeOriginal(const uint8_t* p, size_t n) {
  if (n < 1) return "";
  uint8_t version = p[0] >> 4;
  IPAddr src, dst;
  uint8_t proto = 0;
  size_t hl = 0;
  if (version == 4 && n >= 20) {
    // IHL counts 32-bit words: the usual value 5 gives a 20-byte header.
    hl = static_cast<size_t>(p[0] & 0x0f) * 4;
    proto = p[9];
    src = IPAddr::FromBytes(std::span<const uint8_t>(p + 12, 4));
    dst = IPAddr::FromBytes(std::span<const uint8_t>(p + 16, 4));
  } else if (version == 6 && n >= 40) {
    // Fixed IPv6 header; proto is its next-header byte, so extension headers are not walked and
    // show up in the "Proto N" line.
    hl = 40;
    proto = p[6];
    src = IPAddr::FromBytes(std::span<const uint8_t>(p + 8, 16)).Unmap();
    dst = IPAddr::FromBytes(std::span<const uint8_t>(p + 24, 16)).Unmap();
  } else {
    return "";
  }
  const uint8_t* l4 = p + hl;
  // A header length beyond the copied bytes leaves no transport part, so only the Proto line below
  // can match.
  size_t l4n = n > hl ? n - hl : 0;
  if ((proto == 1 || proto == 58) && l4n >= 2) {
    return Sprintf("ICMP %s → %s (type %d code %d)", src.String(), dst.String(), l4[0], l4[1]);
  }
  if ((proto == 6 || proto == 17) && l4n >= 4) {
    return Sprintf("%s%s → %s", proto == 6 ? "TCP " : "UDP ", EndpointText(src, Be16(l4)),
                   EndpointText(dst, Be16(l4 + 2)));
  }
  return Sprintf("Proto %d %s → %s", proto, src.String(), dst.String());
}

}  // namespace

bool IsEchoRequest(bool v6, uint8_t type) { return v6 ? type == 128 : type == 8; }
bool IsEchoReply(bool v6, uint8_t type) { return v6 ? type == 129 : type == 0; }

ICMPInfo ICMPInfo::From(bool v6, uint8_t type, uint8_t code, std::span<const uint8_t> payload) {
  ICMPInfo info;
  info.v6 = v6;
  info.type = type;
  info.code = code;
  // At most 48 bytes are kept, copied so that the info outlives the packet buffer.
  info.payloadLen = std::min(payload.size(), MaxICMPPayloadLength);
  std::copy_n(payload.begin(), info.payloadLen, info.payload);
  return info;
}

std::string ICMPInfo::String() const {
  std::string_view name = TypeName(v6, type);
  std::string out = name.empty() ? Sprintf("Type%d(code %d)", type, code) : Sprintf("%s(code %d)", name, code);
  // 28 bytes is a 20-byte IPv4 header plus 8 bytes of ports or ICMP type and code; under the
  // 48-byte cap an IPv6 original keeps 8 bytes after its 40-byte header.
  if (IsError(v6, type) && payloadLen >= 28) {
    std::string orig = DescribeOriginal(payload, payloadLen);
    if (!orig.empty()) out += " (original: " + orig + ")";
  }
  return out;
}

// Members are built in declaration order: logger_ exists before CountSetting uses it, and pool_
// before conns_, which allocates from it. The table's initial size argument is maxEntries_ capped
// at 2048.
ICMPTracker::ICMPTracker(TrackerOptions opts)
    : logger_(opts.logger ? opts.logger : std::make_shared<Logger>(log::Default().GetLevel())),
      flowLogger_(std::move(opts.flowLogger)),
      clock_(std::move(opts.clock)),
      timeout_(opts.timeout.count() > 0 ? opts.timeout : DefaultICMPTimeout),
      maxEntries_(CountSetting(logger_.get(), "SL_CONNTRACK_ICMP_MAX", DefaultMaxICMPEntries)),
      conns_(std::min<size_t>(maxEntries_, DefaultMaxICMPEntries), &pool_) {
  // The task calls Cleanup on this object, so Close stops it before the object goes away.
  if (opts.startCleanup) cleanup_.Start(ICMPCleanupInterval, [this] { Cleanup(); });
}

ICMPTracker::~ICMPTracker() { Close(); }

void ICMPTracker::EndEvent(const ICMPConnTrack& c, PendingEvent& ev) const {
  if (!flowLogger_) return;
  ev.Start();
  c.FillEvent(ev.ev);
  ev.ev.type = FlowEventType::End;
  ev.ev.protocol = ProtoOf(c.sourceIP);
  ev.ev.icmpType = c.icmpType;
  ev.ev.icmpCode = c.icmpCode;
}

bool ICMPTracker::UpdateExisting(const ICMPConnKey& key, Direction dir, uint64_t size) {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  Node* n = conns_.Find(key);
  if (!n) return false;
  n->value.lastSeen.store(Now(), std::memory_order_relaxed);
  n->value.Count(dir, size);
  return true;
}

void ICMPTracker::TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint8_t code,
                                std::span<const uint8_t> payload, uint64_t size) {
  // An outbound packet may belong to a flow that started inbound and is stored under the reversed
  // key, such as a reply to a peer's echo request.
  if (UpdateExisting(ICMPConnKey{dst, src, id}, Direction::Egress, size)) return;
  Track(ICMPConnKey{src, dst, id}, Direction::Egress, type, code, {}, payload, size);
}

void ICMPTracker::TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint8_t code,
                               std::string_view ruleId, std::span<const uint8_t> payload, uint64_t size) {
  Track(ICMPConnKey{src, dst, id}, Direction::Ingress, type, code, ruleId, payload, size);
}

void ICMPTracker::Track(const ICMPConnKey& key, Direction dir, uint8_t type, uint8_t code, std::string_view ruleId,
                        std::span<const uint8_t> payload, uint64_t size) {
  if (UpdateExisting(key, dir, size)) return;
  bool v6 = key.srcIP.Unmap().Is6();
  if (!IsEchoRequest(v6, type)) {
    // Not a flow of its own: report the one message.
    if (logger_->Enabled(log::Level::Trace)) {
      logger_->Tracef("New %s ICMP connection %s - %s", DirectionName(dir), key.String(),
                      ICMPInfo::From(v6, type, code, payload).String());
    }
    if (flowLogger_) {
      FlowEvent ev;
      ev.flowId = NewFlowID();
      ev.type = FlowEventType::Start;
      ev.ruleId = ruleId;
      ev.direction = dir;
      ev.protocol = ProtoOf(key.srcIP);
      ev.sourceIP = key.srcIP;
      ev.destIP = key.dstIP;
      ev.icmpType = type;
      ev.icmpCode = code;
      if (dir == Direction::Ingress) {
        ev.rxPackets = 1;
        ev.rxBytes = size;
      } else {
        ev.txPackets = 1;
        ev.txBytes = size;
      }
      flowLogger_->StoreEvent(ev);
    }
    return;
  }
  PendingEvent evicted, startEv;
  bool created = false;
  {
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    const size_t hash = conns_.HashOf(key);
    // Looked up again under the exclusive lock, because another packet may have created the flow
    // after the shared-lock miss.
    if (Node* n = conns_.Find(key, hash)) {
      n->value.lastSeen.store(Now(), std::memory_order_relaxed);
      n->value.Count(dir, size);
    } else {
      // A full table gives up one flow, which the table picks from a sample tied to the new key's
      // hash; that flow's end event is sent below.
      if (conns_.Size() >= maxEntries_) EvictLocked(evicted, hash);
      ICMPConnTrack& c = conns_.Insert(key, hash)->value;
      created = true;
      c.flowId = NewFlowID();
      c.direction = dir;
      c.sourceIP = key.srcIP;
      c.destIP = key.dstIP;
      c.icmpType = type;
      c.icmpCode = code;
      c.Begin(dir, size, Now());
      if (flowLogger_) {
        startEv.Start();
        c.FillEvent(startEv.ev);
        startEv.ev.type = FlowEventType::Start;
        startEv.ev.ruleId = ruleId;
        startEv.ev.protocol = ProtoOf(key.srcIP);
        startEv.ev.icmpType = type;
        startEv.ev.icmpCode = code;
      }
    }
  }
  // Logging and events wait until the lock is released, so a slow logger does not hold up other
  // packets; an eviction's end event goes out before the new flow's start.
  if (created && logger_->Enabled(log::Level::Trace)) {
    logger_->Tracef("New %s ICMP connection %s - %s", DirectionName(dir), key.String(),
                    ICMPInfo::From(v6, type, code, payload).String());
  }
  if (flowLogger_) {
    if (evicted.set) flowLogger_->StoreEvent(evicted.ev);
    if (startEv.set) flowLogger_->StoreEvent(startEv.ev);
  }
}

bool ICMPTracker::IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint64_t size) {
  // Only echo replies can be admitted; any other inbound ICMP type is refused here.
  if (!IsEchoReply(src.Unmap().Is6(), type)) return false;
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  Node* n = conns_.Find(ICMPConnKey{dst, src, id});
  if (!n) return false;
  ICMPConnTrack& c = n->value;
  int64_t now = Now();
  // A flow idle past the timeout refuses replies even before Cleanup removes it: with a 30 s
  // timeout, a reply 31 s after the last packet fails.
  if (now - c.lastSeen.load(std::memory_order_relaxed) > timeout_.count()) return false;
  c.lastSeen.store(now, std::memory_order_relaxed);
  c.Count(Direction::Ingress, size);
  return true;
}

bool ICMPTracker::Has(const IPAddr& src, const IPAddr& dst, uint16_t id) const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  return conns_.Find(ICMPConnKey{src, dst, id}) != nullptr;
}

void ICMPTracker::EvictLocked(PendingEvent& ev, size_t hash) {
  Node* victim = conns_.LeastRecentInSample<evictSampleSize>(hash);
  if (!victim) return;
  EndEvent(victim->value, ev);
  conns_.Erase(victim);
}

void ICMPTracker::Cleanup() {
  std::vector<FlowEvent> events;
  {
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    int64_t now = Now();
    // With the 30 s default, a flow last seen 31 s before this pass is removed, and one last seen
    // exactly 30 s before is kept.
    conns_.EraseIf([&](Node& n) {
      const ICMPConnTrack& c = n.value;
      if (now - c.lastSeen.load(std::memory_order_relaxed) <= timeout_.count()) return false;
      if (logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Removed ICMP connection %s (timeout) [in: %d Pkts/%d B out: %d Pkts/%d B]", n.key.String(),
                        c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
      }
      if (flowLogger_) {
        PendingEvent ev;
        EndEvent(c, ev);
        events.push_back(ev.ev);
      }
      return true;
    });
  }
  if (flowLogger_) {
    for (const auto& e : events) flowLogger_->StoreEvent(e);
  }
}

void ICMPTracker::Close() {
  // Stopping the ticker first keeps Cleanup from running while the table is cleared; cleared flows
  // send no end events.
  cleanup_.Stop();
  std::unique_lock<uspfilter::RWLock> lk(mu_);
  conns_.Clear();
}

size_t ICMPTracker::Len() const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  return conns_.Size();
}

}  // namespace sl::firewall::conntrack
