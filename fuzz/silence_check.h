// Properties of what the silences read from operators and from the check
// store: a duration and a time as talmer-rules takes them, and a silence
// record as the scheduling loop reads it.
//
// Input: the duration text, a NUL byte, the time text, a NUL byte, then the
// record's text; after it, NUL-separated, a host and an object to match.
//
// Property: parse_duration gives nothing or a whole number of seconds above
// 0; parse_time gives nothing or a finite number. A record that is JSON is read as a silence or
// refused with SilenceError, nothing else; a silence read writes out as a record that reads back
// the same, and matching it against any host and object throws nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time_text.h"
#include "fuzz_input.h"
#include "rule/silences.h"

namespace talmer::fuzzcheck {

inline std::string check_times(std::string_view duration, std::string_view time) {
  if (auto secs = parse_duration(duration)) {
    if (!(*secs > 0) || std::floor(*secs) != *secs)
      return "parse_duration gave " + std::to_string(*secs);
  }
  if (auto t = parse_time(time)) {
    if (!std::isfinite(*t)) return "parse_time gave no finite number";
  }
  return "";
}

inline bool same_silence(const AlertSilence& a, const AlertSilence& b) {
  return a.id == b.id && a.host == b.host && a.object == b.object && a.rule == b.rule &&
         a.starts == b.starts && a.ends == b.ends && a.created_by == b.created_by &&
         a.comment == b.comment;
}

inline std::string check_silence(std::string_view bytes) {
  std::vector<std::string_view> parts = split_at_nul(bytes);
  parts.resize(std::max<std::size_t>(parts.size(), 5));
  if (std::string v = check_times(parts[0], parts[1]); !v.empty()) return v;
  Json record;
  try {
    record = parse_json(parts[2]);
  } catch (const std::exception&) {
    return "";  // no JSON: the store's reader refuses it before this one
  }
  AlertSilence s;
  try {
    s = AlertSilence::from_json("id", record);
  } catch (const SilenceError&) {
    return "";
  } catch (const std::exception& e) {
    return std::string("from_json threw something other than SilenceError: ") + e.what();
  }
  try {
    if (!same_silence(AlertSilence::from_json("id", s.to_json()), s))
      return "a silence written out reads back otherwise: " + s.to_json().dump();
    s.covers(parts[3], parts[4], "metricquery:disk");
  } catch (const std::exception& e) {
    return std::string("a silence read threw on its way back or when matched: ") + e.what();
  }
  return "";
}

}  // namespace talmer::fuzzcheck
