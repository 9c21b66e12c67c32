// Presentation form of records (zone-file syntax, RFC 1035 section 5).
#include <charconv>

#include "core/format.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns {

namespace {

// Renders a character string as one quoted token: '"' and '\' get a backslash, and any byte
// outside printable ASCII 0x20–0x7E becomes a three-digit decimal escape, so a tab (9) is written
// \009. Unescape reverses all three forms.
std::string QuoteCharString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7E) {
      // %03d pads to exactly three digits, which Unescape requires; byte 200 becomes \200 and byte
      // 7 becomes \007.
      out += Sprintf("\\%03d", static_cast<int>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Uppercase hex, two digits per byte with no separators; byte 0x0A gives "0A". Used for \# generic
// rdata and for EDNS option bytes.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 0xF]);
  }
  return out;
}

// A token: its text with quoting removed and escapes kept (names) or
// resolved (character strings), and whether it was quoted.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits presentation text into tokens; parentheses group lines and a ';'
// starts a comment.
Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // Whitespace and both parentheses only separate tokens, so a record split over lines inside (
    // ) reads as one line; nesting and balance are not checked.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')') {
      ++i;
      continue;
    }
    // A ';' outside quotes ends all input, not just the line: everything after it, on later lines
    // too, is dropped.
    if (c == ';') break;
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        // Inside quotes a backslash and the next character are copied together, so \" does not
        // close the string; resolving escapes is left to Unescape or to the name splitting.
        if (s[i] == '\\' && i + 1 < s.size()) {
          t.text.push_back('\\');
          t.text.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        if (s[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        t.text.push_back(s[i++]);
      }
      if (!closed) return Errorf("unterminated quoted string");
    } else {
      while (i < s.size()) {
        char d = s[i];
        // An unquoted token also ends at '"', so abc"def" gives two tokens; a backslash lets any
        // of these characters be part of the token instead.
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '(' || d == ')' || d == ';' || d == '"') break;
        if (d == '\\' && i + 1 < s.size()) {
          t.text.push_back(d);
          t.text.push_back(s[i + 1]);
          i += 2;
          continue;
        }
        t.text.push_back(d);
        ++i;
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Resolves \X and \DDD escapes of a character string.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size()) return Errorf("bad escape in %q", std::string(s));
    char n = s[i + 1];
    if (n >= '0' && n <= '9') {
      // The three digits sit at i+1..i+3, so i+3 must still be inside s.
      if (i + 3 >= s.size()) return Errorf("bad escape in %q", std::string(s));
      int v = 0;
      for (size_t k = 1; k <= 3; ++k) {
        char d = s[i + k];
        if (d < '0' || d > '9') return Errorf("bad escape in %q", std::string(s));
        v = v * 10 + (d - '0');
      }
      if (v > 255) return Errorf("bad escape in %q", std::string(s));
      out.push_back(static_cast<char>(v));
      i += 3;
    } else {
      out.push_back(n);
      ++i;
    }
  }
  return out;
}

template <class T>
Result<T> ParseUint(std::string_view s, std::string_view what) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Errorf("bad %s %q", std::string(what), std::string(s));
  }
  return v;
}

// "@" is rejected since no origin is known here. Otherwise the name is made fully qualified, then
// split and re-joined so it has the same JoinLabels form the wire decoder returns.
Result<std::string> ParseName(const Token& t) {
  if (t.text.empty()) return Errorf("empty name");
  if (t.text == "@") return Errorf("relative name \"@\" needs an origin");
  std::string n = Fqdn(t.text);
  auto labels = SplitLabels(n);
  if (!labels.ok()) return labels.error();
  // Re-join so the stored form is canonical.
  return JoinLabels(*labels);
}

