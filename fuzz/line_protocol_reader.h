// A small reader of one line-protocol line, for checking what the writer
// writes. It reads as InfluxDB does: in the measurement a backslash before a
// comma or a space, in tag keys, tag values and field keys a backslash before
// a comma, an equals sign or a space, and in quoted field values a backslash
// before a double quote or a backslash, stands for that character; any other
// backslash is itself. Blanks, tabs and NUL bytes at the start of a line are
// skipped; a line that then begins with '#' is a comment, not a point. A point
// with the same tag key twice is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmer::fuzzcheck {

struct LineField {
  std::string key;
  bool quoted = false;
  std::string value;  ///< unescaped for a quoted value, as written otherwise
};

struct LinePoint {
  std::string measurement;
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<LineField> fields;
  std::string timestamp;
};

class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  /// The point, or nullopt with the reason in `why`.
  std::optional<LinePoint> read(std::string& why) {
    LinePoint p;
    if (s_.find('\n') != std::string_view::npos) return fail(why, "more than one line");
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\0')) ++i_;
    if (peek('#')) return fail(why, "a comment line");
    p.measurement = token(", ", ", ");
    if (p.measurement.empty()) return fail(why, "no measurement");
    while (peek(',')) {
      ++i_;
      std::string key = token("=", ",= ");
      if (key.empty() || !peek('=')) return fail(why, "a tag without key or '='");
      ++i_;
      std::string value = token(", ", ",= ");
      if (value.empty()) return fail(why, "a tag without value");
      for (const auto& tag : p.tags) {
        if (tag.first == key) return fail(why, "the same tag key twice");
      }
      p.tags.emplace_back(std::move(key), std::move(value));
    }
    if (!peek(' ')) return fail(why, "no blank after the tags");
    ++i_;
    do {
      if (!p.fields.empty()) ++i_;  // the ','
      LineField f;
      f.key = token("=", ",= ");
      if (f.key.empty() || !peek('=')) return fail(why, "a field without key or '='");
      ++i_;
      if (peek('"')) {
        f.quoted = true;
        if (!quoted(f.value)) return fail(why, "an unterminated quoted value");
      } else {
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ' ') f.value += s_[i_++];
        if (f.value.empty()) return fail(why, "a field without value");
      }
      p.fields.push_back(std::move(f));
    } while (peek(','));
    if (!peek(' ')) return fail(why, "no blank before the timestamp");
    ++i_;
    p.timestamp = std::string(s_.substr(i_));
    std::string_view digits = p.timestamp;
    if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(why, "a timestamp that is not a whole number");
    }
    return p;
  }

 private:
  static std::optional<LinePoint> fail(std::string& why, const char* reason) {
    why = reason;
    return std::nullopt;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

  /// Up to the first unescaped byte of `stops`; `escapable` are the bytes a
  /// backslash escapes here.
  std::string token(std::string_view stops, std::string_view escapable) {
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() && escapable.find(s_[i_ + 1]) != std::string_view::npos) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      if (stops.find(c) != std::string_view::npos) break;
      out += c;
      ++i_;
    }
    return out;
  }

  bool quoted(std::string& out) {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\\' && i_ + 1 < s_.size() && (s_[i_ + 1] == '"' || s_[i_ + 1] == '\\')) {
        out += s_[i_ + 1];
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == '"') return true;
      out += c;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace talmer::fuzzcheck
