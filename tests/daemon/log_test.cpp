/*
 * Checks that control bytes reach the log as visible escapes, first on the escaping function alone
 * and then through a logger whose output is captured.
 */
#include "daemon/log.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"

namespace talmer {

TEST(LogText, ControlBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Backslashes, quotes and the UTF-8 letter pass unchanged. The NUL case states its length of 7,
  // because the literal alone would end at the zero byte.
  const Case cases[] = {
      {"plain text, 100% \\ \"quoted\" \xC3\xBC", "plain text, 100% \\ \"quoted\" \xC3\xBC"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"\n", "\\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    spdlog::memory_buf_t out;
    escape_log_text(c.text, out);
    EXPECT_EQ(std::string(out.data(), out.size()), c.logged) << c.text;
  }
}

// A tag value from the monitored data cannot start a log line of its own.
TEST(LogText, ForgedLineStaysInsideItsLine) {
  LogCapture log;
  log.logger()->info("Tracking new resource {}",
                     "web01:sda\n2026-12-16 09:41:07,042 [ERROR] talmerd - forged");
  const std::string text = log.text();
  // The one newline counted is the logger's own line end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(log.has("[INFO] talmerd - Tracking new resource web01:sda\\n2026-12-16"));
}

}  // namespace talmer
