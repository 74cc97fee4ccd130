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

std::string repeat(std::string_view fill, long count) {
  std::string out;
  for (long i = 0; i < count; ++i) out += fill;
  return out;
}

// ---------------------------------------------------------------------------
// The format specification.

struct FormatSpec {
  std::string fill = " ";  // one code point, UTF-8 encoded
  char align = '>';
  char sign = 0;
  bool no_negative_zero = false;
  bool alternate = false;
  long width = -1;
  char grouping = 0;  // ',' or '_'
  int group_size = 3;
  long precision = -1;
  char type = 0;          // 0: none given for floats
  std::string type_text;  // the type as written, for messages
};

bool is_align(char c) {
  return c == '<' || c == '>' || c == '^' || c == '=';
}

// Reads decimal digits at `pos`; returns how many it read.
size_t read_number(std::string_view s, size_t& pos, long& out, const char* what) {
  size_t begin = pos;
  long value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    value = value * 10 + (s[pos] - '0');
    if (value > TEMPLATE_MAX_WIDTH) {
      throw TemplateError(std::string("Format ") + what + " exceeds the limit of " +
                          std::to_string(TEMPLATE_MAX_WIDTH));
    }
    ++pos;
  }
  out = value;
  return pos - begin;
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
    f.fill = std::string(s.substr(0, first));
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
    f.fill = "0";
    if (!given.align_given && kind != Kind::Text) f.align = '=';
    ++pos;
  }
}

// [width][grouping]["." precision]
void read_width_grouping_precision(std::string_view s, size_t& pos, FormatSpec& f) {
  if (read_number(s, pos, f.width, "width") == 0) f.width = -1;
  if (pos < s.size() && s[pos] == ',') {
    f.grouping = ',';
    ++pos;
  }
  if (pos < s.size() && s[pos] == '_') {
    if (f.grouping) throw TemplateError("Cannot specify both ',' and '_'.");
    f.grouping = '_';
    ++pos;
  }
  if (pos < s.size() && s[pos] == ',' && f.grouping == '_')
    throw TemplateError("Cannot specify both ',' and '_'.");
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (read_number(s, pos, f.precision, "precision") == 0)
      throw TemplateError("Format specifier missing precision");
  }
}

// [type]: what is left of the format, one code point at most.
void read_type(std::string_view s, size_t pos, Kind kind, FormatSpec& f) {
  std::string_view rest = s.substr(pos);
  if (code_points(rest) > 1) {
    throw TemplateError("Invalid format specifier '" + std::string(s) + "' for " + kind_name(kind));
  }
  if (!rest.empty()) {
    f.type_text = std::string(rest);
    f.type = rest.size() == 1 ? rest[0] : '\x7f';  // a multi-byte type is never valid
  } else {
    f.type_text = std::string(1, f.type);
  }
}

// Grouping goes with the decimal types; '_' also with the binary, octal and
// hexadecimal ones, in groups of four digits.
void check_grouping(FormatSpec& f) {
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
      throw TemplateError(std::string("Cannot specify '") + f.grouping + "' with '" + f.type_text +
                          "'.");
  }
}

// [[fill]align][sign]["z"]["#"]["0"][width][grouping]["." precision][type]
FormatSpec parse_spec(std::string_view s, Kind kind) {
  FormatSpec f;
  f.align = kind == Kind::Text ? '<' : '>';
  f.type = kind == Kind::Text ? 's' : kind == Kind::Integer ? 'd' : 0;
  size_t pos = 0;
  FillAlign given = read_fill_align(s, pos, f);
  read_flags(s, pos, kind, given, f);
  read_width_grouping_precision(s, pos, f);
  read_type(s, pos, kind, f);
  if (f.grouping) check_grouping(f);
  return f;
}

