// Template filling and the number formatting behind it. The text of every
// floating-point number comes from double_text (number_text.h); the layout
// around it (sign, padding, grouping, percent) and the integer forms follow
// the format mini-language that operators write their templates in.
#include "rule/template.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/number_text.h"

namespace talmer {

namespace {

enum class Kind { Text, Integer, Float };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a text value";
    case Kind::Integer:
      return "an integer value";
    case Kind::Float:
      return "a float value";
  }
  return "a value";
}

// ---------------------------------------------------------------------------
// UTF-8 helpers: widths and precisions count code points.

size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view first_code_points(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    pos += std::min(utf8_sequence_length(static_cast<unsigned char>(s[pos])), s.size() - pos);
  }
  return s.substr(0, pos);
}

std::string utf8_encode(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void append_repeated(std::string& out, std::string_view fill, long count) {
  if (count <= 0) return;
  if (fill.size() == 1) {
    out.append(static_cast<size_t>(count), fill[0]);
    return;
  }
  for (long i = 0; i < count; ++i) out += fill;
}

// ---------------------------------------------------------------------------
// The format specification.

// Plain data, so that a compiled template holds three per field cheaply.
struct FormatSpec {
  char fill_bytes[4] = {' '};  // one code point, UTF-8 encoded
  uint8_t fill_size = 1;
  char align = '>';
  char sign = 0;
  bool no_negative_zero = false;
  bool alternate = false;
  long width = -1;
  char grouping = 0;  // ',' or '_'
  int group_size = 3;
  long precision = -1;
  char type = 0;  // 0: none given for floats

  std::string_view fill() const { return {fill_bytes, fill_size}; }
  void set_fill(std::string_view code_point) {
    fill_size = static_cast<uint8_t>(std::min(code_point.size(), sizeof fill_bytes));
    std::copy_n(code_point.begin(), fill_size, fill_bytes);
  }
};

// The first refusal met while reading a field's format, or none. A field's
// format is read for every kind of value when its template is compiled, and
// most kinds refuse most formats: refusals are values here, raised only when
// a value of that kind comes to be formatted.
using Refusal = std::optional<std::string>;

bool is_align(char c) {
  return c == '<' || c == '>' || c == '^' || c == '=';
}

// Reads decimal digits at `pos`, and tells in `count` how many it read.
Refusal read_number(std::string_view s, size_t& pos, long& out, size_t& count, const char* what) {
  size_t begin = pos;
  long value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    if (value > TEMPLATE_MAX_WIDTH) {
      return std::string("Format ") + what + " exceeds the limit of " +
             std::to_string(TEMPLATE_MAX_WIDTH);
    }
    ++pos;
  }
  out = value;
  count = pos - begin;
  return std::nullopt;
}

// [[fill]align]: a fill is one code point, and stands only before an
// alignment. Tells whether a fill and an alignment were given.
struct FillAlign {
  bool fill_given = false;
  bool align_given = false;
};
FillAlign read_fill_align(std::string_view s, size_t& pos, FormatSpec& f) {
  size_t first =
      s.empty() ? 0 : std::min(utf8_sequence_length(static_cast<unsigned char>(s[0])), s.size());
  if (s.size() > first && is_align(s[first])) {
    f.set_fill(s.substr(0, first));
    f.align = s[first];
    pos = first + 1;
    return {true, true};
  }
  if (!s.empty() && is_align(s[0])) {
    f.align = s[0];
    pos = 1;
    return {false, true};
  }
  return {};
}

// [sign]["z"]["#"]["0"]: a leading zero pads with zeros between the sign and
// the digits, unless a fill or an alignment says otherwise.
void read_flags(std::string_view s, size_t& pos, Kind kind, FillAlign given, FormatSpec& f) {
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ')) f.sign = s[pos++];
  if (pos < s.size() && s[pos] == 'z') {
    f.no_negative_zero = true;
    ++pos;
  }
  if (pos < s.size() && s[pos] == '#') {
    f.alternate = true;
    ++pos;
  }
  if (!given.fill_given && pos < s.size() && s[pos] == '0') {
    f.set_fill("0");
    if (!given.align_given && kind != Kind::Text) f.align = '=';
    ++pos;
  }
}

