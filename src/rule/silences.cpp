/*
 * Turns stored JSON records into silences and back, and picks the silence that holds an alert.
 * Reading goes through one helper per kind of field, each throwing SilenceError with the key's
 * name at the first bad value. A lookup walks the list in id order and tests the time window, then
 * the rule, then both glob patterns.
 */
#include "rule/silences.h"

#include <fnmatch.h>

#include <algorithm>
#include <cmath>

#include "rule/check_store_keys.h"

namespace talmer {

namespace {

// A pattern handed to fnmatch as a C string: a NUL byte would cut it short
// and make it match what the operator did not write.
std::string glob_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw SilenceError(std::string(key) + " is missing");
  if (!it->is_string()) throw SilenceError(std::string(key) + " is not a text");
  std::string text = it->get<std::string>();
  if (text.empty()) throw SilenceError(std::string(key) + " is empty");
  if (text.find('\0') != std::string::npos)
    throw SilenceError(std::string(key) + " holds a NUL byte");
  return text;
}

double time_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw SilenceError(std::string(key) + " is missing");
  if (!it->is_number()) throw SilenceError(std::string(key) + " is not a number");
  return it->get<double>();
}

// A missing key and a JSON null both give nullopt; an empty text is kept as a value.
std::optional<std::string> text_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw SilenceError(std::string(key) + " is not a text");
  return it->get<std::string>();
}

// Whole seconds are written as integers, as operators would write them.
Json time_value(double t) {
  // Below 9e15 a double holds whole numbers exactly and the cast fits a long long; the bound also
  // keeps infinity out of the cast. So 1700000000.0 is written 1700000000, while 1700000000.5
  // stays a float.
  const bool whole = std::floor(t) == t && std::fabs(t) < 9e15;
  return whole ? Json(static_cast<long long>(t)) : Json(t);
}

bool glob_matches(const std::string& pattern, std::string_view text) {
  // The view may lack a terminating NUL, hence the copy. An fnmatch error counts as no match, like
  // a mismatch.
  return fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

bool AlertSilence::covers(std::string_view host_name, std::string_view object_name,
                          std::string_view rule_name) const {
  // Both names are shortened, so either may carry the prefix.
  if (rule && rule_short_name(*rule) != rule_short_name(rule_name)) return false;
  return glob_matches(host, host_name) && glob_matches(object, object_name);
}

Json AlertSilence::to_json() const {
  Json j = {{"host", host}, {"object", object}};
  // An unset rule leaves the key out, which from_json reads back as unset.
  if (rule) j["rule"] = *rule;
  j["starts"] = time_value(starts);
  j["ends"] = time_value(ends);
  j["created_by"] = created_by;
  j["comment"] = comment;
  return j;
}

AlertSilence AlertSilence::from_json(std::string id, const Json& record) {
  if (!record.is_object()) throw SilenceError("the record is not a JSON object");
  AlertSilence s;
  s.id = std::move(id);
  s.host = glob_field(record, "host");
  s.object = glob_field(record, "object");
  s.rule = text_field(record, "rule");
  s.starts = time_field(record, "starts");
  s.ends = time_field(record, "ends");
  s.created_by = text_field(record, "created_by").value_or("");
  s.comment = text_field(record, "comment").value_or("");
  return s;
}

SilenceList::SilenceList(std::vector<AlertSilence> silences) : silences_(std::move(silences)) {
  // Sorting makes the winner among overlapping silences independent of the listing's order.
  std::sort(silences_.begin(), silences_.end(),
            [](const AlertSilence& a, const AlertSilence& b) { return a.id < b.id; });
}

const AlertSilence* SilenceList::holding(std::string_view host, std::string_view object,
                                         std::string_view rule, double t) const {
  for (const AlertSilence& s : silences_) {
    // The cheap time test spares ended silences the pattern matching. The pointer returned is into
    // silences_, so it lasts only as long as this list.
    if (s.holds_at(t) && s.covers(host, object, rule)) return &s;
  }
  return nullptr;
}

}  // namespace talmer