[[noreturn]] void unknown_type(const FormatSpec& f, Kind kind) {
  throw TemplateError("Unknown format code '" + f.type_text + "' for " + kind_name(kind));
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

struct NumberParts {
  bool negative = false;
  std::string prefix;  // 0x and friends
  std::string digits;  // the integer digits, grouped
  bool has_decimal = false;
  std::string remainder;  // fraction, exponent, percent sign, or a 'c' character
};

std::string lay_out_number(const FormatSpec& f, const NumberParts& n) {
  std::string sign;
  if (f.sign == '+') {
    sign = n.negative ? "-" : "+";
  } else if (f.sign == ' ') {
    sign = n.negative ? "-" : " ";
  } else if (n.negative) {
    sign = "-";
  }
  long non_digits = static_cast<long>(sign.size() + n.prefix.size() + (n.has_decimal ? 1 : 0) +
                                      code_points(n.remainder));
  long min_width = (f.fill == "0" && f.align == '=') ? f.width - non_digits : 0;
  int group = f.grouping ? f.group_size : 0;
  std::string grouped =
      n.digits.empty() ? "" : group_digits(n.digits, min_width, group, f.grouping);
  long padding = f.width - (non_digits + static_cast<long>(grouped.size()));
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
  std::string out = repeat(f.fill, left);
  out += sign;
  out += n.prefix;
  out += repeat(f.fill, inner);
  out += grouped;
  if (n.has_decimal) out += '.';
  out += n.remainder;
  out += repeat(f.fill, right);
  return out;
}

// ---------------------------------------------------------------------------
// Floating-point values: digits from double_text (number_text.h), laid out here.

std::string format_float(double value, const FormatSpec& f) {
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
  n.digits = std::string(body.substr(0, digits));
  n.has_decimal = digits < body.size() && body[digits] == '.';
  n.remainder = std::string(body.substr(digits + (n.has_decimal ? 1 : 0)));
  return lay_out_number(f, n);
}

// ---------------------------------------------------------------------------
// Integers and texts.

std::string format_integer(bool negative, uint64_t magnitude, const FormatSpec& f) {
  if (f.precision >= 0) throw TemplateError("Precision not allowed in integer format specifier");
  if (f.no_negative_zero)
    throw TemplateError("Negative zero coercion (z) not allowed in integer format specifier");
  NumberParts n;
  if (f.type == 'c') {
    if (f.sign) throw TemplateError("Sign not allowed with integer format specifier 'c'");
    if (f.alternate)
      throw TemplateError("Alternate form (#) not allowed with integer format specifier 'c'");
    if (negative || magnitude > 0x10FFFF) throw TemplateError("%c arg not in range(0x110000)");
    if (magnitude >= 0xD800 && magnitude <= 0xDFFF) {
      throw TemplateError("%c arg is a surrogate code point, which has no UTF-8 text");
    }
    n.remainder = utf8_encode(static_cast<uint32_t>(magnitude));
    return lay_out_number(f, n);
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
  n.digits.assign(buf, result.ptr);
  if (f.type == 'X')
    std::transform(n.digits.begin(), n.digits.end(), n.digits.begin(), [](char c) {
      return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    });
  n.negative = negative;
  if (f.alternate) n.prefix = prefix;
  return lay_out_number(f, n);
}

std::string format_text(std::string_view text, const FormatSpec& f) {
  if (f.sign == ' ') throw TemplateError("Space not allowed in string format specifier");
  if (f.sign) throw TemplateError("Sign not allowed in string format specifier");
  if (f.no_negative_zero)
    throw TemplateError("Negative zero coercion (z) not allowed in string format specifier");
  if (f.alternate) throw TemplateError("Alternate form (#) not allowed in string format specifier");
  if (f.align == '=') throw TemplateError("'=' alignment not allowed in string format specifier");
  if (f.precision >= 0) text = first_code_points(text, static_cast<size_t>(f.precision));
  long padding = f.width - static_cast<long>(code_points(text));
  long left = 0;
  if (padding > 0 && f.align == '>') left = padding;
  if (padding > 0 && f.align == '^') left = padding / 2;
  std::string out = repeat(f.fill, left);
  out += text;
  out += repeat(f.fill, std::max(0L, padding - left));
  return out;
}

std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string format_text_value(std::string_view text, std::string_view format_str) {
  FormatSpec f = parse_spec(format_str, Kind::Text);
  if (f.type != 's') unknown_type(f, Kind::Text);
  return format_text(text, f);
}

}  // namespace

std::string value_text(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return float_repr(value.get<double>());
  return json_text(value);
}

std::string format_value(const Json& value, std::string_view format_str) {
  if (format_str.empty()) return value_text(value);
  if (value.is_number_float()) {
    FormatSpec f = parse_spec(format_str, Kind::Float);
    switch (f.type) {
      case 0:
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'n':
      case '%':
        return format_float(value.get<double>(), f);
      default:
        unknown_type(f, Kind::Float);
    }
  }
  if (value.is_number_integer()) {
    FormatSpec f = parse_spec(format_str, Kind::Integer);
    bool is_unsigned = value.is_number_unsigned();
    switch (f.type) {
      case 'b':
      case 'c':
      case 'd':
      case 'o':
      case 'x':
      case 'X':
      case 'n': {
        if (is_unsigned) return format_integer(false, value.get<uint64_t>(), f);
        int64_t v = value.get<int64_t>();
        uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
        return format_integer(v < 0, magnitude, f);
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case '%':
        return format_float(is_unsigned ? static_cast<double>(value.get<uint64_t>())
                                        : static_cast<double>(value.get<int64_t>()),
                            f);
      default:
        unknown_type(f, Kind::Integer);
    }
  }
  if (value.is_string()) return format_text_value(value.get_ref<const std::string&>(), format_str);
  return format_text_value(json_text(value), format_str);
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

// A JSON text and a text served as a view take one path, so both fill alike;
// neither is copied on the way into `out`.
void append_value(std::string& out, const TemplateValue& value, std::string_view format_str) {
  std::string_view text;
  if (const auto* json = std::get_if<std::reference_wrapper<const Json>>(&value)) {
    const Json& v = *json;
    if (!v.is_string()) {
      out += format_value(v, format_str);
      return;
    }
    text = v.get_ref<const std::string&>();
  } else {
    text = std::get<std::string_view>(value);
  }
  if (format_str.empty()) {
    out += text;
  } else {
    out += format_text_value(text, format_str);
  }
}

// Appends the text of a field: the value its key names, formatted as it says.
void append_field(std::string& out, const Field& field, const TemplateValues& values) {
  const std::string_view key = field.key;
  if (key.empty()) {
    throw TemplateError("Empty field name at offset " + std::to_string(field.offset) +
                        " of the template: fields must name a key");
  }
  if (std::all_of(key.begin(), key.end(), [](char k) { return k >= '0' && k <= '9'; })) {
    throw TemplateError("Numeric field name '" + std::string(key) +
                        "': fields must name a key, positional values do not exist");
  }
  std::optional<TemplateValue> value = values.find(key);
  if (!value) throw TemplateError("Missing key '" + std::string(key) + "' for the template");
  try {
    append_value(out, *value, field.format);
  } catch (const TemplateError& e) {
    throw TemplateError("Cannot format the field '" + std::string(key) + "' with '" +
                        std::string(field.format) + "': " + e.what());
  }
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

std::string fill_template(std::string_view tmpl, const TemplateValues& values) {
  std::string out;
  size_t i = 0;
  const size_t n = tmpl.size();
  while (i < n) {
    // find_first_of would search its two braces once per character.
    size_t brace = i;
    while (brace < n && tmpl[brace] != '{' && tmpl[brace] != '}') ++brace;
    out.append(tmpl.substr(i, brace - i));
    i = brace;
    if (i == n) break;
    if (i + 1 < n && tmpl[i + 1] == tmpl[i]) {  // "{{" or "}}"
      out += tmpl[i];
      i += 2;
      continue;
    }
    if (tmpl[i] == '}')
      throw TemplateError("Single '}' at offset " + std::to_string(i) + " of the template");
    append_field(out, read_field(tmpl, i), values);
  }
  return out;
}

std::string fill_template(std::string_view tmpl, const Json& values) {
  return fill_template(tmpl, JsonObjectValues(values));
}

}  // namespace talmer