// [width][grouping]["." precision]
Refusal read_width_grouping_precision(std::string_view s, size_t& pos, FormatSpec& f) {
  size_t digits = 0;
  if (Refusal r = read_number(s, pos, f.width, digits, "width")) return r;
  if (digits == 0) f.width = -1;
  if (pos < s.size() && s[pos] == ',') {
    f.grouping = ',';
    ++pos;
  }
  if (pos < s.size() && s[pos] == '_') {
    if (f.grouping) return "Cannot specify both ',' and '_'.";
    f.grouping = '_';
    ++pos;
  }
  if (pos < s.size() && s[pos] == ',' && f.grouping == '_')
    return "Cannot specify both ',' and '_'.";
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (Refusal r = read_number(s, pos, f.precision, digits, "precision")) return r;
    if (digits == 0) return "Format specifier missing precision";
  }
  return std::nullopt;
}

// [type]: what is left of the format, one code point at most. `type_text`
// is the type as written, for refusals; it points into `s` or at a constant.
Refusal read_type(std::string_view s, size_t pos, Kind kind, FormatSpec& f,
                  std::string_view& type_text) {
  std::string_view rest = s.substr(pos);
  if (code_points(rest) > 1) {
    return "Invalid format specifier '" + std::string(s) + "' for " + kind_name(kind);
  }
  if (!rest.empty()) {
    type_text = rest;
    f.type = rest.size() == 1 ? rest[0] : '\x7f';  // a multi-byte type is never valid
  } else {
    static constexpr char DEFAULT_TYPES[] = {'s', 'd', '\0'};
    type_text = std::string_view(f.type == 's'   ? DEFAULT_TYPES
                                 : f.type == 'd' ? DEFAULT_TYPES + 1
                                                 : DEFAULT_TYPES + 2,
                                 1);
  }
  return std::nullopt;
}

// Grouping goes with the decimal types; '_' also with the binary, octal and
// hexadecimal ones, in groups of four digits.
Refusal check_grouping(FormatSpec& f, std::string_view type_text) {
  switch (f.type) {
    case 'd':
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'G':
    case '%':
    case 'F':
    case 0:
      break;
    case 'b':
    case 'o':
    case 'x':
    case 'X':
      if (f.grouping == '_') {
        f.group_size = 4;
        break;
      }
      [[fallthrough]];
    default:
      return std::string("Cannot specify '") + f.grouping + "' with '" + std::string(type_text) +
             "'.";
  }
  return std::nullopt;
}

// [[fill]align][sign]["z"]["#"]["0"][width][grouping]["." precision][type]
Refusal parse_spec(std::string_view s, Kind kind, FormatSpec& f, std::string_view& type_text) {
  f.align = kind == Kind::Text ? '<' : '>';
  f.type = kind == Kind::Text ? 's' : kind == Kind::Integer ? 'd' : 0;
  size_t pos = 0;
  FillAlign given = read_fill_align(s, pos, f);
  read_flags(s, pos, kind, given, f);
  if (Refusal r = read_width_grouping_precision(s, pos, f)) return r;
  if (Refusal r = read_type(s, pos, kind, f, type_text)) return r;
  if (f.grouping) return check_grouping(f, type_text);
  return std::nullopt;
}

std::string unknown_type(std::string_view type_text, Kind kind) {
  return "Unknown format code '" + std::string(type_text) + "' for " + kind_name(kind);
}

// ---------------------------------------------------------------------------
// Number layout: [padding][sign][prefix][padding][grouped digits][.][rest][padding]

