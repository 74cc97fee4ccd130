// Template filling: turns a rule's query, object-name and message templates
// into text by replacing named fields in braces with named values, from a JSON
// object or from a lookup that serves them in place.
//
// The mini-language is the one operators know from Python's str.format:
// "{{" and "}}" are literal braces, "{key}" inserts a value, "{key:format}"
// formats it by [[fill]align][sign][z][#][0][width][grouping][.precision][type].
// Only named fields exist: no positional fields, conversions ("!r"),
// attribute or index access, or fields nested inside a format.
//
// Values by JSON kind:
//  - text (a JSON text, or the text a TemplateValue holds): inserted
//    unchanged; formatted with type s (or none).
//  - integer (signed or unsigned 64-bit): decimal; types b c d o x X n, and
//    e E f F g G % after conversion to floating-point.
//  - floating-point: shortest round-trip text (float_repr, number_text.h); types
//    e E f F g G n %.
//  - true, false, null, arrays and objects: their compact JSON text
//    ("true", "null", "[1,2]"), formatted like a text under a format.
//
// Width and precision count Unicode code points of UTF-8 text; both are
// limited to TEMPLATE_MAX_WIDTH. Type n uses no locale: it is d for integers
// and g for floats. Type c rejects the surrogate code points U+D800..U+DFFF,
// which have no UTF-8 text. All functions are pure and thread-safe;
// fill_template from TemplateValues as far as those are.
//
// A template filled again and again is best compiled once into a Template:
// fill_template compiles its text on every call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace talmer {

/// Largest width or precision a format specification may ask for.
inline constexpr int TEMPLATE_MAX_WIDTH = 100000;

/// The value a field names: text, which fills exactly as a JSON text value
/// does, or any JSON value.
using TemplateValue = std::variant<std::string_view, std::reference_wrapper<const Json>>;

/// Answers the names a template's fields give. Filling asks once per
/// field, on its caller's thread; what an answer refers to must outlive the
/// filling.
class TemplateValues {
 public:
  virtual ~TemplateValues() = default;
  /// The value named `key`; nullopt when there is none.
  virtual std::optional<TemplateValue> find(std::string_view key) const = 0;
};

/// A template text parsed once into literal runs and fields, each field with its
/// format specification already read for every kind of value; filling parses nothing.
/// Immutable once built: any thread may fill it at once.
class Template {
 public:
  /// The empty text.
  Template();
  /// Never throws for a fault of the text: the fault is kept, and fill raises it where
  /// filling from left to right meets it.
  explicit Template(std::string_view text);
  Template(const Template&);
  Template(Template&&) noexcept;
  Template& operator=(const Template&);
  Template& operator=(Template&&) noexcept;
  ~Template();

  const std::string& text() const { return text_; }

  /// Throws TemplateError (base/errors.h) with a message that says what is wrong: the
  /// first fault from left to right, be it a field's missing key, a value its format
  /// does not suit, or a fault of the text itself ("{missing} {" is a missing key
  /// while `missing` is absent, and an unpaired brace once it is there).
  std::string fill(const TemplateValues& values) const;
  /// Fills from the members of `values`, a JSON object (any other value names nothing).
  std::string fill(const Json& values) const;
  /// Appends to `out` what fill returns; `out` is unspecified after a throw.
  void fill_into(std::string& out, const TemplateValues& values) const;

  /// The message of the first fault of the text itself (a brace, field name or field
  /// feature the mini-language refuses), or nullopt. A format specification is no
  /// fault of the text: whether it fits depends on the value's kind.
  std::optional<std::string> fault() const;

 private:
  struct Piece;
  struct FieldSpecs;
  void end_piece_with_field(Piece& piece, std::string_view key, std::string_view format);
  void append_field(std::string& out, const Piece& piece, const TemplateValues& values) const;

  std::string text_;
  std::string literals_;  // the literal runs, braces unescaped, one after another
  std::vector<Piece> pieces_;
  std::vector<FieldSpecs> specs_;  // of the fields with a format
  std::string fault_;              // of the last piece, when that ends in a fault
};

/// Fills `tmpl` from `values`: Template(tmpl).fill(values). Throws TemplateError (base/errors.h)
/// with a message that says what is wrong.
std::string fill_template(std::string_view tmpl, const TemplateValues& values);

/// Fills `tmpl` from the members of `values`, a JSON object (any other value names nothing):
/// Template(tmpl).fill(values). Throws TemplateError.
std::string fill_template(std::string_view tmpl, const Json& values);

/// The text of a value without a format specification: text unchanged, integer in decimal, float
/// via float_repr (number_text.h).
std::string value_text(const Json& value);

/// Formats one value by a format specification
/// [[fill]align][sign][#][0][width][grouping][.precision][type]. Throws TemplateError.
std::string format_value(const Json& value, std::string_view format_str);

}  // namespace talmer
