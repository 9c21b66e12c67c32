// Wire form of messages.
#include <map>

#include "core/format.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns {

namespace {

// Types whose rdata names may be compressed (RFC 3597 section 4).
bool CompressibleRdata(uint16_t t) {
  // Only these types get compressed rdata names: DNAME rdata is written uncompressed, and SRV
  // targets are never compressed.
  return t == type::NS || t == type::CNAME || t == type::SOA || t == type::PTR || t == type::MX;
}

// Builds a wire message in buf. table_ maps each name suffix already written, as length-prefixed
// lowercase labels, to its offset in buf; Name uses it for compression pointers.
class Packer {
 public:
  std::vector<uint8_t> buf;

  void U8(uint8_t v) { buf.push_back(v); }
  void U16(uint16_t v) {
    buf.push_back(static_cast<uint8_t>(v >> 8));
    buf.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { buf.insert(buf.end(), b.begin(), b.end()); }
  // Overwrites two bytes already in buf, so off + 1 must be below buf.size().
  void Put16At(size_t off, uint16_t v) {
    buf[off] = static_cast<uint8_t>(v >> 8);
    buf[off + 1] = static_cast<uint8_t>(v);
  }

  Error Name(std::string_view name, bool compress) {
    auto labels = SplitLabels(name);
    if (!labels.ok()) return labels.error();
    const auto& ls = *labels;
    for (size_t i = 0; i < ls.size(); ++i) {
      std::string key = SuffixKey(ls, i);
      if (compress) {
        auto it = table_.find(key);
        if (it != table_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return Error();
        }
      }
      // Each suffix written is recorded even when compress is false, so later names can point into
      // it. Only offsets below 0x3FFF are recorded, inside a pointer's 14 offset bits.
      if (buf.size() < 0x3FFF) table_.emplace(std::move(key), buf.size());
      U8(static_cast<uint8_t>(ls[i].size()));
      Bytes(std::span(reinterpret_cast<const uint8_t*>(ls[i].data()), ls[i].size()));
    }
    U8(0);
    return Error();
  }

  // Forget compression targets at or past off (after a rollback).
  void Rollback(size_t off) {
    buf.resize(off);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second >= off) it = table_.erase(it);
      else ++it;
    }
  }

  Error Question(const dns::Question& q) {
    if (auto err = Name(q.name, true)) return err;
    U16(q.qtype);
    U16(q.qclass);
    return Error();
  }

