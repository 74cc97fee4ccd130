// The floating-point text that both the template formatting and the line
// protocol write. The digits come from std::to_chars (shortest round trip, or
// correctly rounded to a precision); this unit only lays them out.
#include "base/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace talmer {

namespace {

// The significant digits of |value| (no leading or trailing zeros, "0" for
// zero) and the position of the decimal point relative to them.
struct Digits {
  std::string digits;
  int point = 0;
};

std::string chars_of(double value, std::chars_format format, int precision, bool shortest) {
  // Fixed notation of the largest double has 309 integer digits.
  char small[512];
  std::string large;
  char* first = small;
  char* last = small + sizeof small;
  if (precision > 100) {
    large.resize(static_cast<size_t>(precision) + 400);
    first = large.data();
    last = first + large.size();
  }
  auto result = shortest ? std::to_chars(first, last, value, format)
                         : std::to_chars(first, last, value, format, precision);
  return std::string(first, result.ptr);
}

void strip_trailing_zeros(std::string& digits, size_t keep) {
  while (digits.size() > keep && digits.back() == '0') digits.pop_back();
}

// Exponent form: `significant` digits, or the shortest round trip when 0.
Digits scientific_digits(double magnitude, int significant) {
  std::string text =
      significant > 0 ? chars_of(magnitude, std::chars_format::scientific, significant - 1, false)
                      : chars_of(magnitude, std::chars_format::scientific, 0, true);
  size_t e = text.find('e');
  Digits d;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits += text[i];
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  d.point = exponent + 1;
  strip_trailing_zeros(d.digits, 1);
  return d;
}

// Fixed form with `decimals` digits after the point; no digits when it
// rounds to zero.
Digits fixed_digits(double magnitude, int decimals) {
  std::string text = chars_of(magnitude, std::chars_format::fixed, decimals, false);
  size_t dot = text.find('.');
  int integer_len = static_cast<int>(dot == std::string::npos ? text.size() : dot);
  if (dot != std::string::npos) text.erase(dot, 1);
  size_t lead = text.find_first_not_of('0');
  if (lead == std::string::npos) return Digits{"", -decimals};
  Digits d{text.substr(lead), integer_len - static_cast<int>(lead)};
  strip_trailing_zeros(d.digits, 0);
  return d;
}

// The digits of |value| that `code` asks for (lower case): `precision`
// significant digits for e and g, `precision` decimals for f, the shortest
// round trip for r.
Digits rounded_digits(double magnitude, char code, int precision) {
  switch (code) {
    case 'e':
    case 'g':
      return scientific_digits(magnitude, precision);
    case 'f':
      return fixed_digits(magnitude, precision);
    default:
      return scientific_digits(magnitude, 0);
  }
}

// Where the digits go: the decimal point after `point` digits (zeros before
// the digits when it is not positive), written from digit `start` (a
// negative one is a leading zero) to digit `end` (past the digits: trailing
// zeros), and the exponent when the form has one.
struct Placement {
  int point = 0;
  int start = 0;
  int end = 0;
  bool use_exp = false;
  int exponent = 0;
};

Placement place_digits(const Digits& d, char code, int precision, bool alternate, bool add_dot_0) {
  Placement p;
  p.point = d.point;
  p.end = static_cast<int>(d.digits.size());
  switch (code) {
    case 'e':
      p.use_exp = true;
      p.end = precision;
      break;
    case 'f':
      p.end = p.point + precision;
      break;
    case 'g':
      p.use_exp = p.point <= -4 || p.point > (add_dot_0 ? precision - 1 : precision);
      if (alternate) p.end = precision;
      break;
    default:
      p.use_exp = p.point <= -4 || p.point > 16;
      break;
  }
  if (p.use_exp) {
    p.exponent = p.point - 1;
    p.point = 1;
  }
  p.start = p.point <= 0 ? p.point - 1 : 0;
  p.end = std::max(p.end, (!p.use_exp && add_dot_0) ? p.point + 1 : p.point);
  return p;
}

// The mantissa (without a bare trailing point, unless `alternate`) and the
// exponent: a sign and at least two digits.
std::string placed_text(const Digits& d, const Placement& p, bool negative, bool upper,
                        bool alternate) {
  const int len = static_cast<int>(d.digits.size());
  std::string out = negative ? "-" : "";
  if (p.point <= 0) {
    out.append(static_cast<size_t>(p.point - p.start), '0');
    out += '.';
    out.append(static_cast<size_t>(-p.point), '0');
  }
  if (p.point > 0 && p.point <= len) {
    out += d.digits.substr(0, static_cast<size_t>(p.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(p.point));
  } else {
    out += d.digits;
  }
  if (len < p.point) {
    out.append(static_cast<size_t>(p.point - len), '0');
    out += '.';
    out.append(static_cast<size_t>(p.end - p.point), '0');
  } else {
    out.append(static_cast<size_t>(p.end - len), '0');
  }
  if (out.back() == '.' && !alternate) out.pop_back();
  if (p.use_exp) {
    out += upper ? 'E' : 'e';
    out += p.exponent < 0 ? '-' : '+';
    int magnitude_exp = std::abs(p.exponent);
    if (magnitude_exp < 10) out += '0';
    out += std::to_string(magnitude_exp);
  }
  return out;
}

}  // namespace

std::string double_text(double value, char code, int precision, bool alternate,
                        bool no_negative_zero, bool add_dot_0) {
  bool upper = code == 'E' || code == 'F' || code == 'G';
  code = static_cast<char>(upper ? code - 'A' + 'a' : code);
  if (std::isnan(value)) return upper ? "NAN" : "nan";
  bool negative = std::signbit(value);
  if (std::isinf(value)) return std::string(negative ? "-" : "") + (upper ? "INF" : "inf");

  // From here on e counts the digit before the point, and g has one at least.
  if (code == 'e') ++precision;
  if (code == 'g' && precision == 0) precision = 1;
  Digits d = rounded_digits(std::fabs(value), code, precision);
  if (no_negative_zero && (d.digits.empty() || d.digits == "0")) negative = false;
  return placed_text(d, place_digits(d, code, precision, alternate, add_dot_0), negative, upper,
                     alternate);
}

std::string float_repr(double value) {
  return double_text(value, 'r', 0, false, false, true);
}

}  // namespace talmer
