/*
 * Exercises the logging layer on three levels: the escaping function alone, one line sent through
 * a captured logger, and a batched sink that writes into a pipe. The batching tests log into the
 * write end and drain the read end from the same thread, so what an assertion sees depends on
 * which log calls came before the read. Each read consumes what it returns, so a later one shows
 * only newer output. The delay given to the sink decides which trigger a test observes: an hour
 * rules the timer out, ten milliseconds brings it in.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/log_capture.h"

namespace talmer {

TEST(LogText, ControlBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Backslashes, quotes and the UTF-8 bytes C3 BC pass through untouched; newline, carriage return
  // and tab get short escapes, the other control bytes \x and two hex digits. The explicit length
  // 7 (3 + 1 + 3) keeps the embedded NUL, which would otherwise end the literal early.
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
  // The one newline allowed is the logger's own line end; the one in the argument must come out as
  // a backslash and an n.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_TRUE(log.has("[INFO] talmerd - Tracking new resource web01:sda\\n2026-12-16"));
}

// The batched sink over a pipe whose reader never blocks.
class BatchedSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    // With a non-blocking read end, read() returns -1 on an empty pipe, which is what ends the
    // loop in written().
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    // Nothing drains the pipe while a log call runs, so it gets 1 MiB of room for a whole batch.
    ASSERT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::shared_ptr<spdlog::logger> logger(std::chrono::milliseconds delay) {
    return make_logger(make_batched_sink(fds_[1], delay), true);
  }
  // What the pipe holds now; with `within`, waits that long at most for it
  // to hold something.
  std::string written(std::chrono::milliseconds within = std::chrono::milliseconds(0)) {
    pollfd p{fds_[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(within.count()));
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
  static std::size_t lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  int fds_[2] = {-1, -1};
};

TEST_F(BatchedSinkTest, AWarningWritesEveryLineBeforeItInOrder) {
  auto log = logger(std::chrono::hours(1));
  log->info("first");
  log->debug("second");
  EXPECT_EQ(written(), "") << "lines below WARNING wait for their batch";
  log->warn("third");
  const std::string text = written();
  EXPECT_EQ(lines(text), 3u) << text;
  const auto first = text.find("[INFO] talmerd - first\n");
  const auto second = text.find("[DEBUG] talmerd - second\n");
  const auto third = text.find("[WARNING] talmerd - third\n");
  // Only the last position needs its own check: npos is the largest size_t, so a missing first or
  // second line makes one of the comparisons below false.
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_TRUE(first < second && second < third) << text;
}

TEST_F(BatchedSinkTest, ABatchIsWrittenWhenFullAtItsDelayAndAtTheEnd) {
  {
    auto log = logger(std::chrono::hours(1));
    const std::string filler(100, 'x');
    std::size_t logged = 0;
    // Reading after each line stops the loop at the first batch that comes out. The cap turns a
    // sink that never writes into a failure instead of an endless loop.
    while (written().empty() && logged < 10000) {
      log->info("{}", filler);
      ++logged;
    }
    EXPECT_LT(logged, 10000u) << "a full batch is written without a warning";
    log->info("last");
  }
  EXPECT_NE(written().find("[INFO] talmerd - last\n"), std::string::npos)
      << "the sink's end writes what waits";

  auto log = logger(std::chrono::milliseconds(10));
  log->info("soon");
  // The ten seconds are only an upper limit for a slow machine; poll returns as soon as the line
  // arrives.
  EXPECT_NE(written(std::chrono::seconds(10)).find("[INFO] talmerd - soon\n"), std::string::npos)
      << "the flusher writes a waiting line within its delay";
}

}  // namespace talmer
