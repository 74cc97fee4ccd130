/*
 * Checks, on files in a temporary folder, that read_secret_file returns just the first line and
 * that it and check_readable_file report an unreadable path alike.
 */
#include "base/secret_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.h"
#include "support/temp_dir.h"

namespace talmer {
namespace {

// Only Error is caught; another exception escapes and fails the test. The fallback text matches no
// expected message, so a call that succeeds fails the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no Error)";
}

TEST(SecretFile, FirstLineWithoutItsLineEnd) {
  TempDir tmp;
  // An empty first line or an empty file yields an empty string, not an error.
  const std::pair<std::string, std::string> cases[] = {
      {"s3cret\nsecond line\n", "s3cret"}, {"s3cret\r\n", "s3cret"},
      {"no line end", "no line end"},      {" blanks kept \n", " blanks kept "},
      {"\nafter an empty line", ""},       {"", ""},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(read_secret_file(tmp.write("pw", text)), want) << text;
  }
}

TEST(SecretFile, UnreadableFilesNameThePathAndTheReason) {
  TempDir tmp;
  const std::string missing = tmp.path("missing");
  // The void signature drops read_secret_file's result, so both functions fit one loop.
  for (const auto& read : {std::function<void(const std::string&)>(read_secret_file),
                           std::function<void(const std::string&)>(check_readable_file)}) {
    EXPECT_EQ(error_of([&] { read(missing); }),
              missing + " cannot be read: No such file or directory");
    // A folder opens, but reading it fails.
    EXPECT_THAT(error_of([&] { read(tmp.dir()); }),
                ::testing::StartsWith(tmp.dir() + " cannot be read: "));
  }
  EXPECT_NO_THROW(check_readable_file(tmp.write("ca.pem", "x")));
}

}  // namespace
}  // namespace talmer
