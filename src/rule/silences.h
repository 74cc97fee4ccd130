// Alert silences: records in the check store ("silence:<id>") that keep the
// alerts of the objects they match quiet for a while, for maintenance. Not to
// be confused with an object gone silent (the no-data mark, StateTracker::
// Silence): an alert silence is an operator's, and holds alerts only.
//
// The scheduling loop lists the silences once per cycle (read_silences in
// daemon/silence_listing.h) and hands the same immutable SilenceList to every
// work item of the cycle; the workers and the dry run only read it, so any
// thread may.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace talmer {

/// A silence record that cannot be read as one.
struct SilenceError : Error {
  using Error::Error;
};

/// One silence: it holds the objects whose host and object match its glob
/// patterns (fnmatch(3) without flags, so '*' matches ':' and '/' too), of
/// its rule only when it names one, from `starts` (included) to `ends`
/// (excluded), in seconds since the epoch.
struct AlertSilence {
  std::string id;
  std::string host;
  std::string object;
  std::optional<std::string> rule;  ///< a rule's name without "metricquery:"
  double starts = 0;
  double ends = 0;
  std::string created_by;
  std::string comment;

  bool holds_at(double t) const { return starts <= t && t < ends; }
  /// Whether the silence names the object (host, object) of the rule listed
  /// as `rule` (with or without "metricquery:"), whatever the time.
  bool covers(std::string_view host, std::string_view object, std::string_view rule) const;

  /// The record as the check store keeps it (no id: the id is in its name).
  Json to_json() const;
  /// Throws SilenceError, naming the key, for anything but an object with
  /// host and object as non-empty texts, starts and ends as numbers, and
  /// rule, created_by and comment as texts when present.
  static AlertSilence from_json(std::string id, const Json& record);
};

/// What one cycle's listing found, by id. Immutable once built.
class SilenceList {
 public:
  SilenceList() = default;
  explicit SilenceList(std::vector<AlertSilence> silences);

  /// No silence at all, ended ones included: silences cost nothing then.
  bool empty() const { return silences_.empty(); }
  const std::vector<AlertSilence>& all() const { return silences_; }
  /// The first silence (by id) that holds the object at `t`; null for none.
  const AlertSilence* holding(std::string_view host, std::string_view object, std::string_view rule,
                              double t) const;

 private:
  std::vector<AlertSilence> silences_;
};

}  // namespace talmer