  // Writes owner, type, class, TTL and a zero rdlength placeholder, then the rdata, then patches
  // the real length in. On error the bytes written so far stay in buf; Truncate removes them with
  // Rollback.
  Error Record(const RR& rr) {
    if (auto err = Name(rr.name, true)) return err;
    U16(rr.type);
    U16(rr.cls);
    U32(rr.ttl);
    size_t lenAt = buf.size();
    U16(0);
    size_t start = buf.size();
    bool comp = CompressibleRdata(rr.type);
    Error err = std::visit(
        [&](const auto& d) -> Error {
          using T = std::decay_t<decltype(d)>;
          // Raw rdata is copied byte for byte, with no name handling.
          if constexpr (std::is_same_v<T, RdRaw>) {
            Bytes(d.data);
          } else if constexpr (std::is_same_v<T, RdA>) {
            if (!d.addr.Is4()) return Errorf("A record %q needs an IPv4 address", rr.name);
            Bytes(d.addr.Bytes());
          } else if constexpr (std::is_same_v<T, RdAAAA>) {
            if (!d.addr.Is6()) return Errorf("AAAA record %q needs an IPv6 address", rr.name);
            Bytes(d.addr.Bytes());
          } else if constexpr (std::is_same_v<T, RdName>) {
            return Name(d.target, comp);
          } else if constexpr (std::is_same_v<T, RdMX>) {
            U16(d.preference);
            return Name(d.host, comp);
          } else if constexpr (std::is_same_v<T, RdTXT>) {
            for (const auto& s : d.strings) {
              if (s.size() > 255) return Errorf("character string too long in %q", rr.name);
              U8(static_cast<uint8_t>(s.size()));
              Bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
            }
          } else if constexpr (std::is_same_v<T, RdSRV>) {
            U16(d.priority);
            U16(d.weight);
            U16(d.port);
            return Name(d.target, false);
          } else if constexpr (std::is_same_v<T, RdSOA>) {
            if (auto e = Name(d.mname, comp)) return e;
            if (auto e = Name(d.rname, comp)) return e;
            U32(d.serial);
            U32(d.refresh);
            U32(d.retry);
            U32(d.expire);
            U32(d.minimum);
          } else if constexpr (std::is_same_v<T, RdCAA>) {
            if (d.tag.empty() || d.tag.size() > 255) return Errorf("bad CAA tag in %q", rr.name);
            U8(d.flags);
            U8(static_cast<uint8_t>(d.tag.size()));
            Bytes(std::span(reinterpret_cast<const uint8_t*>(d.tag.data()), d.tag.size()));
            // The CAA value has no length prefix: it runs to the end of the rdata, which is how
            // the Unpacker splits it.
            Bytes(std::span(reinterpret_cast<const uint8_t*>(d.value.data()), d.value.size()));
          } else if constexpr (std::is_same_v<T, RdOPT>) {
            for (const auto& o : d.options) {
              if (o.data.size() > 0xFFFF) return Errorf("EDNS option too long");
              U16(o.code);
              U16(static_cast<uint16_t>(o.data.size()));
              Bytes(o.data);
            }
          }
          return Error();
        },
        rr.data);
    if (err) return err;
    size_t len = buf.size() - start;
    // The length field is 16 bits, so larger rdata cannot be described.
    if (len > 0xFFFF) return Errorf("rdata of %q too long", rr.name);
    Put16At(lenAt, static_cast<uint16_t>(len));
    return Error();
  }

 private:
  // One length byte plus the lowercased label for each label from 'from' on; lowercasing lets
  // 'Example.COM.' and 'example.com.' share one pointer target.
  static std::string SuffixKey(const std::vector<std::string>& ls, size_t from) {
    std::string k;
    for (size_t i = from; i < ls.size(); ++i) {
      k += static_cast<char>(ls[i].size());
      k += ToLowerASCII(ls[i]);
    }
    return k;
  }
  std::map<std::string, size_t> table_;
};

// Reads big-endian fields from b_ at the cursor off. Every read checks bounds and fails with
// 'message too short' rather than read past b_.
class Unpacker {
 public:
  explicit Unpacker(std::span<const uint8_t> b) : b_(b) {}

  size_t off = 0;

  // The second test catches off + n wrapping around size_t.
  bool Has(size_t n) const { return off + n <= b_.size() && off + n >= off; }
  Result<uint8_t> U8() {
    if (!Has(1)) return Short();
    return b_[off++];
  }
  Result<uint16_t> U16() {
    if (!Has(2)) return Short();
    uint16_t v = static_cast<uint16_t>((b_[off] << 8) | b_[off + 1]);
    off += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (!Has(4)) return Short();
    uint32_t v = (uint32_t{b_[off]} << 24) | (uint32_t{b_[off + 1]} << 16) | (uint32_t{b_[off + 2]} << 8) |
                 uint32_t{b_[off + 3]};
    off += 4;
    return v;
  }

