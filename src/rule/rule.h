// A rule and an override as the workers use them: read once from their
// records into named, typed parts, so that no step after that looks a key up
// by name and no template is parsed twice.
//
// A record may be wrong in any key. Reading it never throws: a part that
// cannot be read keeps the fault instead, and raises it (Error, with the text
// it has always had) where a worker's step reads that part. So a wrong key
// spoils exactly what it always spoiled: the item at its query or its answer,
// or each series where the series reads it.
//
// Immutable once made: the scheduling loop makes a rule once per change of its
// record (RuleCache) and every work item of it shares the same one, on any
// thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/errors.h"
#include "base/json.h"
#include "rule/template.h"

namespace talmer {

/// A part of a record: its value, or the fault reading it met.
template <class T>
class Checked {
 public:
  Checked() : state_(Fault{"not read"}) {}
  Checked(T value) : state_(std::move(value)) {}  // NOLINT: a value is a good part
  static Checked fault(std::string why) {
    Checked c;
    c.state_ = Fault{std::move(why)};
    return c;
  }

  bool ok() const { return state_.index() == 0; }
  /// The value; throws Error with the fault's text when there is none.
  const T& get() const {
    if (const T* v = std::get_if<T>(&state_)) return *v;
    throw Error(std::get<Fault>(state_).why);
  }
  /// The value, or null.
  const T* get_if() const { return std::get_if<T>(&state_); }
  /// The fault, or null.
  const std::string* fault() const {
    const Fault* f = std::get_if<Fault>(&state_);
    return f ? &f->why : nullptr;
  }

 private:
  struct Fault {
    std::string why;
  };
  std::variant<T, Fault> state_;
};

/// A compiled template that rules may share: immutable.
using SharedTemplate = std::shared_ptr<const Template>;

enum class Direction { above, below, none };

/// "above" and "below"; any other value crosses nothing.
Direction direction_of(const Json& alert_threshold);

/// A threshold or measure: a JSON number, or text that holds one. Throws.
double read_number(const Json& value, const char* what);

/// Seconds cut to a whole number, the fraction dropped; beyond the 64-bit
/// range the nearest end of it, NaN 0.
long long whole_seconds(double secs);

/// How a rule watches for objects that send no data: they are marked silent
/// once absent from its answers for more than `secs` since their last touch.
struct NodataRule {
  double secs = 0;
  int rc = 2;        ///< the state recorded and sent for a silent object
  Template message;  ///< a silent object's message
};
/// Longest silence a rule may wait for: a silent object must be noticed
/// before the hourly sweep removes it.
inline constexpr double NODATA_SECS_MAX = 3599;

/// The message of a silent object; silent_secs is cut to whole seconds.
std::string nodata_message(const NodataRule& nodata, const std::string& name,
                           const std::string& host, const std::string& obj, double silent_secs);

/// How a rule watches for flapping: an object starts flapping when its
/// percent state change reaches `high` and stops when it falls to `low`.
struct FlapLimits {
  double low = 0;
  double high = 0;
  Template message;  ///< the alert at the start
};

/// The optional keys of a rule that keep its alerts quiet. A rule without
/// them gets the defaults, which change nothing.
struct RuleQuiet {
  bool alert_new_normal = true;  ///< a first sighting in the normal state is alerted
  /// The rule's clear thresholds; only for "above" and "below".
  std::optional<double> warning_clear, critical_clear;
  std::optional<FlapLimits> flapping;
};

/// One rule, read from its record (make_rule).
struct Rule {
  // What the item reads before its query: the query filled from
  // query_interval, warning and critical; the no-data watch (none without
  // nodata_secs); the quieting keys. Each fault names its key.
  Checked<std::string> query;
  Checked<std::optional<NodataRule>> nodata;
  Checked<RuleQuiet> quiet;
  /// The first fault of the three, in that order, which spoils the item
  /// before its query; null when there is none.
  const std::string* prepare_fault() const;

  // What the item reads of the answer: `fields` must be an object (before
  // any answer is read), and fields.value names the value column (once the
  // answer has series).
  std::optional<std::string> fields_fault;
  Checked<Json> value_column;

  // What each series reads, in the order a series reads them.
  Checked<std::string> name;
  Checked<std::string> host;           ///< fields.hostname
  Checked<SharedTemplate> objectname;  ///< fields.objectname, filled from the series' tags
  Checked<double> critical, warning;
  Checked<Direction> direction;         ///< alert_threshold
  Checked<SharedTemplate> messages[3];  ///< by rc
  Checked<double> alert_duration;       ///< alert_duration_secs
  /// The same as the no-data watch reads it: a missing one is no number.
  Checked<double> watch_alert_duration;
};

/// The compiled templates of the rules of a RuleCache, one per text: a fleet's
/// rules mostly share their messages. One thread.
class TemplatePool {
 public:
  /// The template of `text`: the one compiled before when there is one.
  SharedTemplate get(std::string_view text);
  /// Forgets the templates no rule holds any more.
  void forget_unused();
  std::size_t size() const { return templates_.size(); }

 private:
  std::map<std::string, SharedTemplate, std::less<>> templates_;
};

/// Reads a rule record, its series' templates taken from `pool` when given.
/// Never throws: see the file's comment.
Rule make_rule(const Json& record, TemplatePool* pool = nullptr);

/// The thresholds an override gives a rule's direction, each as stored (its
/// number kind shows in messages); a clear threshold is null when the record
/// has none.
struct OverridePair {
  Json warning, critical, warning_clear, critical_clear;
};

/// An override record that counts, read for one direction.
struct Override {
  std::string text;  ///< the record written out
  /// None for Direction::none, which reads no thresholds.
  std::optional<Checked<OverridePair>> pair;
};

/// An override record counts unless it is null, false, 0, empty text, or an
/// empty array or object.
bool counts_as_override(const Json& record);

/// Reads an override record for a rule of `direction`; nullopt when it does
/// not count. The pair's fault: the record lacks the pair the direction
/// needs or holds no numbers there, or holds a clear threshold that is no
/// number or lies beyond its threshold.
std::optional<Override> make_override(const Json& record, Direction direction);

/// The rules the scheduling loop made, by listed name, each kept with the
/// text of the record it was made from: a rule is made again only when its
/// record changed. Holds only the rules of the last listing. One thread.
class RuleCache {
 public:
  /// The rule of `record`, listed as `name`: the one made before when the
  /// record is unchanged.
  std::shared_ptr<const Rule> get(const std::string& name, const Json& record);
  /// Forgets every rule not asked for since the last call.
  void end_listing();
  std::size_t size() const { return rules_.size(); }
  /// How many distinct templates the rules hold.
  std::size_t templates() const { return templates_.size(); }

 private:
  struct Entry {
    std::string record;
    std::shared_ptr<const Rule> rule;
    bool asked = false;
  };
  std::map<std::string, Entry, std::less<>> rules_;
  TemplatePool templates_;
};

}  // namespace talmer
