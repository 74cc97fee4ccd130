/*
 * Tests the nesting limit of parse_json and checks that JsonReader cannot be told apart from it.
 * Two helpers build texts of an exact depth, so cases can sit on either side of the limit of 64.
 * The first tests look at the value or exception parse_json gives. The last one runs each text
 * through both readers and compares a string per side, made from the value or from the exception's
 * message.
 */
#include "base/json.h"
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talmer {

namespace {

// arrays(2) gives [[1]]. A container passed as inner adds its own levels on top of depth.
std::string arrays(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// objects(2) gives {"k":{"k":null}}; the null at the centre adds no level, so the nesting is
// exactly depth.
std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"k\":";
  return text + "null" + std::string(depth, '}');
}

// Each case is read by parse_json, or refused with the parse error a text that
// is not JSON gives, naming the nesting.
TEST(ParseJson, NestingBeyondTheLimitIsAParseError) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Depth is what is open at one time, objects and arrays together: two siblings of 63 inside one
  // array reach 64 and are read, though they hold 127 pairs of brackets. In the last case the text
  // closes after the escaped backslash, so the 64 arrays behind it count and make 65 with the
  // outer one.
  const Case cases[] = {
      {"a scalar", "7", true},
      {"arrays 64 deep", arrays(64), true},
      {"arrays 65 deep", arrays(65), false},
      {"arrays 100,000 deep", arrays(100000), false},
      {"objects 64 deep", objects(64), true},
      {"objects 65 deep", objects(65), false},
      {"objects and arrays, 65 in all", "{\"a\":" + arrays(64) + "}", false},
      {"siblings each 64 deep", "[" + arrays(63) + "," + arrays(63) + "]", true},
      {"brackets inside a text", "[\"" + std::string(100, '[') + std::string(100, '{') + "\"]",
       true},
      {"an escaped quote keeps the text open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
      {"an escaped backslash ends before the quote", "[\"\\\\\"," + arrays(64) + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.readable) {
      Json read;
      EXPECT_NO_THROW(read = parse_json(c.text));
      EXPECT_EQ(read, Json::parse(c.text));
      continue;
    }
    try {
      parse_json(c.text);
      // Reached only if parse_json returned; it records the failure and lets the loop go on to the
      // next case.
      ADD_FAILURE() << "read";
    } catch (const Json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("JSON nested deeper than 64 levels"), std::string::npos)
          << e.what();
    }
  }
}

TEST(ParseJson, TextThatIsNotJsonStaysTheParsersError) {
  EXPECT_THROW(parse_json("{not json"), Json::parse_error);
  // The depth of 64 is allowed, so the error here comes from the surplus bracket.
  EXPECT_THROW(parse_json(arrays(64) + "]"), Json::parse_error);
  // Well-formed JSON, but too large for a double, hence a different exception type.
  EXPECT_THROW(parse_json("[1e400]"), Json::out_of_range);
}

}  // namespace

// The fast reader gives parse_json's value, number kinds included, or its
// exception with its text.
TEST(JsonReader, ReadsAsParseJson) {
  auto outcome = [](auto read) -> std::string {
    try {
      const Json j = read();
      std::string kinds;
      // A lambda cannot name itself, so it is handed itself as self to recurse.
      auto walk = [&kinds](auto& self, const Json& v) -> void {
        // Number and null both start with n, which the dump tells apart; the suffix marks the
        // number's kind. [1,-7,0.5] gives "anunnf".
        kinds += v.type_name()[0];
        if (v.is_number_unsigned()) kinds += 'u';
        if (v.is_number_float()) kinds += 'f';
        if (v.is_structured()) {
          for (const Json& e : v) self(self, e);
        }
      };
      walk(walk, j);
      return j.dump() + " " + kinds;
    } catch (const Json::exception& e) {
      return std::string("exception ") + e.what();
    }
  };
  const std::vector<std::string> texts = {
      R"({"host":"web01","path":"/var/lib","device":"sda1"})",
      R"(["2026-12-17T00:00:00Z",83.52,null,true,-7,0,-0,-0.0,1e2,1E-400])",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"({"a":1,"b":2,"a":[3]})",
      R"(["\u00e9\ud83d\ude00 \u0000 \t \"q\" \\"])",
      R"(["\ud800"])",
      R"(["\udc00x"])",
      "[\"bad \xc3\"]",
      "\xEF\xBB\xBF {}",
      "[1e999]",
      "[1,]",
      "{} {}",
      "",
      "[01]",
      "\"tab\there\"",
      arrays(64),
      arrays(65),
      arrays(63, "[]"),  // an empty innermost container is a level too
      arrays(64, "[]"),
      objects(63),
      objects(64),  // beyond the fast parser's own limit, within parse_json's
      objects(65),
      "{\"a\":" + arrays(63) + "}",
      "{\"a\":" + arrays(64) + "}",
  };
  // One reader serves all texts, so anything a failed read left behind would show in a later one.
  JsonReader reader;
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome([&] { return reader.read(text); }), outcome([&] { return parse_json(text); }))
        << text;
  }
}

}  // namespace talmer