  // Reads a name at off (following compression pointers backwards only).
  Result<std::string> Name() {
    // off moves over the name's bytes in the message: to just after the first pointer if one is
    // met, or else past the zero byte; bytes reached through pointers never move it. Example: at
    // 40, '03 www C0 0C' with 'example.com.' at 12 reads www, jumps to 12, reads example and com,
    // and leaves off at 46.
    std::vector<std::string> labels;
    size_t pos = off;
    bool jumped = false;
    // wire counts the encoded length: 1 for the root byte, plus len + 1 for each label.
    size_t wire = 1;
    // hops caps one name at 127 pointers.
    int hops = 0;
    while (true) {
      if (pos >= b_.size()) return Short();
      uint8_t len = b_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= b_.size()) return Short();
        // A pointer's offset is the low 6 bits of the first byte and all 8 of the second.
        size_t target = ((len & 0x3F) << 8) | b_[pos + 1];
        if (!jumped) off = pos + 2;
        // Pointers must go strictly backwards, which rules out loops.
        if (target >= pos || ++hops > 127) return Errorf("dns: bad compression pointer");
        jumped = true;
        pos = target;
        continue;
      }
      // Label types 0x40 and 0x80 are rejected.
      if ((len & 0xC0) != 0) return Errorf("dns: bad label type");
      if (len == 0) {
        if (!jumped) off = pos + 1;
        break;
      }
      if (pos + 1 + len > b_.size()) return Short();
      wire += len + 1;
      if (wire > kMaxNameWire) return Errorf("dns: name too long");
      labels.emplace_back(reinterpret_cast<const char*>(&b_[pos + 1]), len);
      pos += 1 + len;
    }
    return JoinLabels(labels);
  }

  Result<dns::Question> Question() {
    dns::Question q;
    auto n = Name();
    if (!n.ok()) return n.error();
    q.name = std::move(*n);
    auto t = U16();
    if (!t.ok()) return t.error();
    auto c = U16();
    if (!c.ok()) return c.error();
    q.qtype = *t;
    q.qclass = *c;
    return q;
  }

  // The rdata must end exactly at off + rdlength: a decoder that stops short or reads past it
  // gives 'bad rdata length'.
  Result<RR> Record() {
    RR rr;
    auto n = Name();
    if (!n.ok()) return n.error();
    rr.name = std::move(*n);
    auto t = U16();
    if (!t.ok()) return t.error();
    auto c = U16();
    if (!c.ok()) return c.error();
    auto ttl = U32();
    if (!ttl.ok()) return ttl.error();
    auto len = U16();
    if (!len.ok()) return len.error();
    rr.type = *t;
    rr.cls = *c;
    rr.ttl = *ttl;
    // The rdata must lie inside the buffer before the type decoders index b_ up to end.
    if (!Has(*len)) return Short();
    size_t end = off + *len;
    auto data = Rdata(rr.type, end);
    if (!data.ok()) return data.error();
    if (off != end) return Errorf("dns: bad rdata length for %s", TypeString(rr.type));
    rr.data = std::move(*data);
    return rr;
  }

 private:
  Error Short() const { return Errorf("dns: message too short"); }

  // Only the cursor is checked against end; labels reached by a pointer may lie anywhere earlier
  // in the message.
  Result<std::string> NameWithin(size_t end) {
    auto n = Name();
    if (!n.ok()) return n;
    if (off > end) return Errorf("dns: rdata overflow");
    return n;
  }

  // Reads a length byte and that many bytes, all of which must lie before end.
  Result<std::string> CharString(size_t end) {
    if (off >= end) return Short();
    uint8_t l = b_[off++];
    if (off + l > end) return Short();
    std::string s(reinterpret_cast<const char*>(&b_[off]), l);
    off += l;
    return s;
  }

  // Each case must leave off at end, which Record checks. len is the rdata length on entry.
  Result<RData> Rdata(uint16_t t, size_t end) {
    size_t len = end - off;
    // Copies the rest of the rdata unchanged and moves off to end.
    auto raw = [&]() -> RData {
      RdRaw r;
      r.data.assign(b_.begin() + static_cast<std::ptrdiff_t>(off), b_.begin() + static_cast<std::ptrdiff_t>(end));
      off = end;
      return r;
    };
    switch (t) {
      case type::A: {
        if (len != 4) return Errorf("dns: bad A rdata length");
        RdA a{IPAddr::FromBytes(b_.subspan(off, 4))};
        off = end;
        return RData(a);
      }
      case type::AAAA: {
        if (len != 16) return Errorf("dns: bad AAAA rdata length");
        RdAAAA a{IPAddr::FromBytes(b_.subspan(off, 16))};
        off = end;
        return RData(a);
      }
      case type::CNAME:
      case type::NS:
      case type::PTR:
      case type::DNAME: {
        auto n = NameWithin(end);
        if (!n.ok()) return n.error();
        return RData(RdName{std::move(*n)});
      }
      case type::MX: {
        auto p = U16();
        // off past end means the preference itself ran into the next record.
        if (!p.ok() || off > end) return Errorf("dns: bad MX rdata");
        auto n = NameWithin(end);
        if (!n.ok()) return n.error();
        return RData(RdMX{*p, std::move(*n)});
      }
      case type::TXT: {
        RdTXT txt;
        // Zero-length rdata gives a TXT with no strings.
        while (off < end) {
          auto s = CharString(end);
          if (!s.ok()) return s.error();
          txt.strings.push_back(std::move(*s));
        }
        return RData(std::move(txt));
      }
      case type::SRV: {
        RdSRV s;
        auto a = U16(), b = U16(), c = U16();
        if (!a.ok() || !b.ok() || !c.ok() || off > end) return Errorf("dns: bad SRV rdata");
        s.priority = *a;
        s.weight = *b;
        s.port = *c;
        auto n = NameWithin(end);
        if (!n.ok()) return n.error();
        s.target = std::move(*n);
        return RData(std::move(s));
      }
      case type::SOA: {
        RdSOA s;
        auto m = NameWithin(end);
        if (!m.ok()) return m.error();
        auto r = NameWithin(end);
        if (!r.ok()) return r.error();
        s.mname = std::move(*m);
        s.rname = std::move(*r);
        // Exactly 20 bytes must remain after the names, so the five U32 reads below cannot fail
        // and are dereferenced without a check.
        if (end - off != 20) return Errorf("dns: bad SOA rdata");
        s.serial = *U32();
        s.refresh = *U32();
        s.retry = *U32();
        s.expire = *U32();
        s.minimum = *U32();
        return RData(std::move(s));
      }
      case type::CAA: {
        // Byte 0 is flags, byte 1 the tag length (not 0), then the tag and the value as the rest.
        // Example: len 10 and tl 5 leave a 3-byte value.
        if (len < 2) return Errorf("dns: bad CAA rdata");
        RdCAA c;
        c.flags = b_[off];
        size_t tl = b_[off + 1];
        if (tl == 0 || 2 + tl > len) return Errorf("dns: bad CAA rdata");
        c.tag.assign(reinterpret_cast<const char*>(&b_[off + 2]), tl);
        c.value.assign(reinterpret_cast<const char*>(&b_[off + 2 + tl]), len - 2 - tl);
        off = end;
        return RData(std::move(c));
      }
      case type::OPT: {
        RdOPT o;
        while (off < end) {
          // At least 4 bytes remain, so the two U16 reads below have their bytes and are
          // dereferenced unchecked.
          if (end - off < 4) return Errorf("dns: bad EDNS option");
          EdnsOption opt;
          opt.code = *U16();
          uint16_t ol = *U16();
          if (off + ol > end) return Errorf("dns: bad EDNS option");
          opt.data.assign(b_.begin() + static_cast<std::ptrdiff_t>(off),
                          b_.begin() + static_cast<std::ptrdiff_t>(off + ol));
          off += ol;
          o.options.push_back(std::move(opt));
        }
        return RData(std::move(o));
      }
      default:
        // Types with no case here keep their rdata as raw bytes; compression pointers inside it
        // are not followed.
        return raw();
    }
  }

  std::span<const uint8_t> b_;
};

