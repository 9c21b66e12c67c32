/*
 * Formats values in Go style. Format scans a format string for verbs, parses flags, width and
 * precision into a FmtSpec, and hands each argument to its type-erased formatter. Those formatters
 * end in FormatStr, FormatInteger, FormatFloat or FormatBool, which build a body text and pass it
 * to Pad to apply the width in runes. Quote escapes invalid UTF-8 bytes and unprintable runes and
 * also serves %q and %#v. Mismatched verbs and missing or surplus arguments are written into the
 * output as %!-marked text rather than returned as errors.
 */
#include "core/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace sl {

namespace {

// Decodes one UTF-8 rune; returns its length, or 0 for an invalid sequence.
size_t DecodeRune(std::string_view s, char32_t& r) {
  // Reads s[0] unconditionally, so s must be non-empty. cont() checks bounds, so a sequence cut
  // off at the end of s decodes as invalid.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only encode runes below 0x80 in
  // overlong form.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    r = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong three-byte forms below 0x800 and the UTF-16 surrogate range, neither of
    // which is a valid rune in UTF-8.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Masking only the low 16 bits matches U+FFFE and U+FFFF and their counterparts in every plane,
  // e.g. 0x1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  // Writes exactly digits nibbles, most significant first, so v=0x7 with digits 4 gives "0007";
  // bits beyond that count are dropped.
  for (int i = digits - 1; i >= 0; --i) out += hex[(v >> (4 * i)) & 0xF];
}

std::string UintDigits(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    // Builds the digits least significant first by inserting at the front; v=10 in base 2 yields
    // "1010".
    s.insert(s.begin(), digits[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  }
  return s;
}

void AppendRuneUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r = 0;
    size_t n = DecodeRune(s, r);
    // A byte that starts no valid sequence is emitted as \xNN and skipped on its own, so decoding
    // resynchronises on the next byte.
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      AppendRuneUtf8(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

namespace fmtd {

void Pad(std::string& out, std::string_view body, const FmtSpec& sp) {
  size_t runes = 0;
  // Width counts runes, not bytes: every byte that is not a UTF-8 continuation byte (10xxxxxx)
  // starts a rune.
  for (unsigned char c : body) runes += (c & 0xC0) != 0x80;
  if (sp.width < 0 || runes >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - runes;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    // Zero fill goes before the whole body, including any sign, so numeric callers clear zero and
    // do their own zero padding after the sign.
    out.append(fill, sp.zero ? '0' : ' ');
    out += body;
  }
}

void FormatStr(std::string& out, std::string_view s, const FmtSpec& sp) {
  std::string_view body = s;
  std::string tmp;
  if (sp.prec >= 0 && (sp.verb == 's' || sp.verb == 'v') && !sp.sharp) {
    // Precision truncates to that many runes.
    size_t i = 0;
    int n = 0;
    // Precision counts runes, and an invalid byte counts as one rune, so "%.2s" of "héllo" keeps
    // "hé". With the sharp flag the precision is ignored.
    while (i < s.size() && n < sp.prec) {
      char32_t r;
      size_t len = DecodeRune(s.substr(i), r);
      i += len ? len : 1;
      ++n;
    }
    body = s.substr(0, i);
  }
  switch (sp.verb) {
    case 'v':
      if (sp.sharp) {
        tmp = Quote(s);
        body = tmp;
      }
      break;
    case 's':
      break;
    case 'q':
      tmp = Quote(s);
      body = tmp;
      break;
    case 'x':
    case 'X':
      // Hex encodes every byte of the untruncated input as two digits, so "%x" of "hi" is "6869".
      for (unsigned char c : s) {
        const char* d = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        tmp += d[c >> 4];
        tmp += d[c & 0xF];
      }
      body = tmp;
      break;
    default:
      BadVerb(out, sp, s);
      return;
  }
  FmtSpec p = sp;
  // Strings never zero-pad; clearing zero makes Pad fill with spaces.
  p.zero = false;
  Pad(out, body, p);
}

namespace {

void FormatInteger(std::string& out, bool neg, uint64_t mag, const FmtSpec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'd':
    case 'v':
      break;
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string body;
      AppendRuneUtf8(body, static_cast<char32_t>(mag));
      // %c and %q keep only minus and width from the spec, so plus, zero and precision have no
      // effect on a rune.
      Pad(out, body, FmtSpec{.verb = 'c', .minus = sp.minus, .width = sp.width});
      return;
    }
    case 'q': {
      std::string body;
      AppendRuneUtf8(body, static_cast<char32_t>(mag));
      std::string q = Quote(body);
      // Swaps Quote's double quotes for single quotes. The text inside keeps its double-quote
      // escaping, so a '"' rune comes out as '\"'.
      q.front() = '\'';
      q.back() = '\'';
      Pad(out, q, FmtSpec{.verb = 'q', .minus = sp.minus, .width = sp.width});
      return;
    }
    default:
      BadVerb(out, sp, (neg ? "-" : "") + UintDigits(mag, 10, false));
      return;
  }
  std::string digits = UintDigits(mag, base, upper);
  if (sp.prec >= 0) {
    // Precision is a minimum digit count: "%.3d" of 7 gives "007", and "%.0d" of 0 prints no
    // digits at all.
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string head = sign + prefix;
  // Zero padding fills between the sign/prefix and the digits, and is skipped when a precision or
  // the minus flag is set. "%06d" of -42 gives "-00042"; "%#06x" of 255 gives "0x00ff".
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    while (head.size() + digits.size() < static_cast<size_t>(sp.width)) digits.insert(digits.begin(), '0');
  }
  FmtSpec p = sp;
  p.zero = false;
  Pad(out, head + digits, p);
}

}  // namespace

void FormatInt(std::string& out, int64_t v, const FmtSpec& sp) {
  bool neg = v < 0;
  // Computes |v| without overflowing on INT64_MIN. -(v+1) always fits in int64 and the +1 happens
  // in uint64, so INT64_MIN yields 2^63 and -5 yields 5.
  uint64_t mag = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  FormatInteger(out, neg, mag, sp);
}

void FormatUint(std::string& out, uint64_t v, const FmtSpec& sp) { FormatInteger(out, false, v, sp); }

void FormatBool(std::string& out, bool v, const FmtSpec& sp) {
  if (sp.verb != 't' && sp.verb != 'v') {
    BadVerb(out, sp, v ? "true" : "false");
    return;
  }
  FmtSpec p = sp;
  p.zero = false;
  Pad(out, v ? "true" : "false", p);
}

namespace {

// Go's exponent form: at least two digits, with a sign.
std::string FixExponent(std::string s) {
  // to_chars writes exponents such as "1e+100" or "1.5e-07". Leading zeros are stripped and
  // refilled to two digits, so "1e5" becomes "1e+05" while "1e+100" is left unchanged.
  size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e + 1);
  std::string rest = s.substr(e + 1);
  char sign = '+';
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    sign = rest[0];
    rest.erase(0, 1);
  }
  while (rest.size() > 1 && rest[0] == '0') rest.erase(0, 1);
  if (rest.size() < 2) rest.insert(rest.begin(), '0');
  return mant + sign + rest;
}

}  // namespace