// Groups `digits` from the right, padding with zeros to at least `min_width`
// characters (separators included) when zero padding is asked for.
std::string group_digits(std::string_view digits, long min_width, int group, char sep) {
  std::string reversed;
  long remaining = static_cast<long>(digits.size());
  size_t end = digits.size();
  bool use_sep = false;
  auto take = [&](long len) {
    long zeros = std::max(0L, len - remaining);
    long chars = std::max(0L, std::min(remaining, len));
    if (use_sep) reversed += sep;
    for (long i = 0; i < chars; ++i) reversed += digits[--end];
    reversed.append(static_cast<size_t>(zeros), '0');
    remaining -= chars;
  };
  bool done = false;
  if (group > 0) {
    while (true) {
      long len = std::min<long>(group, std::max({remaining, min_width, 1L}));
      take(len);
      use_sep = true;
      min_width -= len;
      if (remaining <= 0 && min_width <= 0) {
        done = true;
        break;
      }
      min_width -= 1;
    }
  }
  if (!done) take(std::max({remaining, min_width, 1L}));
  return std::string(reversed.rbegin(), reversed.rend());
}

// Views into the text of a number, which its caller keeps.
struct NumberParts {
  bool negative = false;
  std::string_view prefix;  // 0x and friends
  std::string_view digits;  // the integer digits, not yet grouped
  bool has_decimal = false;
  std::string_view remainder;  // fraction, exponent, percent sign, or a 'c' character
};

void lay_out_number(std::string& out, const FormatSpec& f, const NumberParts& n) {
  std::string_view sign;
  if (f.sign == '+') {
    sign = n.negative ? "-" : "+";
  } else if (f.sign == ' ') {
    sign = n.negative ? "-" : " ";
  } else if (n.negative) {
    sign = "-";
  }
  long non_digits = static_cast<long>(sign.size() + n.prefix.size() + (n.has_decimal ? 1 : 0) +
                                      code_points(n.remainder));
  long min_width = (f.fill() == "0" && f.align == '=') ? f.width - non_digits : 0;
  // Without grouping the digits go out as they are, after the zeros that pad
  // them to min_width.
  std::string grouped_text;
  std::string_view grouped = n.digits;
  long zeros = 0;
  if (!n.digits.empty() && f.grouping) {
    grouped_text = group_digits(n.digits, min_width, f.group_size, f.grouping);
    grouped = grouped_text;
  } else if (!n.digits.empty()) {
    zeros = std::max(0L, min_width - static_cast<long>(n.digits.size()));
  }
  long padding = f.width - (non_digits + zeros + static_cast<long>(grouped.size()));
  long left = 0, inner = 0, right = 0;
  if (padding > 0) {
    switch (f.align) {
      case '<':
        right = padding;
        break;
      case '^':
        left = padding / 2;
        right = padding - left;
        break;
      case '=':
        inner = padding;
        break;
      default:
        left = padding;
        break;
    }
  }
  append_repeated(out, f.fill(), left);
  out += sign;
  out += n.prefix;
  append_repeated(out, f.fill(), inner);
  out.append(static_cast<size_t>(zeros), '0');
  out += grouped;
  if (n.has_decimal) out += '.';
  out += n.remainder;
  append_repeated(out, f.fill(), right);
}

// ---------------------------------------------------------------------------
// Floating-point values: digits from double_text (number_text.h), laid out here.

