/*
 * Formats and parses duration text, and converts, formats and parses wall-clock instants held as
 * Unix seconds plus a nanosecond part kept in [0, 1e9). FormatDuration and ParseDuration work on
 * unsigned nanosecond magnitudes with the sign handled apart, so the most negative duration
 * neither overflows nor loses its sign. Every Time constructor ends in FromUnix, which normalises
 * the two parts. The formatters add the local offset from LocalZone and split the seconds into
 * calendar fields with CivilFromSeconds. ParseRFC3339 goes the other way through DaysFromCivil.
 */
#include "core/duration.hpp"

#include <time.h>

#include <cstdio>
#include <limits>
#include <mutex>

#include "core/format.hpp"

namespace sl {

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped, as the
// duration text does.
void AppendFrac(std::string& out, uint64_t& v, int prec) {
  // Consumes prec low digits of v and leaves the whole part in v for the caller. Digits are read
  // from the right and kept only once a non-zero digit is seen, which drops trailing zeros. For
  // example, v = 1500000 with prec 6 writes ".5" and leaves v = 1. An all-zero fraction writes
  // nothing.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude is computed as -(ns + 1) + 1 so that the most negative value, whose direct
  // negation does not fit in int64_t, still converts exactly.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string body;
  if (u < 1000000000ULL) {
    // Below one second: a single unit with a fraction.
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) {
      body = std::to_string(u) + "ns";
      return neg ? "-" + body : body;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    AppendFrac(frac, u, prec);
    body = std::to_string(u) + frac + unit;
  } else {
    // From one second up, the nine fraction digits come off first, then seconds and minutes are
    // taken mod 60 and the rest is hours: 3723500000000 ns gives "1h2m3.5s". Minutes are written
    // whenever a minute is reached, even as 0 inside an hour, so 3605 s prints "1h0m5s".
    std::string frac;
    AppendFrac(frac, u, 9);
    uint64_t secs = u % 60;
    u /= 60;
    body = std::to_string(secs) + frac + "s";
    if (u > 0) {
      uint64_t mins = u % 60;
      u /= 60;
      body = std::to_string(mins) + "m" + body;
      if (u > 0) body = std::to_string(u) + "h" + body;
    }
  }
  return neg ? "-" + body : body;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&]() { return Errorf("time: invalid duration %q", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit. A lone "-" or "+"
  // leaves s empty and is rejected.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds as an unsigned value, checking overflow.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    bool anyWhole = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[0] - '0');
      anyWhole = true;
      s.remove_prefix(1);
    }
    uint64_t frac = 0;
    double scale = 1;
    bool anyFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Once frac nears 2^62 / 10, further fraction digits are consumed but ignored, so very
        // long fractions lose precision instead of overflowing frac or failing.
        if (frac < (1ULL << 62) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[0] - '0');
          scale *= 10;
        }
        anyFrac = true;
        s.remove_prefix(1);
      }
    }
    if (!anyWhole && !anyFrac) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit is every character up to the next digit or dot, so in "1h30m" the first unit is "h"
    // and the outer loop restarts at "30m".
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Errorf("time: missing unit in duration %q", orig);
    else return Errorf("time: unknown unit %q in duration %q", std::string(unit), orig);
    // The whole part times mult must stay within limit. The fraction then adds frac * mult /
    // scale, truncated: "1.5s" gives 1000000000 + 5 * (1000000000 / 10) = 1500000000.
    if (whole > limit / mult) return invalid();
    uint64_t v = whole * mult;
    if (anyFrac) v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
    if (v > limit || total > limit - v) return invalid();
    total += v;
  }
  // total equals limit only for a negative input of exactly INT64_MIN's magnitude, which negating
  // an int64_t cannot express.
  if (neg) return Duration(total == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

// ---- Time

namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromSeconds(int64_t secs) {
  // Floors the day count for negative seconds so that rem stays in [0, 86400). For example, secs =
  // -1 gives days = -1 and rem = 86399, which is 23:59:59 of the previous day.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

// Local offset in seconds and zone abbreviation for an instant.
std::pair<int, std::string> LocalZone(int64_t sec) {
  // The C library sets up its zone strings on first use; doing that once,
  // before any thread reads them, orders the set-up before every reader.
  static std::once_flag zoneInit;
  std::call_once(zoneInit, [] { tzset(); });
  time_t t = static_cast<time_t>(sec);
  struct tm tmv {};
  if (localtime_r(&t, &tmv) == nullptr) return {0, "UTC"};
  return {static_cast<int>(tmv.tm_gmtoff), tmv.tm_zone ? tmv.tm_zone : "UTC"};
}

std::string FormatStamp(int64_t sec, int32_t nsec, int offset, bool nanos, bool rfc) {
  // The offset is added to the Unix seconds before splitting, so the calendar fields come out in
  // local time while sec_ itself stays UTC-based.
  Civil c = CivilFromSeconds(sec + offset);
  std::string out = Sprintf("%04d-%02d-%02d%s%02d:%02d:%02d", c.y, c.m, c.d, rfc ? "T" : " ", c.hh,
                            c.mm, c.ss);
  if (nanos && nsec != 0) {
    // All nine digits are printed and trailing zeros are then stripped, so nsec = 500000000 yields
    // ".5". A zero nsec writes no fraction at all.
    std::string frac = Sprintf("%09d", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (rfc) {
    if (offset == 0) {
      out += "Z";
    } else {
      int a = offset < 0 ? -offset : offset;
      out += Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    }
  }
  return out;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  // Carries whole seconds out of nsec, then borrows one second when the remainder is negative.
  // This keeps nsec_ in [0, 1e9): (5, -1) becomes (4, 999999999).
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromUnixNanos(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return FromUnix(sec, static_cast<int32_t>(rem));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The bounds keep one second of margin so that sec_ * 1e9 + nsec_ cannot overflow. Instants
  // beyond them saturate to the int64_t extremes.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNanos())));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Splits d into whole seconds and a signed sub-second part. The nanosecond sum then lies in
  // (-1e9, 2e9), and FromUnix carries or borrows it back into range.
  return FromUnix(sec_ + ns / 1000000000, nsec_ + static_cast<int32_t>(ns % 1000000000));
}

Duration Time::Sub(const Time& other) const {
  __extension__ using i128 = __int128;
  // The difference is computed in 128 bits and then clamped to the Duration range, so very wide
  // differences saturate instead of wrapping.
  i128 diff = (static_cast<i128>(sec_) - other.sec_) * 1000000000 + (nsec_ - other.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration::max();
  if (diff < std::numeric_limits<int64_t>::min()) return Duration::min();
  return Duration(static_cast<int64_t>(diff));
}

std::string Time::RFC3339(bool nanos) const {
  if (IsZero()) return RFC3339UTC(nanos);
  return FormatStamp(sec_, nsec_, LocalZone(sec_).first, nanos, true);
}

std::string Time::RFC3339UTC(bool nanos) const { return FormatStamp(sec_, nsec_, 0, nanos, true); }

std::string Time::String() const {
  int offset = 0;
  std::string zone = "UTC";
  if (!IsZero()) std::tie(offset, zone) = LocalZone(sec_);
  std::string out = FormatStamp(sec_, nsec_, offset, true, false);
  int a = offset < 0 ? -offset : offset;
  out += Sprintf(" %c%02d%02d %s", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60, zone);
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  const std::string orig(text);
  auto bad = [&]() { return Errorf("parsing time %q: not an RFC 3339 time", orig); };
  auto num = [&](size_t pos, size_t n, int64_t& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  // Reads fixed positions for "YYYY-MM-DDTHH:MM:SS". num checks its own bounds, and the size check
  // of 20 guarantees that at least one character follows the seconds, as the required zone
  // designator needs.
  if (!num(0, 4, y) || text.size() < 20 || text[4] != '-' || !num(5, 2, mo) || text[7] != '-' ||
      !num(8, 2, d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, h) || text[13] != ':' ||
      !num(14, 2, mi) || text[16] != ':' || !num(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Only the first nine fraction digits count and later ones are skipped. Shorter fractions
      // are padded after the loop, so ".5" gives 500000000 ns.
      if (digits < 9) {
        nsec = nsec * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    // A positive offset means local time is ahead of UTC, so the offset is subtracted below:
    // "10:00:00+02:00" is 08:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Time::FromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, nsec);
}

}  // namespace sl