void FormatFloat(std::string& out, double v, const FmtSpec& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
    if (v > 0 && !sp.plus) body = "+Inf";
  } else {
    char buf[512];
    std::to_chars_result r{};
    switch (sp.verb) {
      case 'v':
      case 'g':
      case 'G':
        if (sp.prec < 0) {
          // Shortest digits; exponent form below 1e-4 or from 1e21 (%v) / 1e6 (%g)... Go uses
          // the exponent when it is < -4 or >= 21 for shortest %v and %g alike.
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
          std::string sci(buf, r.ptr);
          // The exponent is read from the shortest scientific text. For 123.0 the text is
          // "1.23e+02" with exp 2, so it prints fixed as "123"; 1e21 has exp 21 and stays "1e+21".
          int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
          if (exp < -4 || exp >= 21) {
            body = FixExponent(sci);
          } else {
            r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
            body.assign(buf, r.ptr);
          }
        } else {
          // With an explicit precision, the general form counts significant digits; a precision of
          // 0 is treated as 1.
          r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, sp.prec == 0 ? 1 : sp.prec);
          body = FixExponent(std::string(buf, r.ptr));
        }
        break;
      case 'f':
      case 'F':
        // %f and %e default to six digits after the point when no precision is given, so 1.5
        // prints as "1.500000".
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
        body.assign(buf, r.ptr);
        break;
      case 'e':
      case 'E':
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
        body = FixExponent(std::string(buf, r.ptr));
        break;
      default:
        r = std::to_chars(buf, buf + sizeof buf, v);
        BadVerb(out, sp, std::string(buf, r.ptr));
        return;
    }
    // A + or space sign is added only to finite values whose text does not start with '-'; NaN and
    // Inf never reach this step.
    if (!body.empty() && body[0] != '-' && (sp.plus || sp.space)) body.insert(body.begin(), sp.plus ? '+' : ' ');
  }
  // Zero padding is inserted after any sign character and never applied to NaN or Inf, so "%08.2f"
  // of -1.5 gives "-0001.50".
  if (sp.zero && !sp.minus && sp.width > 0 && std::isfinite(v)) {
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    while (body.size() < static_cast<size_t>(sp.width)) body.insert(body.begin() + static_cast<long>(signLen), '0');
  }
  FmtSpec p = sp;
  p.zero = false;
  Pad(out, body, p);
}

void BadVerb(std::string& out, const FmtSpec& sp, std::string_view value) {
  out += "%!";
  out += sp.verb;
  out += "(";
  out += value;
  out += ")";
}

std::string Format(std::string_view f, std::span<const Arg> args, std::vector<size_t>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the very end of the format emits %!(NOVERB) and ends formatting.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec sp;
    // Flags may repeat and come in any order before the width. A '0' here is the zero flag, so in
    // "%05d" the width is 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    // A '.' with no digits after it, as in "%.f", sets precision 0 rather than leaving it unset.
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // %% consumes no argument, whatever flags or width precede it.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // A verb with no argument left prints e.g. "%!d(MISSING)" and formatting continues, so later
    // verbs report missing too.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi];
    // Only Error arguments under %w are recorded, and only when the caller passed a vector to
    // collect them.
    if (sp.verb == 'w' && wrapped != nullptr && a.err != nullptr) wrapped->push_back(argi);
    a.fn(out, a.p, sp);
    ++argi;
  }
  // Unused arguments are listed with the default %v spec, e.g. "%!(EXTRA 1, x)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].p, FmtSpec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtd
}  // namespace sl