// Parses the '\# LEN HEX...' form: hex may be spread over any number of tokens, and its digit
// count must be exactly twice LEN. Example: '\# 4 C000 0201' joins to 'C0000201', 8 digits for 4
// bytes, giving C0 00 02 01.
Result<RData> ParseGeneric(const std::vector<Token>& toks) {
  if (toks.size() < 2) return Errorf("bad generic rdata");
  auto len = ParseUint<uint16_t>(toks[1].text, "generic rdata length");
  if (!len.ok()) return len.error();
  std::string hex;
  for (size_t i = 2; i < toks.size(); ++i) hex += toks[i].text;
  if (hex.size() != size_t{*len} * 2) return Errorf("generic rdata length %d does not match its data", *len);
  RdRaw r;
  for (size_t i = 0; i < hex.size(); i += 2) {
    uint8_t v = 0;
    // Each pair must consume both characters as base-16 digits, in either case.
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return Errorf("bad hex in generic rdata");
    r.data.push_back(v);
  }
  return RData(std::move(r));
}

// Generic rdata of a type with a parser here is decoded into its typed form,
// so both spellings give the same record.
Result<RData> TypedFromGeneric(uint16_t t, const RdRaw& raw) {
  // OPT skips the round trip and stays raw.
  if (t == type::OPT) return RData(raw);
  Message m;
  RR rr;
  rr.name = ".";
  rr.type = t;
  rr.data = raw;
  m.answer.push_back(std::move(rr));
  auto wire = m.Pack();
  if (!wire.ok()) return wire.error();
  auto back = Message::Unpack(*wire);
  if (!back.ok()) return Errorf("bad generic rdata for %s: %w", TypeString(t), back.error());
  // The packed message held exactly one answer, so front() is the decoded record.
  return back->answer.front().data;
}

Result<RData> ParseTokens(uint16_t t, const std::vector<Token>& toks) {
  // Only an unquoted \# selects the generic form; a quoted "\#" is an ordinary string.
  if (!toks.empty() && !toks[0].quoted && toks[0].text == "\\#") {
    auto g = ParseGeneric(toks);
    if (!g.ok()) return g;
    return TypedFromGeneric(t, std::get<RdRaw>(*g));
  }
  // Returns an empty Error when the count matches, so 'if (auto err = need(n))' fires only on a
  // mismatch.
  auto need = [&](size_t n) -> Error {
    if (toks.size() != n) {
      return Errorf("%s rdata needs %d fields, got %d", TypeString(t), static_cast<int>(n),
                    static_cast<int>(toks.size()));
    }
    return Error();
  };
  switch (t) {
    case type::A:
    case type::AAAA: {
      if (auto err = need(1)) return err;
      // A and AAAA share the address parser and then check the family, so '::1' given for A is
      // rejected.
      auto ip = IPAddr::Parse(toks[0].text);
      if (!ip.ok()) return Errorf("bad %s address %q", TypeString(t), toks[0].text);
      if (t == type::A) {
        if (!ip->Is4()) return Errorf("bad A address %q", toks[0].text);
        return RData(RdA{*ip});
      }
      if (!ip->Is6()) return Errorf("bad AAAA address %q", toks[0].text);
      return RData(RdAAAA{*ip});
    }
    case type::CNAME:
    case type::NS:
    case type::PTR:
    case type::DNAME: {
      if (auto err = need(1)) return err;
      auto n = ParseName(toks[0]);
      if (!n.ok()) return n.error();
      return RData(RdName{std::move(*n)});
    }
    case type::MX: {
      if (auto err = need(2)) return err;
      auto p = ParseUint<uint16_t>(toks[0].text, "MX preference");
      if (!p.ok()) return p.error();
      auto n = ParseName(toks[1]);
      if (!n.ok()) return n.error();
      return RData(RdMX{*p, std::move(*n)});
    }
    case type::TXT: {
      // Each token is unescaped on its own; an empty token "" becomes one empty string rather than
      // none.
      if (toks.empty()) return Errorf("TXT rdata needs at least one string");
      RdTXT txt;
      for (const auto& tk : toks) {
        auto s = Unescape(tk.text);
        if (!s.ok()) return s.error();
        // Long unquoted or quoted text is split into 255-byte strings.
        std::string_view v = *s;
        if (v.empty()) txt.strings.emplace_back();
        while (!v.empty()) {
          // Example: a 600-byte token becomes strings of 255, 255 and 90 bytes.
          size_t n = std::min<size_t>(255, v.size());
          txt.strings.emplace_back(v.substr(0, n));
          v.remove_prefix(n);
        }
      }
      return RData(std::move(txt));
    }
    case type::SRV: {
      if (auto err = need(4)) return err;
      RdSRV s;
      // All three numbers are parsed before any is checked; the first failure in field order is
      // the one reported.
      auto a = ParseUint<uint16_t>(toks[0].text, "SRV priority");
      auto b = ParseUint<uint16_t>(toks[1].text, "SRV weight");
      auto c = ParseUint<uint16_t>(toks[2].text, "SRV port");
      if (!a.ok()) return a.error();
      if (!b.ok()) return b.error();
      if (!c.ok()) return c.error();
      auto n = ParseName(toks[3]);
      if (!n.ok()) return n.error();
      s.priority = *a;
      s.weight = *b;
      s.port = *c;
      s.target = std::move(*n);
      return RData(std::move(s));
    }
    case type::SOA: {
      if (auto err = need(7)) return err;
      RdSOA s;
      auto m = ParseName(toks[0]);
      if (!m.ok()) return m.error();
      auto r = ParseName(toks[1]);
      if (!r.ok()) return r.error();
      s.mname = std::move(*m);
      s.rname = std::move(*r);
      // The pointers let one loop fill serial, refresh, retry, expire and minimum in that order
      // from tokens 2 to 6.
      uint32_t* f[] = {&s.serial, &s.refresh, &s.retry, &s.expire, &s.minimum};
      for (size_t i = 0; i < 5; ++i) {
        auto v = ParseUint<uint32_t>(toks[2 + i].text, "SOA field");
        if (!v.ok()) return v.error();
        *f[i] = *v;
      }
      return RData(std::move(s));
    }
    case type::CAA: {
      if (auto err = need(3)) return err;
      RdCAA c;
      auto fl = ParseUint<uint8_t>(toks[0].text, "CAA flags");
      if (!fl.ok()) return fl.error();
      c.flags = *fl;
      // The tag is kept as written, with escapes unresolved, and only its length 1–255 is checked;
      // only the value is unescaped.
      c.tag = toks[1].text;
      if (c.tag.empty() || c.tag.size() > 255) return Errorf("bad CAA tag %q", c.tag);
      auto v = Unescape(toks[2].text);
      if (!v.ok()) return v.error();
      c.value = std::move(*v);
      return RData(std::move(c));
    }
    default:
      return Errorf("no presentation parser for type %s, use the \\# form", TypeString(t));
  }
}

