// Helpers shared by the fuzz property checks: a reader that turns the fuzz
// input's bytes into values, and the way a check reports a broken property.
//
// A check is a function from the input bytes to a text: empty when the
// property holds, else what was broken. The libFuzzer entry points abort on a
// non-empty text; tests/fuzz_regression_test.cpp replays saved inputs through
// the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace talmer::fuzzcheck {

/// Takes values from the front of the input; past the end every value is
/// zero or empty, so any input gives a full set of values.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  /// `width` bytes, big-endian.
  std::uint64_t number(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | byte();
    return v;
  }
  /// A text of up to `max_len` bytes, its length taken from one byte first.
  std::string text(std::size_t max_len) {
    std::size_t n = byte() % (max_len + 1);
    if (n > rest_.size()) n = rest_.size();
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view rest_;
};

/// The parts of `bytes` between NUL bytes.
inline std::vector<std::string_view> split_at_nul(std::string_view bytes) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto cut = bytes.find('\0');
    parts.push_back(bytes.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    bytes.remove_prefix(cut + 1);
  }
}

/// For the libFuzzer entry points: a broken property ends the run, unless its
/// text contains one of the '|'-separated parts of TALMERD_FUZZ_TOLERATE (to
/// look past known faults in a plain run).
inline void abort_on_violation(const std::string& violation) {
  if (violation.empty()) return;
  static const std::vector<std::string> tolerated = [] {
    std::vector<std::string> parts;
    const char* env = std::getenv("TALMERD_FUZZ_TOLERATE");
    for (std::string_view rest = env ? env : ""; !rest.empty();) {
      auto cut = rest.find('|');
      if (cut != 0) parts.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    return parts;
  }();
  for (const auto& part : tolerated) {
    if (violation.find(part) != std::string::npos) return;
  }
  std::fprintf(stderr, "property violated: %s\n", violation.c_str());
  std::abort();
}

}  // namespace talmer::fuzzcheck
