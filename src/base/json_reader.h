// JSON texts read as parse_json reads them, faster: simdjson's validating
// parser reads the text and the value is built from its tape, without the
// document parser's lexer, which costs several times more on the short
// texts of the hot path (a series' tags and last row, a state record). A
// text simdjson refuses goes to parse_json, so an error is always the
// document parser's own exception with its own text.
#pragma once

#include <memory>
#include <string_view>

#include "base/json.h"

namespace simdjson::dom {
class element;
}

namespace talmer {

/// Reads JSON texts with parse_json's result: the same value (numbers of the
/// same kinds: a non-negative integer unsigned, a negative one signed, any
/// other number a float; a repeated key keeps the first one's place and the
/// last one's value) or the same exception. Keeps its parser's buffers
/// between reads; one thread at a time.
class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  Json read(std::string_view text);

  /// The first step of read for a caller that walks the parsed text itself:
  /// true with `out` set (valid until the next call) when the fast parse
  /// read the text as parse_json reads it; false when only parse_json can
  /// (the text is refused, or holds a number the fast parse reads as
  /// another kind, or is nested too deep: parse_json refuses it).
  bool parse(std::string_view text, simdjson::dom::element& out);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

/// The value of a parsed element, as the document parser would build it.
Json json_value_of(const simdjson::dom::element& element);

}  // namespace talmer
