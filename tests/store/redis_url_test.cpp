/*
 * Two tables pin down parse_redis_url and redacted_url. A row of the first holds an accepted text,
 * the fields it parses to and the form that may be shown, and the parsed value is what gets
 * redacted, so one row checks both steps in turn. A row of the second holds a rejected text and
 * the whole message of the RedisUrlError it must raise. Both loops trace the row's text, so a
 * failure names the URL it came from.
 */
#include "store/redis_url.h"

#include <gtest/gtest.h>

namespace talmer {

namespace {

RedisUrl url(bool tls, std::optional<std::string> user, std::optional<std::string> password,
             std::string host, int port, int db) {
  return RedisUrl{tls, std::move(user), std::move(password), std::move(host), port, db};
}

}  // namespace

TEST(RedisUrl, ValidFormsAndEscapes) {
  struct Case {
    const char* text;
    RedisUrl want;
    // What redacted_url writes: the port even when the text had none, no db when it is 0, and ***
    // for a password. The user appears unescaped, so a%40b is shown as a@b.
    const char* shown;
  } cases[] = {
      {"redis://h", url(false, {}, {}, "h", 6379, 0), "redis://h:6379"},
      {"redis://h/", url(false, {}, {}, "h", 6379, 0), "redis://h:6379"},
      {"rediss://cache.example:6380/2", url(true, {}, {}, "cache.example", 6380, 2),
       "rediss://cache.example:6380/2"},
      {"REDIS://127.0.0.2:1/0", url(false, {}, {}, "127.0.0.2", 1, 0), "redis://127.0.0.2:1"},
      {"redis://alice:s3cret@h:65535/15", url(false, "alice", "s3cret", "h", 65535, 15),
       "redis://alice:***@h:65535/15"},
      // An empty user: AUTH with the password alone.
      {"redis://:pw@h", url(false, {}, "pw", "h", 6379, 0), "redis://:***@h:6379"},
      // A user alone parses; the settings want a password for it.
      {"redis://bob@h", url(false, "bob", {}, "h", 6379, 0), "redis://bob@h:6379"},
      {"redis://:@h", url(false, {}, {}, "h", 6379, 0), "redis://h:6379"},
      // Escapes in the user and the password, ":" and "@" among them; the
      // last "@" ends them.
      {"redis://a%40b:p%3Aw%40rd%25@h", url(false, "a@b", "p:w@rd%", "h", 6379, 0),
       "redis://a@b:***@h:6379"},
      {"redis://u:p@ss@h", url(false, "u", "p@ss", "h", 6379, 0), "redis://u:***@h:6379"},
      {"redis://u:a:b@h", url(false, "u", "a:b", "h", 6379, 0), "redis://u:***@h:6379"},
      {"redis://[::1]:7000/3", url(false, {}, {}, "::1", 7000, 3), "redis://[::1]:7000/3"},
      {"redis://h/007", url(false, {}, {}, "h", 6379, 7), "redis://h:6379/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RedisUrl got = parse_redis_url(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(redacted_url(got), c.shown);
  }
}

// The number rows sit on the edges: 0 and 65536 for the port, and 2147483648 for the db, one more
// than a 32-bit int holds. Overflow must be reported as a bad number and not wrap round.
TEST(RedisUrl, EveryMalformedCaseSaysWhatIsWrongWithoutTheSecret) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "must start with redis:// or rediss://"},
      {"h:6379", "must start with redis:// or rediss://"},
      {"http://h", "must start with redis:// or rediss://"},
      {"redis:/h", "must start with redis:// or rediss://"},
      {"redis://", "has no host"},
      {"redis://u:secret@", "has no host"},
      {"redis://u:secret@:6379", "has no host"},
      {"redis://h:", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:0", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:65536", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:-1", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:+80", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:80x", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h:99999999999999999999", "has a port that is not a whole number from 1 to 65535"},
      {"redis://h/x", "has a db that is not a whole number of at least 0"},
      {"redis://h/-1", "has a db that is not a whole number of at least 0"},
      {"redis://h/1.5", "has a db that is not a whole number of at least 0"},
      {"redis://h/1/2", "has a db that is not a whole number of at least 0"},
      {"redis://h/2147483648", "has a db that is not a whole number of at least 0"},
      {"redis://h/2?ssl=true", "has a query or fragment (\"?\" or \"#\"), which is not supported"},
      {"redis://u:se#cret@h", "has a query or fragment (\"?\" or \"#\"), which is not supported"},
      {"redis://u:p%zzsecret@h",
       "has a bad percent-escape in the password (\"%\" must be followed by two hex digits)"},
      {"redis://u:secret%4@h",
       "has a bad percent-escape in the password (\"%\" must be followed by two hex digits)"},
      {"redis://u%@h",
       "has a bad percent-escape in the user name (\"%\" must be followed by two hex digits)"},
      {"redis://h h", "has a host that is no name or address: \"h h\""},
      {"redis://h%41", "has a host that is no name or address: \"h%41\""},
      {"redis://[::1", "has an IPv6 address without \"]\""},
      {"redis://[::1]x", "has text after the IPv6 address's \"]\""},
      {"redis://[]:1", "has a bad IPv6 address"},
      {"redis://[zz]", "has a bad IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_redis_url(c.text);
      // ADD_FAILURE does not leave the loop, so one URL wrongly accepted still lets the later rows
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const RedisUrlError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      // The equality above already settles the text; this line guards the table, where an expected
      // message that quoted the password would otherwise pass.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
  }
}

}  // namespace talmer
