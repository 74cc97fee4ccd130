/*
 * Scans the raw text for bracket depth before parsing, so input nested too deep throws before any
 * value is built.
 */
#include "base/json.h"

#include <string>

namespace talmer {

void check_json_depth(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 64, the 64th open bracket passes and the 65th throws, reporting its
      // 1-based position.
      if (++depth > JSON_MAX_DEPTH) {
        throw Json::parse_error::create(
            101, i + 1, "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels",
            nullptr);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Unmatched closers leave the count at 0, since the unsigned depth would otherwise wrap.
      --depth;
    }
  }
}

Json parse_json(std::string_view text) {
  check_json_depth(text);
  return Json::parse(text);
}

}  // namespace talmer