void append_float(std::string& out, double value, const FormatSpec& f) {
  char type = f.type;
  long precision = f.precision;
  long default_precision = 6;
  bool add_dot_0 = false;
  if (type == 0) {
    add_dot_0 = true;
    type = 'r';
    default_precision = 0;
  }
  if (type == 'n') type = 'g';
  bool percent = type == '%';
  if (percent) {
    type = 'f';
    value *= 100;
  }
  if (precision < 0) {
    precision = default_precision;
  } else if (type == 'r') {
    type = 'g';
  }
  std::string text = double_text(value, type, static_cast<int>(precision), f.alternate,
                                 f.no_negative_zero, add_dot_0);
  if (percent) text += '%';

  NumberParts n;
  std::string_view body = text;
  if (!body.empty() && body[0] == '-') {
    n.negative = true;
    body.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
  n.digits = body.substr(0, digits);
  n.has_decimal = digits < body.size() && body[digits] == '.';
  n.remainder = body.substr(digits + (n.has_decimal ? 1 : 0));
  lay_out_number(out, f, n);
}

// ---------------------------------------------------------------------------
// Integers and texts.

bool is_integer_type(char type) {
  switch (type) {
    case 'b':
    case 'c':
    case 'd':
    case 'o':
    case 'x':
    case 'X':
    case 'n':
      return true;
    default:
      return false;
  }
}

bool is_float_type(char type) {
  switch (type) {
    case 0:
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'n':
    case '%':
      return true;
    default:
      return false;
  }
}

// What an integer type refuses whatever the value; only c's range is left
// for the value to fail.
Refusal check_integer_spec(const FormatSpec& f) {
  if (f.precision >= 0) return "Precision not allowed in integer format specifier";
  if (f.no_negative_zero)
    return "Negative zero coercion (z) not allowed in integer format specifier";
  if (f.type == 'c') {
    if (f.sign) return "Sign not allowed with integer format specifier 'c'";
    if (f.alternate) return "Alternate form (#) not allowed with integer format specifier 'c'";
  }
  return std::nullopt;
}

void append_integer(std::string& out, bool negative, uint64_t magnitude, const FormatSpec& f) {
  NumberParts n;
  if (f.type == 'c') {
    if (negative || magnitude > 0x10FFFF) throw TemplateError("%c arg not in range(0x110000)");
    if (magnitude >= 0xD800 && magnitude <= 0xDFFF) {
      throw TemplateError("%c arg is a surrogate code point, which has no UTF-8 text");
    }
    const std::string character = utf8_encode(static_cast<uint32_t>(magnitude));
    n.remainder = character;
    lay_out_number(out, f, n);
    return;
  }
  int base = 10;
  const char* prefix = "";
  switch (f.type) {
    case 'b':
      base = 2;
      prefix = "0b";
      break;
    case 'o':
      base = 8;
      prefix = "0o";
      break;
    case 'x':
      base = 16;
      prefix = "0x";
      break;
    case 'X':
      base = 16;
      prefix = "0X";
      break;
    default:
      break;
  }
  char buf[65];
  auto result = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  if (f.type == 'X')
    std::transform(buf, result.ptr, buf, [](char c) {
      return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    });
  n.digits = std::string_view(buf, static_cast<size_t>(result.ptr - buf));
  n.negative = negative;
  if (f.alternate) n.prefix = prefix;
  lay_out_number(out, f, n);
}

// What a text refuses whatever the text.
Refusal check_text_spec(const FormatSpec& f) {
  if (f.sign == ' ') return "Space not allowed in string format specifier";
  if (f.sign) return "Sign not allowed in string format specifier";
  if (f.no_negative_zero)
    return "Negative zero coercion (z) not allowed in string format specifier";
  if (f.alternate) return "Alternate form (#) not allowed in string format specifier";
  if (f.align == '=') return "'=' alignment not allowed in string format specifier";
  return std::nullopt;
}

void append_text(std::string& out, std::string_view text, const FormatSpec& f) {
  if (f.precision >= 0) text = first_code_points(text, static_cast<size_t>(f.precision));
  long padding = f.width - static_cast<long>(code_points(text));
  long left = 0;
  if (padding > 0 && f.align == '>') left = padding;
  if (padding > 0 && f.align == '^') left = padding / 2;
  append_repeated(out, f.fill(), left);
  out += text;
  append_repeated(out, f.fill(), padding - left);
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Values by kind, under a format read for their kind.

// Texts and the JSON values that show as their JSON text are one kind.
Kind kind_of(const Json& value) {
  if (value.is_number_float()) return Kind::Float;
  if (value.is_number_integer()) return Kind::Integer;
  return Kind::Text;
}

// A format as read for one kind: everything that can refuse it
// without looking at the value, in the order the formatting would meet it.
Refusal checked_spec(std::string_view format_str, Kind kind, FormatSpec& f) {
  std::string_view type_text;
  if (Refusal r = parse_spec(format_str, kind, f, type_text)) return r;
  switch (kind) {
    case Kind::Float:
      if (!is_float_type(f.type)) return unknown_type(type_text, kind);
      return std::nullopt;
    case Kind::Integer:
      if (is_integer_type(f.type)) return check_integer_spec(f);
      // The float types but for none and n, which an integer reads as d.
      if (!is_float_type(f.type) || f.type == 0 || f.type == 'n') {
        return unknown_type(type_text, kind);
      }
      return std::nullopt;
    case Kind::Text:
      if (f.type != 's') return unknown_type(type_text, kind);
      return check_text_spec(f);
  }
  return std::nullopt;
}

// A number under a format checked for its kind.
void append_number(std::string& out, const Json& value, const FormatSpec& f) {
  if (value.is_number_float()) {
    append_float(out, value.get<double>(), f);
    return;
  }
  const bool is_unsigned = value.is_number_unsigned();
  if (!is_integer_type(f.type)) {
    append_float(out,
                 is_unsigned ? static_cast<double>(value.get<uint64_t>())
                             : static_cast<double>(value.get<int64_t>()),
                 f);
    return;
  }
  if (is_unsigned) {
    append_integer(out, false, value.get<uint64_t>(), f);
    return;
  }
  int64_t v = value.get<int64_t>();
  uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  append_integer(out, v < 0, magnitude, f);
}

void append_value_text(std::string& out, const Json& value) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_number_integer()) {
    char buf[24];
    auto result = value.is_number_unsigned()
                      ? std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>())
                      : std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
    out.append(buf, result.ptr);
  } else if (value.is_number_float()) {
    out += float_repr(value.get<double>());
  } else {
    out += json_text(value);
  }
}

}  // namespace