// Lets ParseRR tell a TTL token from a class or type; an empty token is not all digits.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Question::String() const {
  // The leading ';' makes the question line a comment in zone syntax.
  return Sprintf(";%s\t%s\t%s", name, ClassString(qclass), TypeString(qtype));
}

std::string RR::DataString() const {
  return std::visit(
      [&](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RdRaw>) {
          // Empty rdata prints '\# 0' with no hex field; ParseGeneric reads it back, since the
          // joined hex is empty and 0 * 2 == 0.
          if (d.data.empty()) return "\\# 0";
          return Sprintf("\\# %d %s", static_cast<int>(d.data.size()), Hex(d.data));
        } else if constexpr (std::is_same_v<T, RdA> || std::is_same_v<T, RdAAAA>) {
          return d.addr.String();
        } else if constexpr (std::is_same_v<T, RdName>) {
          return d.target;
        } else if constexpr (std::is_same_v<T, RdMX>) {
          return Sprintf("%d %s", d.preference, d.host);
        } else if constexpr (std::is_same_v<T, RdTXT>) {
          // Strings are quoted and space-separated, so text split at 255 bytes on parsing prints
          // as several quoted strings.
          std::string out;
          for (size_t i = 0; i < d.strings.size(); ++i) {
            if (i > 0) out += " ";
            out += QuoteCharString(d.strings[i]);
          }
          return out;
        } else if constexpr (std::is_same_v<T, RdSRV>) {
          return Sprintf("%d %d %d %s", d.priority, d.weight, d.port, d.target);
        } else if constexpr (std::is_same_v<T, RdSOA>) {
          return Sprintf("%s %s %d %d %d %d %d", d.mname, d.rname, d.serial, d.refresh, d.retry, d.expire, d.minimum);
        } else if constexpr (std::is_same_v<T, RdCAA>) {
          return Sprintf("%d %s %s", d.flags, d.tag, QuoteCharString(d.value));
        } else {
          // The remaining alternative is printed from its options as 'optionCODE:HEX' items;
          // ParseTokens has no case to read this form back.
          std::string out;
          for (const auto& o : d.options) {
            if (!out.empty()) out += " ";
            out += Sprintf("option%d:%s", o.code, Hex(o.data));
          }
          return out;
        }
      },
      data);
}