// Example: a response with RD, RA and rcode 3 gives flags 0x8000 | 0x0100 | 0x0080 | 3 = 0x8183.
// Only the low 4 bits of rcode fit here, and the higher bits go in the OPT TTL. Returns an empty
// Error in every case.
Error PackHeader(Packer& p, const Header& h, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  p.U16(h.id);
  uint16_t flags = 0;
  if (h.response) flags |= 0x8000;
  flags |= static_cast<uint16_t>((h.opcode & 0xF) << 11);
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursionDesired) flags |= 0x0100;
  if (h.recursionAvailable) flags |= 0x0080;
  if (h.zero) flags |= 0x0040;
  if (h.authenticatedData) flags |= 0x0020;
  if (h.checkingDisabled) flags |= 0x0010;
  flags |= static_cast<uint16_t>(h.rcode & 0xF);
  p.U16(flags);
  p.U16(qd);
  p.U16(an);
  p.U16(ns);
  p.U16(ar);
  return Error();
}

// The OPT record with the extended rcode bits of the header folded in.
RR OptForPack(const RR& opt, uint16_t rc) {
  // Example: rc 16 puts 16 >> 4 = 1 in the TTL's top byte while PackHeader writes 16 & 0xF = 0;
  // Unpack joins them back into 16.
  RR o = opt;
  o.ttl = (o.ttl & 0x00FFFFFF) | (static_cast<uint32_t>((rc >> 4) & 0xFF) << 24);
  return o;
}

}  // namespace

