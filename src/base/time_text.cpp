/*
 * Converts durations and ISO 8601 times between text and seconds. The parsers walk the text once
 * with a shared position: read_digits() and take() advance it only on a match, and text left over
 * at the end makes the result nullopt. A time with an offset is computed as UTC, while one without
 * goes through the process's time zone and is accepted only when it names exactly one instant. The
 * formatters cut fractions of a second.
 */
#include "base/time_text.h"

#include <cstdio>
#include <ctime>

namespace talmer {

namespace {

// Reads exactly `digits` decimal digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Moved only after all digits matched, so a failed read leaves the position where it was.
  pos += digits;
  return value;
}

bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The offset from UTC in seconds at `pos` to the end: Z, +HH:MM, +HHMM or
// +HH; nullopt for none at all (pos at the end), and `bad` for junk.
std::optional<long> read_offset(std::string_view text, std::size_t& pos, bool& bad) {
  if (pos == text.size()) return std::nullopt;
  if (take(text, pos, 'Z')) return 0;
  // Indexing is in range here: the end of the text returned above, and a failed take() does not
  // move the position.
  const bool minus = text[pos] == '-';
  if (!take(text, pos, '+') && !take(text, pos, '-')) {
    bad = true;
    return std::nullopt;
  }
  // Minutes start at 0 so that +05 is complete by itself, but whatever follows the hours must hold
  // two digits. Both +05:30 and +0530 give 5 * 3600 + 30 * 60 = 19800.
  std::optional<int> hours = read_digits(text, pos, 2), minutes = 0;
  if (pos < text.size()) {
    take(text, pos, ':');
    minutes = read_digits(text, pos, 2);
  }
  if (!hours || !minutes || *hours > 23 || *minutes > 59) {
    bad = true;
    return std::nullopt;
  }
  const long secs = *hours * 3600L + *minutes * 60L;
  return minus ? -secs : secs;
}

bool days_fit(int year, int month, int day) {
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // 2000 is a leap year through the 400 rule and 1900 is not through the 100 rule, so February 29
  // passes for the first only.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= DAYS[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace

std::optional<double> parse_duration(std::string_view text) {
  static const struct {
    char unit;
    double secs;
  } UNITS[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  double total = 0;
  std::size_t next_unit = 0, pos = 0;
  if (text.empty()) return std::nullopt;
  while (pos < text.size()) {
    std::size_t start = pos;
    double number = 0;
    // Nine digits at most: a tenth is then looked up as a unit, matches none, and the text is
    // refused.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9)
      number = number * 10 + (text[pos++] - '0');
    if (pos == start || pos == text.size()) return std::nullopt;
    // The search starts after the last unit used, which enforces the order and bars repeats.
    // "1h30m" gives 3600 + 1800 = 5400; in "30m1h" the search for h starts at s and fails.
    std::size_t u = next_unit;
    while (u < std::size(UNITS) && UNITS[u].unit != text[pos]) ++u;
    if (u == std::size(UNITS)) return std::nullopt;  // unknown, or not largest first
    total += number * UNITS[u].secs;
    next_unit = u + 1;
    ++pos;
  }
  if (total <= 0) return std::nullopt;
  return total;
}

std::optional<double> parse_time(std::string_view text) {
  std::size_t pos = 0;
  std::optional<int> year = read_digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  std::optional<int> month = read_digits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return std::nullopt;
  std::optional<int> day = read_digits(text, pos, 2);
  if (!day || !(take(text, pos, 'T') || take(text, pos, ' '))) return std::nullopt;
  std::optional<int> hour = read_digits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return std::nullopt;
  std::optional<int> minute = read_digits(text, pos, 2), second = 0;
  if (take(text, pos, ':')) second = read_digits(text, pos, 2);
  if (!minute || !second || !days_fit(*year, *month, *day) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return std::nullopt;
  // Tells junk apart from a missing offset, as read_offset() returns nullopt for both and only the
  // latter means local time.
  bool bad = false;
  std::optional<long> offset = read_offset(text, pos, bad);
  if (bad || pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00+02:00 becomes 10:00
  // UTC.
  if (offset) return static_cast<double>(timegm(&tm) - *offset);
  // The local time as standard and as summer time: a time the zone skips
  // reads back as another, and one it repeats reads back both ways.
  std::optional<std::time_t> found;
  for (int dst : {0, 1}) {
    // A fresh copy for each pass, because mktime rewrites the fields it is given.
    std::tm asked = tm;
    asked.tm_isdst = dst;
    const std::time_t t = std::mktime(&asked);
    std::tm back{};
    if (t == static_cast<std::time_t>(-1) || !localtime_r(&t, &back)) continue;
    // In a zone without summer time the pass with dst 1 is dropped here, as its result reads back
    // with tm_isdst 0.
    if (back.tm_isdst != dst || back.tm_hour != *hour || back.tm_min != *minute ||
        back.tm_mday != *day)
      continue;
    if (found && *found != t) return std::nullopt;  // repeated: the offset must say which
    found = t;
  }
  if (!found) return std::nullopt;
  return static_cast<double>(*found);
}

std::string format_time(double t) {
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  // Split without the sign, which is printed once in front: -12600 gives 3 hours and 30 minutes,
  // written -03:30.
  const long abs_off = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', abs_off / 3600,
                abs_off % 3600 / 60);
  return std::string(text) + zone;
}

std::string format_left(double secs) {
  // Negative values and NaN both fail the comparison and count as 0.
  long long s = secs > 0 ? static_cast<long long>(secs) : 0;
  const long long d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, r = s % 60;
  // Only the unit directly below the largest is shown, and it is left out when zero: 93784 seconds
  // give "1d2h", while 86460 give "1d" without the odd minute.
  auto two = [](long long a, const char* ua, long long b, const char* ub) {
    std::string out = std::to_string(a) + ua;
    if (b > 0) out += std::to_string(b) + ub;
    return out;
  };
  if (d > 0) return two(d, "d", h, "h");
  if (h > 0) return two(h, "h", m, "m");
  if (m > 0) return two(m, "m", r, "s");
  return std::to_string(r) + "s";
}

}  // namespace talmer
