// The steps of a rule's evaluation that touch no store, log nothing and send
// nothing: filling the query, walking the answer, classifying one series and
// the alert rule. The workers run them between their reads and writes, and
// talmer-rules runs them for a dry run. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "influx/answer_outline.h"
#include "rule/check_result.h"
#include "rule/template.h"

namespace talmer {

/// The worker's record for one answer series; its members are the fields a
/// message template may name (EvaluationValues). `critical` and `warning`
/// keep the number kind they came with (the rule's are floating-point, an
/// override's as stored), and so do the clear thresholds, which are null,
/// and no field, when none is in force.
struct Evaluation {
  std::string name;
  std::string host;
  std::string obj;
  double measure = 0;
  Json critical;
  Json warning;
  Json warning_clear;
  Json critical_clear;
};

/// An evaluation as the values of its message template, read in place:
/// name, host and obj as text; measure as a floating-point number (93.0
/// shows as "93.0"); critical, warning and the clear thresholds in force as
/// they are. Refers to `ev`, which must outlive it and stay unchanged while
/// it is used. Safe on any thread that may read `ev`.
class EvaluationValues final : public TemplateValues {
 public:
  explicit EvaluationValues(const Evaluation& ev) : ev_(ev), measure_(ev.measure) {}
  explicit EvaluationValues(Evaluation&&) = delete;
  std::optional<TemplateValue> find(std::string_view key) const override;