Result<std::vector<uint8_t>> Message::Pack() const {
  // Each section count is a 16-bit header field.
  if (question.size() > 0xFFFF || answer.size() > 0xFFFF || ns.size() > 0xFFFF || extra.size() > 0xFFFF) {
    return Errorf("dns: too many records");
  }
  const RR* opt = Edns0();
  // Rcode bits above the low four can only travel in an OPT record.
  if (hdr.rcode > 0xF && opt == nullptr) return Errorf("dns: extended rcode %d needs an OPT record", hdr.rcode);
  Packer p;
  PackHeader(p, hdr, static_cast<uint16_t>(question.size()), static_cast<uint16_t>(answer.size()),
             static_cast<uint16_t>(ns.size()), static_cast<uint16_t>(extra.size()));
  for (const auto& q : question) {
    if (auto err = p.Question(q)) return err;
  }
  for (const auto* sec : {&answer, &ns}) {
    for (const auto& rr : *sec) {
      if (auto err = p.Record(rr)) return err;
    }
  }
  // Every OPT in extra gets the extended rcode bits before it is written.
  for (const auto& rr : extra) {
    if (rr.type == type::OPT) {
      if (auto err = p.Record(OptForPack(rr, hdr.rcode))) return err;
    } else if (auto err = p.Record(rr)) {
      return err;
    }
  }
  return std::move(p.buf);
}

// Also 0 when Pack fails, so a 0 cannot be told apart from a failure.
size_t Message::Len() const {
  auto w = Pack();
  return w.ok() ? w->size() : 0;
}