std::string value_text(const Json& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

std::string format_value(const Json& value, std::string_view format_str) {
  if (format_str.empty()) return value_text(value);
  const Kind kind = kind_of(value);
  FormatSpec f;
  if (Refusal r = checked_spec(format_str, kind, f)) throw TemplateError(*r);
  std::string out;
  if (kind != Kind::Text) {
    append_number(out, value, f);
  } else if (value.is_string()) {
    append_text(out, value.get_ref<const std::string&>(), f);
  } else {
    append_text(out, json_text(value), f);
  }
  return out;
}

namespace {

// One replacement field of a template: {key} or {key:format}. Both point
// into the template.
struct Field {
  size_t offset = 0;  // of its opening brace
  std::string_view key;
  std::string_view format;
};

std::string unpaired_brace(size_t offset) {
  return "Unpaired '{' at offset " + std::to_string(offset) + " of the template";
}

// Reads the field whose opening brace is at `i`, up to and past its closing
// brace. Refuses what the mini-language has and we do not: index and
// attribute access, conversions, nested fields.
Field read_field(std::string_view tmpl, size_t& i) {
  const size_t n = tmpl.size();
  Field field;
  field.offset = i++;
  const size_t key_start = i;
  // A character test, not string_view::find: that is a library call per character.
  auto ends_key = [](char c) {
    return c == '}' || c == ':' || c == '!' || c == '{' || c == '[' || c == '.';
  };
  while (i < n && !ends_key(tmpl[i])) ++i;
  if (i >= n) throw TemplateError(unpaired_brace(field.offset));
  field.key = tmpl.substr(key_start, i - key_start);
  switch (tmpl[i]) {
    case '{':
      throw TemplateError("Unexpected '{' in the field name at offset " +
                          std::to_string(field.offset) + " of the template");
    case '[':
    case '.':
      throw TemplateError("Index and attribute access are not supported in the field '" +
                          std::string(tmpl.substr(key_start, i + 1 - key_start)) + "...'");
    case '!':
      throw TemplateError("Conversions are not supported in the field '" + std::string(field.key) +
                          "!...'");
    default:
      break;
  }
  if (tmpl[i] == ':') {
    size_t spec_start = ++i;
    while (i < n && tmpl[i] != '}' && tmpl[i] != '{') ++i;
    if (i >= n) throw TemplateError(unpaired_brace(field.offset));
    if (tmpl[i] == '{') {
      throw TemplateError("Nested fields in the format specification of the field '" +
                          std::string(field.key) + "' are not supported");
    }
    field.format = tmpl.substr(spec_start, i - spec_start);
  }
  ++i;  // the closing brace
  return field;
}

// The name check comes after the field is read whole, so a field that is
// both unnamed and unclosed says it is unclosed.
std::optional<std::string> name_fault(const Field& field) {
  const std::string_view key = field.key;
  if (key.empty()) {
    return "Empty field name at offset " + std::to_string(field.offset) +
           " of the template: fields must name a key";
  }
  if (std::all_of(key.begin(), key.end(), [](char k) { return k >= '0' && k <= '9'; })) {
    return "Numeric field name '" + std::string(key) +
           "': fields must name a key, positional values do not exist";
  }
  return std::nullopt;
}

std::string cannot_format(std::string_view key, std::string_view format, std::string_view why) {
  constexpr std::string_view parts[] = {"Cannot format the field '", "' with '", "': "};
  std::string out;
  out.reserve(parts[0].size() + key.size() + parts[1].size() + format.size() + parts[2].size() +
              why.size());
  out.append(parts[0]).append(key).append(parts[1]).append(format).append(parts[2]).append(why);
  return out;
}

// A field's format specification as read for one kind of value: the layout,
// or the whole message the field raises for a value of that kind.
struct KindSpec {
  std::optional<FormatSpec> spec;
  std::string error;
};

KindSpec read_kind_spec(const Field& field, Kind kind) {
  KindSpec spec;
  FormatSpec f;
  if (Refusal r = checked_spec(field.format, kind, f)) {
    spec.error = cannot_format(field.key, field.format, *r);
  } else {
    spec.spec = std::move(f);
  }
  return spec;
}

// The members of a JSON object; any other value names nothing.
class JsonObjectValues final : public TemplateValues {
 public:
  explicit JsonObjectValues(const Json& values) : values_(values) {}

  std::optional<TemplateValue> find(std::string_view key) const override {
    if (!values_.is_object()) return std::nullopt;
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return std::cref(*it);
  }

 private:
  const Json& values_;
};

}  // namespace

// The literal text before a field, a fault or the end, then that field or
// fault. Texts are kept as places in the template's own strings, so that a
// copied Template needs no fixing and building one allocates little.
struct Template::Piece {
  enum class Then { End, Field, Fault };
  size_t literal_begin = 0;  // in literals_
  size_t literal_size = 0;
  Then then = Then::End;
  size_t key_begin = 0;  // in text_
  size_t key_size = 0;
  size_t format_begin = 0;  // in text_; none when format_size is 0
  size_t format_size = 0;
  size_t specs = 0;  // in specs_, for a field with a format
};

// A field's format specification read for each Kind, in the order of Kind.
struct Template::FieldSpecs {
  KindSpec by_kind[3];
};

Template::Template() = default;
Template::Template(const Template&) = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(const Template&) = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Template::Template(std::string_view text) : text_(text) {
  const std::string_view tmpl = text_;
  const size_t n = tmpl.size();
  // Every piece but the last ends at a '{'; room for all of them keeps the
  // pieces from moving while they are built in place.
  const size_t opening = static_cast<size_t>(std::count(tmpl.begin(), tmpl.end(), '{'));
  pieces_.reserve(1 + opening);
  literals_.reserve(n);
  Piece* piece = &pieces_.emplace_back();
  auto fault = [&](std::string message) {
    piece->literal_size = literals_.size() - piece->literal_begin;
    piece->then = Piece::Then::Fault;
    fault_ = std::move(message);
  };
  size_t i = 0;
  while (i < n) {
    // find_first_of would search its two braces once per character.
    size_t brace = i;
    while (brace < n && tmpl[brace] != '{' && tmpl[brace] != '}') ++brace;
    literals_.append(tmpl.substr(i, brace - i));
    i = brace;
    if (i == n) break;
    if (i + 1 < n && tmpl[i + 1] == tmpl[i]) {  // "{{" or "}}"
      literals_ += tmpl[i];
      i += 2;
      continue;
    }
    if (tmpl[i] == '}') {
      fault("Single '}' at offset " + std::to_string(i) + " of the template");
      return;
    }
    Field field;
    try {
      field = read_field(tmpl, i);
    } catch (const TemplateError& e) {
      fault(e.what());
      return;
    }
    if (std::optional<std::string> message = name_fault(field)) {
      fault(std::move(*message));
      return;
    }
    if (specs_.empty() && !field.format.empty()) specs_.reserve(opening);
    end_piece_with_field(*piece, field.key, field.format);
    piece = &pieces_.emplace_back();
    piece->literal_begin = literals_.size();
  }
  piece->literal_size = literals_.size() - piece->literal_begin;
  if (piece->literal_size == 0) pieces_.pop_back();
}

// Ends `piece` with the field of `key` and `format` (views into text_),
// its format read for every kind of value.
void Template::end_piece_with_field(Piece& piece, std::string_view key, std::string_view format) {
  piece.literal_size = literals_.size() - piece.literal_begin;
  piece.then = Piece::Then::Field;
  piece.key_begin = static_cast<size_t>(key.data() - text_.data());
  piece.key_size = key.size();
  if (format.empty()) return;
  piece.format_begin = static_cast<size_t>(format.data() - text_.data());
  piece.format_size = format.size();
  piece.specs = specs_.size();
  FieldSpecs& specs = specs_.emplace_back();
  Field field;
  field.key = key;
  field.format = format;
  for (Kind kind : {Kind::Text, Kind::Integer, Kind::Float}) {
    specs.by_kind[static_cast<int>(kind)] = read_kind_spec(field, kind);
  }
}

// A JSON text and a text served as a view take one path, so both fill alike;
// neither is copied on the way into `out`.
void Template::append_field(std::string& out, const Piece& piece,
                            const TemplateValues& values) const {
  const std::string_view key(text_.data() + piece.key_begin, piece.key_size);
  std::optional<TemplateValue> value = values.find(key);
  if (!value) throw TemplateError("Missing key '" + std::string(key) + "' for the template");
  const Json* json = nullptr;
  std::string_view text;
  if (const auto* ref = std::get_if<std::reference_wrapper<const Json>>(&*value)) {
    json = &ref->get();
    if (json->is_string()) {
      text = json->get_ref<const std::string&>();
      json = nullptr;
    }
  } else {
    text = std::get<std::string_view>(*value);
  }
  if (piece.format_size == 0) {
    if (json) {
      append_value_text(out, *json);
    } else {
      out += text;
    }
    return;
  }
  const Kind kind = json ? kind_of(*json) : Kind::Text;
  const KindSpec& spec = specs_[piece.specs].by_kind[static_cast<int>(kind)];
  if (!spec.spec) throw TemplateError(spec.error);
  try {
    if (!json) {
      append_text(out, text, *spec.spec);
    } else if (kind == Kind::Text) {
      append_text(out, json_text(*json), *spec.spec);
    } else {
      append_number(out, *json, *spec.spec);
    }
  } catch (const TemplateError& e) {
    const std::string_view format(text_.data() + piece.format_begin, piece.format_size);
    throw TemplateError(cannot_format(key, format, e.what()));
  }
}

void Template::fill_into(std::string& out, const TemplateValues& values) const {
  for (const Piece& piece : pieces_) {
    out.append(literals_, piece.literal_begin, piece.literal_size);
    switch (piece.then) {
      case Piece::Then::End:
        break;
      case Piece::Then::Field:
        append_field(out, piece, values);
        break;
      case Piece::Then::Fault:
        throw TemplateError(fault_);
    }
  }
}

std::string Template::fill(const TemplateValues& values) const {
  std::string out;
  // The literal text and a little for each field is most texts whole.
  out.reserve(literals_.size() + 16 * pieces_.size());
  fill_into(out, values);
  return out;
}

std::string Template::fill(const Json& values) const {
  return fill(JsonObjectValues(values));
}

std::optional<std::string> Template::fault() const {
  if (pieces_.empty() || pieces_.back().then != Piece::Then::Fault) return std::nullopt;
  return fault_;
}

std::string fill_template(std::string_view tmpl, const TemplateValues& values) {
  return Template(tmpl).fill(values);
}

std::string fill_template(std::string_view tmpl, const Json& values) {
  return Template(tmpl).fill(values);
}

}  // namespace talmer
