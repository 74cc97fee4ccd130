// Replays every saved input under fuzz/regressions/<target>/ through the
// property check of that fuzz target (fuzz/<name>_check.h), so that an input
// a fuzzer once found, and the hand-written ones beside them, keep being
// checked by the ordinary build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz/answer_check.h"
#include "fuzz/event_check.h"
#include "fuzz/line_protocol_check.h"
#include "fuzz/settings_check.h"
#include "fuzz/silence_check.h"
#include "fuzz/state_record_check.h"
#include "fuzz/worker_check.h"

namespace talmer {

namespace {

namespace fs = std::filesystem;

// Saved inputs that still show a fault in code this suite does not own:
// "<target>/<file>". They are replayed, but their result does not count.
const std::set<std::string> KNOWN_FAULTS = {};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text with every byte outside printable ASCII as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
    }
  }
  return out;
}

void replay(const std::string& target, const std::function<std::string(std::string_view)>& check) {
  fs::path dir = fs::path(TALMERD_SOURCE_DIR) / "fuzz" / "regressions" / target;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no saved inputs in " << dir;
  for (const auto& file : files) {
    std::string name = target + "/" + file.filename().string();
    std::string violation = check(read_bytes(file));
    if (KNOWN_FAULTS.count(name)) {
      std::cout << name
                << (violation.empty() ? ": passes now, drop it from KNOWN_FAULTS\n"
                                      : ": known fault: " + printable(violation) + "\n");
      continue;
    }
    EXPECT_EQ(printable(violation), "") << name;
  }
}

}  // namespace

TEST(FuzzRegression, WorkerAnswer) {
  replay("worker", fuzzcheck::check_worker_answer);
}

TEST(FuzzRegression, AnswerOutline) {
  replay("answer", fuzzcheck::check_answer);
}

TEST(FuzzRegression, Settings) {
  replay("settings", fuzzcheck::check_settings);
}

TEST(FuzzRegression, LineProtocol) {
  replay("line_protocol", fuzzcheck::check_line_protocol);
}

TEST(FuzzRegression, Event) {
  replay("event", fuzzcheck::check_event);
}

TEST(FuzzRegression, StateRecord) {
  replay("state_record", fuzzcheck::check_state_record);
}

TEST(FuzzRegression, Silence) {
  replay("silence", fuzzcheck::check_silence);
}

}  // namespace talmer
