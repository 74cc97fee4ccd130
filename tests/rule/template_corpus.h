// A large, deterministic set of (template, values) cases for holding template
// filling to the texts and error messages it gave when template_corpus.inc
// was recorded. Every case is made from its index alone, with a PRNG of our
// own, so the set is the same on every compiler and standard library and any
// one case can be rebuilt to show it.
//
// The set: every format specification of template_cases.inc against values of
// every kind, the templates of that table, then random templates of literal
// runs, escaped and single braces, fields with good and bad names, good and
// random format specifications, and missing keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talmer::template_corpus {

inline constexpr size_t CASE_COUNT = 120000;
inline constexpr size_t CHUNK_SIZE = 1000;
// Cases kept verbatim in the record, so that a failing chunk shows readable
// differences; long texts are left out.
inline constexpr size_t VERBATIM_EVERY = 397;
inline constexpr size_t VERBATIM_MAX_TEXT = 400;

struct Case {
  std::string tmpl;
  Json values;
};

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool percent(size_t p) { return below(100) < p; }
  template <typename T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  uint64_t state_;
};

// The format specifications of template_cases.inc as it stood when the record
// was made, frozen here so that a new row there leaves this set alone.
inline constexpr const char* TABLE_SPECS[] = {
    "",         ".0f",      ".1f",  ".2f",      "e",       ".3e",     "g",       ".3g",
    ".3",       "%",        "n",    "#",        "f",       "F",       ".10f",    "#.0f",
    ".0e",      "#.0e",     "E",    ".2E",      ".1g",     ".10g",    "#g",      "#.3g",
    "G",        ".3G",      ".1",   ".0",       "#.3",     ".3n",     ".1%",     "+",
    " ",        "-",        "+.2f", " .2f",     "-.2f",    "10",      "<10",     "^10",
    "=10",      ">10",      "010",  "010.2f",   "+010.2f", "*^12.3f", "*<12",    ">12.3e",
    "x=+12.1f", "é^11.1f",  ",",    "_",        ",.2f",    "_.2f",    "015,.2f", "012_.1f",
    "0=15,.2f", "0>15,.2f", ",g",   ",e",       ",.0%",    ",.3",     "z",       "z.1f",
    "z.2e",     "z.0f",     "z.3g", "z#010.3f", "#012.0f", "0<8",     "0>8",     "0^8",
    "0=8",      "08",       "16",   "0",        "00",      "+g",      " e",      "d",
    "x",        "X",        "c",    "s",        "b",       "o",       ",n",      "_n",
    ".f",       ".2fx",     ",_",   "_,",       "=",       "^^",      "é",       "10.2ff",
    "+-f",      "#z.1f",    "#x",   "#o",       "_x",      "<5c",     "^5c",     "05c",
    "+c",       "#c",       ",c",   "#b",       "#X",      "#012x",   "#012_x",  "#012_X",
    "_b",       "_o",       "#_o",  ",x",       ",b",      "*=10",    "+010",    "-010",
    " 010",     "+08,",     "08,",  "09,",      "010,",    "0=10,",   "0>10,",   "x=10,",
    "0<10",     "_d",       ",d",   "010n",     "zd",      ".2",      ".2d",     ".0%",
    "_.1e",     "r",        "i",    "08.2f",    "^9",      "*^10",    "x>8s",    "·^9",
    "05",       "010s",     ".2s",  "8.3",      "^10.1",   ".s",      "010=",
};