std::string RR::String() const {
  // In an OPT pseudo-record ttl and cls are not a TTL and class: ttl bits 16–23 are the EDNS
  // version, bit 0x8000 is the DO flag, and cls is the UDP payload size. Example: ttl 0x00008000
  // with cls 1232 gives version 0, flags ' do', udp 1232.
  if (type == type::OPT) {
    return Sprintf("; EDNS: version %d; flags:%s; udp: %d %s", (ttl >> 16) & 0xFF, (ttl & 0x8000) ? " do" : "",
                   cls, DataString());
  }
  return Sprintf("%s\t%d\t%s\t%s\t%s", name, ttl, ClassString(cls), TypeString(type), DataString());
}

// Parses rdata text alone for a type the caller already knows.
Result<RData> ParseRData(uint16_t t, std::string_view text) {
  auto toks = Tokenize(text);
  if (!toks.ok()) return toks.error();
  return ParseTokens(t, *toks);
}

Result<RR> ParseRR(std::string_view text) {
  auto toksR = Tokenize(text);
  if (!toksR.ok()) return toksR.error();
  auto& toks = *toksR;
  // At least an owner and a type are needed.
  if (toks.size() < 2) return Errorf("record %q is too short", std::string(text));
  RR rr;
  auto owner = ParseName(toks[0]);
  if (!owner.ok()) return owner.error();
  rr.name = std::move(*owner);
  size_t i = 1;
  bool haveTTL = false, haveClass = false;
  std::optional<uint16_t> ty;
  while (i < toks.size() && !ty) {
    const auto& tk = toks[i].text;
    if (!haveTTL && AllDigits(tk)) {
      auto v = ParseUint<uint32_t>(tk, "TTL");
      if (!v.ok()) return v.error();
      rr.ttl = *v;
      haveTTL = true;
    } else if (auto c = haveClass ? std::nullopt : ParseClass(tk); c) {
      rr.cls = *c;
      haveClass = true;
    } else if (auto t = ParseType(tk); t) {
      ty = t;
    } else {
      return Errorf("unknown record type %q", tk);
    }
    ++i;
  }
  if (!ty) return Errorf("record %q has no type", std::string(text));
  rr.type = *ty;
  // Every token after the type is rdata.
  std::vector<Token> rest(toks.begin() + static_cast<std::ptrdiff_t>(i), toks.end());
  auto data = ParseTokens(rr.type, rest);
  if (!data.ok()) return data.error();
  rr.data = std::move(*data);
  return rr;
}

std::string Message::String() const {
  std::string out = Sprintf(";; opcode: %d, status: %s, id: %d\n;; flags:", hdr.opcode, RcodeString(hdr.rcode), hdr.id);
  if (hdr.response) out += " qr";
  if (hdr.authoritative) out += " aa";
  if (hdr.truncated) out += " tc";
  if (hdr.recursionDesired) out += " rd";
  if (hdr.recursionAvailable) out += " ra";
  if (hdr.zero) out += " z";
  if (hdr.authenticatedData) out += " ad";
  if (hdr.checkingDisabled) out += " cd";
  out += Sprintf("; QUERY: %d, ANSWER: %d, AUTHORITY: %d, ADDITIONAL: %d\n", static_cast<int>(question.size()),
                 static_cast<int>(answer.size()), static_cast<int>(ns.size()), static_cast<int>(extra.size()));
  for (const auto& q : question) out += q.String() + "\n";
  // Sections print in the order answer, authority (ns), additional (extra), with each OPT in the
  // EDNS form from RR::String.
  for (const auto* sec : {&answer, &ns, &extra}) {
    for (const auto& rr : *sec) out += rr.String() + "\n";
  }
  return out;
}

}  // namespace sl::dns