Result<Message> Message::Unpack(std::span<const uint8_t> wire) {
  Unpacker u(wire);
  Message m;
  // With 12 bytes present, the six header U16 reads cannot fail and are dereferenced without a
  // check.
  if (wire.size() < 12) return Errorf("dns: message too short");
  m.hdr.id = *u.U16();
  uint16_t flags = *u.U16();
  m.hdr.response = flags & 0x8000;
  m.hdr.opcode = static_cast<uint8_t>((flags >> 11) & 0xF);
  m.hdr.authoritative = flags & 0x0400;
  m.hdr.truncated = flags & 0x0200;
  m.hdr.recursionDesired = flags & 0x0100;
  m.hdr.recursionAvailable = flags & 0x0080;
  m.hdr.zero = flags & 0x0040;
  m.hdr.authenticatedData = flags & 0x0020;
  m.hdr.checkingDisabled = flags & 0x0010;
  m.hdr.rcode = flags & 0xF;
  uint16_t qd = *u.U16(), an = *u.U16(), ns = *u.U16(), ar = *u.U16();
  // Every question needs at least 5 bytes and every record 11: reject
  // counts the message cannot hold before reserving anything.
  size_t need = size_t{qd} * 5 + (size_t{an} + ns + ar) * 11;
  // Example: qd 1 and an 2 need at least 5 + 22 = 27 bytes after the header.
  if (need > wire.size() - 12) return Errorf("dns: message too short for its counts");
  m.question.reserve(qd);
  for (int i = 0; i < qd; ++i) {
    auto q = u.Question();
    if (!q.ok()) return q.error();
    m.question.push_back(std::move(*q));
  }
  // Sections are read in the same order Pack writes them: answer, authority, additional.
  for (auto [sec, n] : {std::pair{&m.answer, an}, std::pair{&m.ns, ns}, std::pair{&m.extra, ar}}) {
    sec->reserve(n);
    for (int i = 0; i < n; ++i) {
      auto rr = u.Record();
      if (!rr.ok()) return rr.error();
      sec->push_back(std::move(*rr));
    }
  }
  // The first OPT's top TTL byte supplies rcode bits 4–11: a header rcode of 0 and a top byte of 1
  // give 16.
  if (const RR* opt = m.Edns0()) {
    m.hdr.rcode = static_cast<uint16_t>(m.hdr.rcode | (((opt->ttl >> 24) & 0xFF) << 4));
  }
  // Bytes after the last counted record are not examined.
  return m;
}

// Only the first OPT in extra is returned, and OPTs in other sections are not considered.
const RR* Message::Edns0() const {
  for (const auto& rr : extra) {
    if (rr.type == type::OPT) return &rr;
  }
  return nullptr;
}

RR* Message::Edns0() {
  for (auto& rr : extra) {
    if (rr.type == type::OPT) return &rr;
  }
  return nullptr;
}

// Replaces any OPT: udpSize goes in the class field and DO in TTL bit 0x8000. The extended rcode
// byte stays 0 here and is filled in from hdr.rcode by Pack.
void Message::SetEdns0(uint16_t udpSize, bool dnssecOK) {
  RemoveEdns0();
  RR o;
  o.name = ".";
  o.type = type::OPT;
  o.cls = udpSize;
  o.ttl = dnssecOK ? 0x8000 : 0;
  o.data = RdOPT{};
  extra.push_back(std::move(o));
}

void Message::RemoveEdns0() {
  std::erase_if(extra, [](const RR& rr) { return rr.type == type::OPT; });
}

// 512 without an OPT; an advertised size under 512 is raised to 512.
uint16_t Message::UDPSize() const {
  const RR* o = Edns0();
  if (o == nullptr) return 512;
  return o->cls < 512 ? 512 : o->cls;
}

// Reads ExtendedError options from the first OPT: the first two bytes are the info code,
// big-endian, and the rest is text. Options shorter than 2 bytes are skipped.
std::vector<std::pair<uint16_t, std::string>> Message::ExtendedErrors() const {
  std::vector<std::pair<uint16_t, std::string>> out;
  const RR* o = Edns0();
  if (o == nullptr) return out;
  const auto* opt = std::get_if<RdOPT>(&o->data);
  if (opt == nullptr) return out;
  for (const auto& e : opt->options) {
    if (e.code != ednsopt::ExtendedError || e.data.size() < 2) continue;
    uint16_t code = static_cast<uint16_t>((e.data[0] << 8) | e.data[1]);
    out.emplace_back(code, std::string(e.data.begin() + 2, e.data.end()));
  }
  return out;
}