// The templates of template_cases.inc's TEMPLATE_CASE rows, frozen likewise.
struct TableTemplate {
  const char* tmpl;
  const char* values;
};
inline constexpr TableTemplate TABLE_TEMPLATES[] = {
    {"{obj} at {measure} (critical {critical})",
     R"({"obj": "disk0", "measure": 93.25, "critical": 90.0})"},
    {"{obj} at {measure} (critical {critical})",
     R"({"obj": "disk0", "measure": 93.25, "critical": 95})"},
    {"{obj} at {measure:.2f} (critical {critical})",
     R"({"obj": "disk0", "measure": 93.25, "critical": 90.0})"},
    {"{measure:.1f}/{warning:.1f}", R"({"measure": 87.25, "warning": 87.45})"},
    {"{{literal}} and }}{{", "{}"},
    {"{{{obj}}}", R"({"obj": "x"})"},
    {"{{obj}}", R"({"obj": "x"})"},
    {"", "{}"},
    {"plain text", R"({"a": 1})"},
    {"{a}{b}{a}", R"({"a": 1, "b": "two"})"},
    {"SELECT last(v) FROM m WHERE time > now() - {interval} AND v > {warning}",
     R"({"interval": "5m", "warning": 80})"},
    {"v > {warning} OR v > {critical}", R"({"warning": 80.0, "critical": 1000.0})"},
    {"{host name}!", R"({"host name": "h"})"},
    {"{hé}", R"({"hé": "ü"})"},
    {"{-1}", R"({"-1": "minus"})"},
    {"{a:>{{}", R"({"a": 1})"},
    {"{a:}", R"({"a": 1.5})"},
    {"{a:x<6}", R"({"a": "}"})"},
    {"{missing}", R"({"a": 1})"},
    {"{}", R"({"a": 1})"},
    {"{:d}", R"({"a": 1})"},
    {"{0}", R"({"0": 1})"},
    {"{12}", R"({"12": 1})"},
    {"a } b", "{}"},
    {"a { b", R"({"a": 1})"},
    {"{a", R"({"a": 1})"},
    {"{a:", R"({"a": 1})"},
    {"{a:d", R"({"a": 1})"},
    {"}", "{}"},
    {"{", "{}"},
    {"{a}}", R"({"a": 1})"},
    {"{a:d}", R"({"a": 1.5})"},
    {"{a:c}", R"({"a": 1.5})"},
    {"{a:,s}", R"({"a": "x"})"},
    {"{a:.f}", R"({"a": 1.5})"},
    {"{a:xx}", R"({"a": 1.5})"},
    {"{a} {b:.2f}", R"({"a": 1, "b": "text"})"},
};

