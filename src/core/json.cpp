/*
 * Serialises nlohmann ordered_json values by hand and reads typed members back out of parsed
 * objects. Write picks an indent string and a trailing newline from the Layout and hands them to
 * WriteValue, which recurses through arrays and objects and passes leaves to WriteString and
 * WriteFloat. Parse wraps the library parser so that its exceptions become Error results. Find
 * looks a key up exactly and then case-insensitively through EqualFold, and GetString, GetBool and
 * GetInt all build on Find, so every typed read uses the same key matching.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>

#include "core/format.hpp"

namespace sl::json {

namespace {

void WriteString(std::string& out, const std::string& s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        break;
      // Bytes from 0x80 up pass through unchanged apart from the two three-byte sequences below,
      // so multi-byte UTF-8 is copied as it is and is not validated.
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 break JavaScript string literals.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two continuation bytes already consumed by the escape; the loop's ++i then
          // moves past the lead byte.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Non-finite values have no JSON form and become null. Magnitudes below 1e-6 or from 1e21 up use
// scientific notation and the rest use fixed. to_chars without a precision gives the shortest text
// that reads back to the same double, so 0.5 gives "0.5" and 1e-7 gives "1e-07" before the
// exponent fix.
void WriteFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r{};
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "e-07" -> "e-7", as the usual JSON encoders write it.
    size_t e = s.find('e');
    // Only one leading zero of the exponent is removed; "e+21" is left alone because the digit
    // after its sign is not 0.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

// An empty indent means compact output: newline() then writes nothing and keys are followed by ':'
// alone. With indent "  ", {"a":[1]} becomes {, newline, two spaces, "a": [, newline, four spaces,
// 1, newline, two spaces, ], newline, }.
void WriteValue(std::string& out, const Value& v, const std::string& indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: WriteFloat(out, v.get<double>()); break;
    case Value::value_t::string: WriteString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
      // Empty containers print as [] or {} with nothing inside, even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        WriteString(out, k);
        out += indent.empty() ? ":" : ": ";
        WriteValue(out, e, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    // Binary values have no JSON text and are written as null; discarded values write nothing at
    // all.
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::discarded: break;
  }
}

// Case folding covers ASCII only: bytes outside A-Z, including UTF-8 bytes, must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Compact and Indent2 end with a newline; Indent4NoNewline does not.
std::string Write(const Value& v, Layout layout) {
  std::string out;
  switch (layout) {
    case Layout::Compact:
      WriteValue(out, v, "", 0);
      out += '\n';
      break;
    case Layout::Indent2:
      WriteValue(out, v, "  ", 0);
      out += '\n';
      break;
    case Layout::Indent4NoNewline:
      WriteValue(out, v, "    ", 0);
      break;
  }
  return out;
}

Result<Value> Parse(std::string_view text) {
  try {
    // The library throws on malformed input, and the exception text becomes the error message.
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Errorf("invalid JSON: %s", std::string(e.what()));
  }
}

const Value* Find(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over any case-insensitive one. Otherwise the first key in insertion order
  // that folds equal is returned, so with keys "Name" and "NAME" a lookup of "name" finds "Name".
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (const auto& [k, e] : obj.items()) {
    if (EqualFold(k, key)) return &e;
  }
  return nullptr;
}

Error GetString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = Find(obj, key);
  // Absence and null both succeed with out left as it was, so callers set defaults before the
  // call.
  if (!v || v->is_null()) return Error();
  if (!v->is_string()) return Errorf("json: field %q is not a string", std::string(key));
  out = v->get<std::string>();
  return Error();
}

Error GetBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (!v->is_boolean()) return Errorf("json: field %q is not a boolean", std::string(key));
  out = v->get<bool>();
  return Error();
}

Error GetInt(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = Find(obj, key);
  if (!v || v->is_null()) return Error();
  if (v->is_number_integer() || v->is_number_unsigned()) {
    // Unsigned values above INT64_MAX would not fit in out and are rejected rather than wrapped.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Errorf("json: field %q is out of range", std::string(key));
    }
    out = v->get<int64_t>();
    return Error();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Floats are accepted when whole and below 9.2e18 in magnitude, which keeps the cast inside
    // int64_t; 3.0 gives 3, while 3.5 falls through to the error.
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return Error();
    }
  }
  return Errorf("json: field %q is not an integer", std::string(key));
}

}  // namespace sl::json