// Adds an OPT (1232, no DO) if none exists. An OPT holding rdata other than RdOPT has it replaced
// by an empty option list first, losing those bytes. Example: code 0x0012 with text 'x' appends
// option data 00 12 78.
void Message::AddExtendedError(uint16_t code, std::string_view text) {
  RR* o = Edns0();
  if (o == nullptr) {
    SetEdns0(1232, false);
    o = Edns0();
  }
  auto* opt = std::get_if<RdOPT>(&o->data);
  if (opt == nullptr) {
    o->data = RdOPT{};
    opt = std::get_if<RdOPT>(&o->data);
  }
  EdnsOption e;
  e.code = ednsopt::ExtendedError;
  e.data.push_back(static_cast<uint8_t>(code >> 8));
  e.data.push_back(static_cast<uint8_t>(code));
  e.data.insert(e.data.end(), text.begin(), text.end());
  opt->options.push_back(std::move(e));
}

// Resets the header, copies id, opcode, RD and CD, and sets QR; only the request's first question
// is kept. answer, ns and extra are left as they were.
void Message::SetReply(const Message& req) {
  hdr = Header{};
  hdr.id = req.hdr.id;
  hdr.response = true;
  hdr.opcode = req.hdr.opcode;
  hdr.recursionDesired = req.hdr.recursionDesired;
  hdr.checkingDisabled = req.hdr.checkingDisabled;
  question.clear();
  if (!req.question.empty()) question.push_back(req.question.front());
}

void Message::SetRcode(const Message& req, uint16_t rc) {
  SetReply(req);
  hdr.rcode = rc;
}

// Drops records from the end until the packed form fits in size bytes, measuring with a Packer in
// the order Pack uses; size is raised to at least the 12-byte header. Nothing changes if the
// message already fits or cannot be packed.
void Message::Truncate(size_t size) {
  if (size < 12) size = 12;
  auto full = Pack();
  if (!full.ok() || full->size() <= size) return;

  // The OPT record is kept: its size is reserved before anything else.
  std::optional<RR> opt;
  if (const RR* o = Edns0()) opt = *o;
  size_t optLen = 0;
  if (opt) {
    Packer op;
    // Record returns an empty Error on success, so optLen is set only if the OPT packs.
    if (!op.Record(OptForPack(*opt, hdr.rcode))) optLen = op.buf.size();
  }
  // Example: size 512 and an 11-byte OPT leave a budget of 501 for header, questions and records.
  // If the OPT would leave less than 12 bytes, the budget falls back to 12.
  size_t budget = size > optLen + 12 ? size - optLen : 12;

  Packer p;
  // Only the length matters here, so the counts are zero. Questions are always kept, even if they
  // alone overrun the budget.
  PackHeader(p, hdr, 0, 0, 0, 0);
  for (const auto& q : question) (void)p.Question(q);
  bool dropped = false;
  // Keeps records in order until one fails to pack or overruns the budget. That record is rolled
  // back, and because dropped stays set it and every later record, in this section and the ones
  // after it, are removed.
  auto fit = [&](std::vector<RR>& sec, bool skipOpt) {
    std::vector<RR> out;
    for (auto& rr : sec) {
      if (skipOpt && rr.type == type::OPT) continue;
      if (dropped) break;
      size_t mark = p.buf.size();
      if (p.Record(rr) || p.buf.size() > budget) {
        p.Rollback(mark);
        dropped = true;
        break;
      }
      out.push_back(std::move(rr));
    }
    sec = std::move(out);
  };
  // TC is set only when answer or authority records are lost; losing only additional records
  // leaves it clear.
  size_t before = answer.size() + ns.size();
  fit(answer, false);
  fit(ns, false);
  bool lostRequired = answer.size() + ns.size() < before;
  fit(extra, true);
  // The saved OPT goes back at the end of extra, after the records that were kept.
  if (opt) extra.push_back(std::move(*opt));
  if (lostRequired) hdr.truncated = true;
}

}  // namespace sl::dns
