// The one value type of the daemon: JSON with object keys kept in the order
// they were written. A JSON number keeps its kind: written without fraction or
// exponent it is an integer, otherwise floating-point.
//
// Text from outside the process (records read from Redis, InfluxDB answers) is
// read with parse_json, never with Json::parse directly: the parser itself is
// iterative, but copying, dumping and comparing a value recurse once per level,
// so a record nested deep enough would overflow a thread's stack long after it
// was read.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talmer {

using Json = nlohmann::ordered_json;

/// The deepest nesting parse_json accepts. A level is one array or object
/// opened: `1` and `"x"` are at depth 0, `[1]` and `{"a":1}` at depth 1,
/// `{"a":[1]}` at depth 2.
inline constexpr std::size_t JSON_MAX_DEPTH = 64;

/// Throws Json::parse_error ("... JSON nested deeper than 64 levels") when
/// `text` opens more than JSON_MAX_DEPTH arrays or objects inside one another,
/// counting only brackets outside strings. One pass, no recursion. Exact for
/// text that is JSON; text that is not is left for the parser to refuse.
void check_json_depth(std::string_view text);

/// Json::parse after check_json_depth: throws Json::parse_error for text that
/// is not JSON or is nested too deep (and Json::out_of_range as the parser
/// does), so callers handle both alike.
Json parse_json(std::string_view text);

}  // namespace talmer