// Values of every kind: texts (multi-byte and cut UTF-8 among them), signed
// and unsigned integers up to both ends of 64 bits, floats from the smallest
// subnormal to the largest, infinities, and the other JSON values.
inline const std::vector<Json>& corpus_values() {
  static const std::vector<Json> values = [] {
    std::vector<Json> v;
    for (const char* s :
         {"", "disk0", "héllo wörld", "日本語", "\xF0\x9F\x98\x80x", "}", "{", "a{b}c",
          "  padded  ", "abcdefghijklmnopqrstuvwxyz0123456789", "cut \xE2\x82"}) {
      v.emplace_back(s);
    }
    for (int64_t i : {int64_t{0}, int64_t{-1}, int64_t{42}, int64_t{-42}, int64_t{65},
                      int64_t{-1234567}, int64_t{0xD800}, int64_t{0x10FFFF}, int64_t{0x110000},
                      int64_t{9007199254740993}, std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<int64_t>::min(), int64_t{1000000000000000}}) {
      v.emplace_back(i);
    }
    for (uint64_t u : {uint64_t{0}, uint64_t{1}, uint64_t{42}, uint64_t{255}, uint64_t{1234567},
                       std::numeric_limits<uint64_t>::max()}) {
      v.emplace_back(u);
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (double d : {0.0,         -0.0,  1.0,       -1.5,   0.1,
                     0.5,         2.5,   0.1 + 0.2, 9.995,  93.2512,
                     -1234.5678,  1e16,  1e22,      1e-7,   0.000123,
                     123456789.0, 1e300, -1e300,    5e-324, 1.7976931348623157e308,
                     inf,         -inf}) {
      v.emplace_back(d);
    }
    v.emplace_back(true);
    v.emplace_back(false);
    v.emplace_back(nullptr);
    v.push_back(Json::parse(R"([1, "x", 2.5])"));
    v.push_back(Json::parse(R"({"k": 1, "s": "é"})"));
    v.push_back(Json::array());
    v.push_back(Json::object());
    v.push_back(Json::parse(R"({"a": {"b": null}})"));
    return v;
  }();
  return values;
}

// Keys the random templates name; a case gives most of them a value.
inline constexpr const char* KEYS[] = {"a", "b", "obj", "measure", "hé", "host name", "-1", "w"};

// What may stand between the braces of a field that is not a key with a
// format: names and features the mini-language refuses.
inline constexpr const char* ODD_FIELDS[] = {
    "",       "0",   "12",  "a.b",  "a[0]", "a!r",  "a!s:>5", "a{b}", "a:{b}",
    "a:>{w}", ":d",  "0:x", "a:{{", "a:}}", "{a}",  " a",     "a ",   "missing:d",
    "a:",     "b:{", "é.x", "a!",   "a[",   "a:{}", "a}{",
};

inline std::string random_number(Rng& rng) {
  static constexpr const char* LARGE[] = {"99999",  "100000",         "100001",
                                          "000000", "00000000100000", "99999999999999999999"};
  if (rng.percent(2)) return rng.pick(LARGE);
  return std::to_string(rng.below(rng.percent(70) ? 13 : 41));
}

// [[fill]align][sign][z][#][0][width][grouping][.precision][type], each part
// there or not, with now and then a part the mini-language has no place for.
inline std::string random_spec(Rng& rng) {
  static constexpr const char* FILLS[] = {" ", "*", "0", "x", "é", "日", ":", "{", "}", "=", "<"};
  static constexpr const char* ALIGNS[] = {"<", ">", "^", "="};
  static constexpr const char* SIGNS[] = {"+", "-", " "};
  static constexpr const char* GROUPINGS[] = {",", "_", ",_", "_,", ",,", "__"};
  static constexpr const char* TYPES[] = {"b", "c", "d", "e", "E", "f", "F", "g", "G",  "n",
                                          "o", "s", "x", "X", "%", "r", "i", "é", "ff", " "};
  std::string s;
  if (rng.percent(30)) {
    if (rng.percent(50)) s += rng.pick(FILLS);
    s += rng.pick(ALIGNS);
  }
  if (rng.percent(20)) s += rng.pick(SIGNS);
  if (rng.percent(8)) s += 'z';
  if (rng.percent(15)) s += '#';
  if (rng.percent(15)) s += '0';
  if (rng.percent(40)) s += random_number(rng);
  if (rng.percent(15)) s += rng.pick(GROUPINGS);
  if (rng.percent(30)) s += "." + (rng.percent(95) ? random_number(rng) : std::string());
  if (rng.percent(60)) s += rng.pick(TYPES);
  return s;
}

inline std::string junk_spec(Rng& rng) {
  static constexpr const char* PIECES[] = {"0", "1", "9", ".", ",", "_", "+", "-", " ", "#",
                                           "z", "<", "^", "=", "f", "d", "s", ":", "!", "é"};
  std::string s;
  for (size_t i = rng.below(5); i > 0; --i) s += rng.pick(PIECES);
  return s;
}

inline std::string random_field(Rng& rng) {
  if (rng.percent(10)) return std::string("{") + rng.pick(ODD_FIELDS) + "}";
  std::string inner = rng.percent(8) ? "missing" : rng.pick(KEYS);
  if (rng.percent(65)) {
    inner += ':';
    size_t how = rng.below(100);
    if (how < 45) {
      inner += rng.pick(TABLE_SPECS);
    } else if (how < 85) {
      inner += random_spec(rng);
    } else {
      inner += junk_spec(rng);
    }
  }
  return "{" + inner + "}";
}

// A format specification the value's kind accepts, so that the layout
// itself, not only the refusals, meets random widths, fills and precisions.
inline std::string fitting_spec(Rng& rng, const Json& value) {
  static constexpr const char* FILLS[] = {"", "", "*", "0", "é", "日", " "};
  static constexpr const char* SIGNS[] = {"", "", "+", "-", " "};
  static constexpr const char* INTEGER_TYPES[] = {"", "d", "n", "x", "X", "o", "b", "e", "f", "%"};
  static constexpr const char* FLOAT_TYPES[] = {"", "", "e", "E", "f", "F", "g", "G", "n", "%"};
  const bool number = value.is_number();
  std::string s;
  if (rng.percent(40)) {
    s += rng.pick(FILLS);
    s += number ? rng.pick({"<", ">", "^", "="}) : rng.pick({"<", ">", "^"});
  }
  if (number) {
    s += rng.pick(SIGNS);
    if (value.is_number_float() && rng.percent(10)) s += 'z';
    if (rng.percent(15)) s += '#';
    if (rng.percent(20)) s += '0';
  }
  if (rng.percent(60)) s += std::to_string(rng.below(25));
  std::string type;
  if (value.is_number_integer()) {
    type = rng.pick(INTEGER_TYPES);
  } else if (value.is_number_float()) {
    type = rng.pick(FLOAT_TYPES);
  } else if (rng.percent(30)) {
    type = "s";
  }
  if (number && type != "n" && rng.percent(25)) {
    s += type == "x" || type == "X" || type == "o" || type == "b" ? "_" : rng.pick({",", "_"});
  }
  bool integer_layout =
      value.is_number_integer() && (type.empty() || type == "d" || type == "n" || type == "x" ||
                                    type == "X" || type == "o" || type == "b");
  if (!integer_layout && rng.percent(50)) s += "." + std::to_string(rng.below(18));
  return s + type;
}

// A template whose fields all fill, most of the time.
inline void add_fitting_fields(Rng& rng, Case& c) {
  static constexpr const char* LITERALS[] = {" at ", ", ", "=", "é", "{{", "}}", "%", ""};
  for (size_t fields = 1 + rng.below(4); fields > 0; --fields) {
    c.tmpl += rng.pick(LITERALS);
    const char* key = rng.pick(KEYS);
    c.tmpl += '{';
    c.tmpl += key;
    if (c.values.contains(key) && rng.percent(75)) c.tmpl += ":" + fitting_spec(rng, c.values[key]);
    c.tmpl += '}';
  }
}

inline Case random_case(Rng& rng) {
  Case c;
  if (rng.percent(1)) {
    c.values = rng.percent(50) ? Json::array({"a"}) : Json();
  } else {
    c.values = Json::object();
    for (const char* key : KEYS) {
      if (rng.percent(92)) c.values[key] = rng.pick(corpus_values());
    }
  }
  if (rng.percent(45)) {
    add_fitting_fields(rng, c);
    return c;
  }
  static constexpr const char* LITERALS[] = {"a", "xyz", " ", "é",  "日本", ":", "!",
                                             ".", "[",   "]", "0",  "-",    "=", "\t",
                                             "%", "#",   "s", "\\", "\"",   "?"};
  for (size_t pieces = 1 + rng.below(6); pieces > 0; --pieces) {
    size_t what = rng.below(100);
    if (what < 30) {
      for (size_t n = 1 + rng.below(3); n > 0; --n) c.tmpl += rng.pick(LITERALS);
    } else if (what < 36) {
      c.tmpl += "{{";
    } else if (what < 42) {
      c.tmpl += "}}";
    } else if (what < 44) {
      c.tmpl += "{";
    } else if (what < 46) {
      c.tmpl += "}";
    } else if (what < 48) {
      // A field the text ends inside.
      std::string field = random_field(rng);
      c.tmpl += field.substr(0, rng.below(field.size()));
      break;
    } else {
      c.tmpl += random_field(rng);
    }
  }
  return c;
}

// Case `index` of the set.
inline Case make_case(size_t index) {
  const std::vector<Json>& values = corpus_values();
  const size_t spec_cases = std::size(TABLE_SPECS) * values.size();
  if (index < spec_cases) {
    const Json& value = values[index % values.size()];
    std::string tmpl = std::string("{v:") + TABLE_SPECS[index / values.size()] + "}";
    // Every third one with literal text and a field without format around it.
    if (index % 3 == 1) tmpl = "<" + tmpl + "|{v}>";
    return Case{tmpl, Json{{"v", value}}};
  }
  index -= spec_cases;
  if (index < std::size(TABLE_TEMPLATES)) {
    return Case{TABLE_TEMPLATES[index].tmpl, Json::parse(TABLE_TEMPLATES[index].values)};
  }
  Rng rng(0x7A11E5D0ull ^ (static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ull));
  return random_case(rng);
}

// 64-bit FNV-1a, fed piece by piece.
class Digest {
 public:
  void add(std::string_view bytes) {
    for (char c : bytes) {
      hash_ ^= static_cast<unsigned char>(c);
      hash_ *= 0x100000001B3ull;
    }
  }
  void add(uint64_t n) {
    for (int i = 0; i < 8; ++i) {
      const char byte = static_cast<char>(n >> (8 * i));
      add(std::string_view(&byte, 1));
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xCBF29CE484222325ull;
};

// What filling a case gave: its text, or the message of its TemplateError.
struct Outcome {
  bool error = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

inline std::string literal_of(std::string_view s);
inline void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.error ? "error " : "text ") << literal_of(o.text);
}

inline void add_case(Digest& inputs, size_t index, const Case& c) {
  inputs.add(static_cast<uint64_t>(index));
  inputs.add(static_cast<uint64_t>(c.tmpl.size()));
  inputs.add(c.tmpl);
  inputs.add(c.values.dump(-1, ' ', false, Json::error_handler_t::replace));
}

inline void add_outcome(Digest& results, size_t index, const Outcome& o) {
  results.add(static_cast<uint64_t>(index));
  results.add(o.error ? "err" : "ok");
  results.add(static_cast<uint64_t>(o.text.size()));
  results.add(o.text);
}

// A C++ string literal of any bytes: octal escapes never run into the
// character after them the way hexadecimal ones do.
inline std::string literal_of(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      char buf[5];
      buf[0] = '\\';
      buf[1] = static_cast<char>('0' + (c >> 6));
      buf[2] = static_cast<char>('0' + ((c >> 3) & 7));
      buf[3] = static_cast<char>('0' + (c & 7));
      buf[4] = 0;
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace talmer::template_corpus