 private:
  const Evaluation& ev_;
  Json measure_;
};

enum class Direction { above, below, none };

/// "above" and "below"; any other value crosses nothing.
Direction direction_of(const Json& alert_threshold);

/// 2 critical, 1 warning, 0 normal. Comparisons are strict and the critical
/// test comes first.
int classify(Direction direction, double measure, double warning, double critical);
/// The state of an object that was in state `previous` (an rc): critical
/// stays critical while the measure crosses `critical_clear`, warning or
/// critical stays at least warning while it crosses `warning_clear`;
/// otherwise classify's state. An absent clear threshold holds nothing.
int classify_held(Direction direction, double measure, double warning, double critical,
                  std::optional<double> warning_clear, std::optional<double> critical_clear,
                  int previous);

/// ((duration > D and rc > 0) or (changed and rc = 0) or new) and duration < 2D; with
/// `alert_new_normal` false, a new object in the normal state does not count as new.
bool should_alert(double duration, double alert_duration, int rc, bool changed, bool is_new,
                  bool alert_new_normal = true);
/// A warning or critical state whose alert was never queued (`pending`)
/// that has lasted 2D or longer: no evaluation alerted it inside its window
/// (its queries failed, or the daemon was stopped), so it is alerted once,
/// late. `changed` says the state began at this evaluation. Never with D <= 0.
bool alert_overdue(double duration, double alert_duration, int rc, bool changed, bool pending);

/// Index of the first column of the first series of the first result equal to
/// `name`; nullopt when there is none, or `data` or `name` is empty or null.
std::optional<std::size_t> res_get_column_num_by_name(const Json& data, const Json& name);

/// An override record counts unless it is null, false, 0, empty text, or an
/// empty array or object.
bool counts_as_override(const Json& record);

/// Seconds cut to a whole number, the fraction dropped; beyond the 64-bit
/// range the nearest end of it, NaN 0.
long long whole_seconds(double secs);

/// A threshold or measure: a JSON number, or text that holds one. Throws.
double read_number(const Json& value, const char* what);

/// The rule's query template filled from its query_interval (as "interval"),
/// warning and critical. Throws when the rule has no text query or the
/// template cannot be filled.
std::string fill_rule_query(const Json& rule);

/// How a rule watches for objects that send no data: they are marked silent
/// once absent from its answers for more than `secs` since their last touch.
struct NodataRule {
  double secs = 0;
  int rc = 2;           ///< the state recorded and sent for a silent object
  std::string message;  ///< the template of a silent object's message
};
/// Longest silence a rule may wait for: a silent object must be noticed
/// before the hourly sweep removes it.
inline constexpr double NODATA_SECS_MAX = 3599;
/// The rule's nodata_secs, nodata_state and messages.nodata; nullopt when the
/// rule has no nodata_secs. Throws, naming the key, for a nodata_secs that is
/// no number from 1 to NODATA_SECS_MAX, a nodata_state other than "critical"
/// or "warning", or a messages.nodata that cannot be filled from name, host,
/// obj and silent_secs.
std::optional<NodataRule> nodata_of(const Json& rule);
/// The message of a silent object; silent_secs is cut to whole seconds.
std::string nodata_message(const NodataRule& nodata, const std::string& name,
                           const std::string& host, const std::string& obj, double silent_secs);

/// What is recorded and sent for an object of `rule` (listed as `listed_name`)
/// found silent: the host and object named in the record's `data` (else the
/// rule's host and the object id after it), the nodata state, and the message
/// filled with the rule's name (else the listed name). Throws when the
/// message cannot be filled.
CheckResult silent_result(const Json& rule, const std::string& listed_name,
                          const NodataRule& nodata, const std::string& objid, const Json& data,
                          double silent_secs);

/// How a rule watches for flapping: an object starts flapping when its
/// percent state change reaches `high` and stops when it falls to `low`.
struct FlapLimits {
  double low = 0;
  double high = 0;
  std::string message;  ///< the template of the alert at the start
};

/// The optional keys of a rule that keep its alerts quiet, read once per
/// item. A rule without them gets the defaults, which change nothing.
struct RuleQuiet {
  bool alert_new_normal = true;  ///< a first sighting in the normal state is alerted
  /// The rule's clear thresholds; only for "above" and "below".
  std::optional<double> warning_clear, critical_clear;
  std::optional<FlapLimits> flapping;
};
/// The rule's alert_new_normal, warning_clear, critical_clear, flapping and
/// messages.flapping. Throws, naming the key, for an alert_new_normal that
/// is not true or false; in a rule that is "above" or "below", for a clear
/// threshold that is no number or lies beyond its threshold (above it for
/// "above"); for a flapping that is not {"low": L, "high": H} with numbers
/// 0 <= L < H <= 100, or a messages.flapping that cannot be filled.
RuleQuiet quiet_of(const Json& rule);
/// The alert text of an object that starts flapping with `percent` state
/// change: the template filled from the evaluation and percent. Throws.
std::string flapping_message(const FlapLimits& flapping, const Evaluation& ev, long long percent);

/// The series of a query answer, and the index of the rule's value column
/// (nullopt when the answer has no such column: every series is then spoiled).
/// The series point into the answer's text, which the value keeps.
struct AnswerSeries {
  std::vector<SeriesText> series;
  std::optional<std::size_t> value_column;
  /// InfluxDB cut the answer at a row or series limit ("partial": true): the
  /// series present are whole, but absent objects may only have been cut off.
  bool partial = false;
  std::shared_ptr<const std::string> text;
};
/// Reads the answer `body` in one pass (outline_answer) without building its
/// document. Throws when the answer spoils the whole item: not JSON, no
/// results, an "error", no series (a query that matched nothing) unless
/// `empty_is_answer` (then it has none), or a rule without fields.
AnswerSeries answer_series(const Json& rule, std::string body, bool empty_is_answer = false);

/// The tags of a series as a log line names them: null when it has none.
Json tags_of(const SeriesText& series);

/// What a series gives, with clear thresholds in force, for each state its
/// object may have been in.
struct HeldStates {
  std::array<int, 3> rc_from{};  ///< the state, by the rc of the previous one
  /// The result of each state that rc_from names.
  std::array<std::optional<CheckResult>, 3> result_for;
};

/// One series on its way through an evaluation.
struct SeriesEval {
  std::optional<std::string> error;  ///< spoiled: why
  Evaluation ev;
  Direction direction = Direction::none;
  std::string objid;                         ///< host ":" obj; set even for most spoiled series
  std::optional<std::string> override_text;  ///< the override used, written out
  CheckResult result;  ///< for an object that holds no state (new, or after clear thresholds)
  double alert_duration = 0;
  /// With clear thresholds in force; null without.
  std::shared_ptr<const HeldStates> held;
};

/// The evaluation of one series up to the override lookup: object, measure,
/// the rule's thresholds and direction. Throws when the series is spoiled,
/// as every series is when the answer has no value column; the object is
/// named first, so a spoiled series still names it when it can. The series'
/// texts are read by `reader` when given (a worker's own), else by parse_json.
void prepare_series(const Json& rule, const SeriesText& series,
                    std::optional<std::size_t> value_column, SeriesEval& s,
                    JsonReader* reader = nullptr);

/// The check-store name of the override of a prepared series.
std::string override_name(const Evaluation& ev);

/// The thresholds of an override record that counts (counts_as_override)
/// put into `ev` for `direction`, with its clear thresholds (none when it
/// has none: the rule's are not kept); nothing for Direction::none. Throws
/// when the record lacks the pair the direction needs or holds no numbers
/// there, or holds a clear threshold that is no number or lies beyond its
/// threshold.
void apply_override(const Json& override_record, Direction direction, Evaluation& ev);

/// The rest once the override record is known (null when there is none):
/// thresholds, clear thresholds (the rule's from `quiet`, or the
/// override's), state, message and alert duration; with clear thresholds the
/// states held too. Throws when the series is spoiled.
void classify_series(const Json& rule, const RuleQuiet& quiet, const Json& override_record,
                     SeriesEval& s);

}  // namespace talmer
