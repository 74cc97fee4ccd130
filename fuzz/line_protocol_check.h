// Property of the line-protocol writer: any measurement name, tags and values
// (taken from the input bytes) give either nothing, exactly when no name, no
// tag or no field is left, or one line that reads back as one point equal to
// the input after the writer's documented substitutions: a carriage return or
// line feed becomes a blank, so does a backslash at the very end of a name,
// key or tag value; blanks, tabs, line ends and NUL bytes at the start of the
// name are dropped, and a name that is then empty or begins with '#' gives no
// line; null and non-finite fields and null or empty tags are left out;
// constant tags come first, and a key met again replaces the first one's
// value in its place.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz_input.h"
#include "influx/influxclient.h"
#include "line_protocol_reader.h"

namespace talmer::fuzzcheck {

/// A value of any kind the writer meets, from the input.
inline Json line_protocol_value(ByteReader& r) {
  auto ascii = [&r](std::size_t n) {
    std::string s = r.text(n);
    for (char& c : s) c = static_cast<char>(c & 0x7F);
    return s;
  };
  switch (r.byte() % 10) {
    case 0:
      return nullptr;
    case 1:
      return (r.byte() & 1) != 0;
    case 2:
      return static_cast<std::int64_t>(r.number(8));
    case 3:
      return r.number(8) | (std::uint64_t{1} << 63);
    case 4:
      return std::bit_cast<double>(r.number(8));
    case 5:
      return static_cast<double>(static_cast<std::int8_t>(r.byte())) / 4;
    case 6:
      return std::string();
    // Composite values are written as their JSON text, which holds valid UTF-8 only.
    case 7:
      return Json::array({static_cast<std::int8_t>(r.byte()), ascii(8)});
    case 8:
      return Json::object({{ascii(6), ascii(8)}});
    default:
      return r.text(40);
  }
}

inline Json line_protocol_map(ByteReader& r, int max_entries) {
  std::uint8_t shape = r.byte();
  if (shape == 0xFF) return nullptr;
  Json map = Json::object();
  for (int n = shape % (max_entries + 1); n > 0; --n) {
    std::string key = r.text(12);
    map[key] = line_protocol_value(r);
  }
  return map;
}

/// The writer's substitutions in names, keys and tag values.
inline std::string blanked(std::string s, bool trailing_backslash) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (trailing_backslash && !s.empty() && s.back() == '\\') s.back() = ' ';
  return s;
}

/// True when `text` is the written form of the number, boolean or composite `v`.
inline bool same_value(const Json& v, const std::string& text) {
  if (v.is_boolean()) return text == (v.get<bool>() ? "True" : "False");
  if (v.is_number_integer() || v.is_number_unsigned()) {
    const char* end = text.data() + text.size();
    if (v.is_number_unsigned()) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(text.data(), end, u);
      return ec == std::errc() && p == end && u == v.get<std::uint64_t>();
    }
    std::int64_t i = 0;
    auto [p, ec] = std::from_chars(text.data(), end, i);
    return ec == std::errc() && p == end && i == v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    double want = v.get<double>();
    if (text.empty() || end != text.c_str() + text.size()) return false;
    if (std::isnan(want)) return std::isnan(d);
    return d == want && std::signbit(d) == std::signbit(want);
  }
  if (v.is_array() || v.is_object()) return Json::parse(text, nullptr, false) == v;
  return false;
}

inline std::string check_line_protocol(std::string_view input) {
  ByteReader r(input);
  std::string name = r.text(24);
  auto timestamp = static_cast<std::int64_t>(r.number(8));
  Json constant_tags = line_protocol_map(r, 3);
  Json tags = line_protocol_map(r, 4);
  Json fields = line_protocol_map(r, 4);

  // What should be written.
  std::vector<std::pair<std::string, Json>> want_tags, want_fields;
  for (const Json* map : {&constant_tags, &tags}) {
    if (!map->is_object()) continue;
    for (const auto& [key, value] : map->items()) {
      if (key.empty() || value.is_null() ||
          (value.is_string() && value.get_ref<const std::string&>().empty()))
        continue;
      std::string k = blanked(key, true);
      auto same = std::find_if(want_tags.begin(), want_tags.end(),
                               [&k](const auto& t) { return t.first == k; });
      if (same != want_tags.end()) {
        same->second = value;
      } else {
        want_tags.emplace_back(std::move(k), value);
      }
    }
  }
  std::string want_name =
      name.substr(std::min(name.size(), name.find_first_not_of(std::string(" \t\r\n\0", 5))));
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) {
      if (key.empty() || value.is_null()) continue;
      if (value.is_number_float() && !std::isfinite(value.get<double>())) continue;
      want_fields.emplace_back(blanked(key, true), value);
    }
  }
  bool want_line =
      !want_name.empty() && want_name.front() != '#' && !want_tags.empty() && !want_fields.empty();

  std::optional<std::string> line;
  try {
    line = line_protocol(name, constant_tags, tags, fields, timestamp);
  } catch (const std::exception& e) {
    return std::string("line_protocol threw: ") + e.what();
  }
  if (!line) return want_line ? "no line for a measurement with a name, tags and fields" : "";
  if (!want_line) return "a line for a measurement that should give none: " + *line;

  std::string why;
  std::optional<LinePoint> point = LineReader(*line).read(why);
  if (!point) return "the line does not read back (" + why + "): " + *line;
  auto differs = [&line](const std::string& what) { return what + " differs in: " + *line; };
  if (point->measurement != blanked(want_name, true)) return differs("the measurement");
  if (point->tags.size() != want_tags.size()) return differs("the tag count");
  for (std::size_t i = 0; i < want_tags.size(); ++i) {
    const auto& [key, value] = want_tags[i];
    if (point->tags[i].first != key) return differs("tag key " + std::to_string(i));
    bool same = value.is_string() ? point->tags[i].second == blanked(value.get<std::string>(), true)
                                  : same_value(value, point->tags[i].second);
    if (!same) return differs("tag value " + std::to_string(i));
  }
  if (point->fields.size() != want_fields.size()) return differs("the field count");
  for (std::size_t i = 0; i < want_fields.size(); ++i) {
    const auto& [key, value] = want_fields[i];
    const LineField& got = point->fields[i];
    if (got.key != key) return differs("field key " + std::to_string(i));
    bool text_kind = value.is_string() || value.is_array() || value.is_object();
    if (got.quoted != text_kind) return differs("the quoting of field " + std::to_string(i));
    bool same = value.is_string() ? got.value == blanked(value.get<std::string>(), false)
                                  : same_value(value, got.value);
    if (!same) return differs("field value " + std::to_string(i));
  }
  if (point->timestamp != std::to_string(timestamp)) return differs("the timestamp");
  return {};
}

}  // namespace talmer::fuzzcheck
