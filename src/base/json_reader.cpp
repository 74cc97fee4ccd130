#include "base/json_reader.h"

#include <simdjson.h>

#include <cstdint>
#include <new>
#include <string>

namespace talmer {

namespace dom = simdjson::dom;

Json json_value_of(const dom::element& e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      const dom::array items(e);
      Json array = Json::array();
      for (dom::element item : items) array.push_back(json_value_of(item));
      return array;
    }
    case dom::element_type::OBJECT: {
      const dom::object members(e);
      Json object = Json::object();
      for (dom::key_value_pair member : members)
        object[std::string(member.key)] = json_value_of(member.value);
      return object;
    }
    case dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(v);
    }
    case dom::element_type::UINT64:
      return Json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return Json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return Json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return Json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      break;
  }
  return Json();
}

struct JsonReader::Parser {
  Parser() {
    // Its own depth limit refuses every text nested deeper than parse_json
    // allows (and some that are exactly as deep), so no pass over the text
    // counts brackets first: parse_json gives the verdict on what it
    // refuses. A parser left without the limit would grow later with the
    // library's own, far deeper, one: hence the throw.
    if (parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, JSON_MAX_DEPTH))
      throw std::bad_alloc();
  }
  dom::parser parser;
};

JsonReader::JsonReader() : parser_(std::make_unique<Parser>()) {}
JsonReader::~JsonReader() = default;

namespace {

// Whether the text may hold the number -0, an integer to the document parser
// (signed, where 0 is unsigned) and a plain 0 on the fast parser's tape: a
// "-0" where a value may begin, not followed by what goes on a number (a
// digit there would make it no number at all). One inside a text gives a
// false alarm, which costs only the slower read.
bool may_hold_negative_zero(std::string_view text) {
  auto value_may_begin_after = [](char c) {
    return c == '[' || c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  for (std::size_t at = text.find("-0"); at != std::string_view::npos;
       at = text.find("-0", at + 2)) {
    if (at > 0 && !value_may_begin_after(text[at - 1])) continue;
    const char next = at + 2 < text.size() ? text[at + 2] : '\0';
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
  }
  return false;
}

}  // namespace

bool JsonReader::parse(std::string_view text, dom::element& out) {
  return parser_->parser.parse(text.data(), text.size(), true).get(out) == simdjson::SUCCESS &&
         !may_hold_negative_zero(text);
}

Json JsonReader::read(std::string_view text) {
  dom::element top;
  if (parse(text, top)) return json_value_of(top);
  return parse_json(text);  // its own exception
}

}  // namespace talmer
