// The steps of a rule's evaluation that touch no store, log nothing and send
// nothing: classifying one series of an answer (read by answer_series.h) by
// its rule (rule.h) and override, and the alert rule. The workers run them
// between their reads and writes, and talmer-rules runs them for a dry run
// and its checks. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rule/check_result.h"
#include "rule/rule.h"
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

/// What is recorded and sent for an object of `rule` (listed as `listed_name`)
/// found silent: the host and object named in the record's `data` (else the
/// rule's host and the object id after it), the nodata state, and the message
/// filled with the rule's name (else the listed name). Throws when the
/// message cannot be filled.
CheckResult silent_result(const Rule& rule, const std::string& listed_name,
                          const NodataRule& nodata, const std::string& objid, const Json& data,
                          double silent_secs);

/// The alert text of an object that starts flapping with `percent` state
/// change: the template filled from the evaluation and percent. Throws.
std::string flapping_message(const FlapLimits& flapping, const Evaluation& ev, long long percent);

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

/// The check-store name of the override of a prepared series.
std::string override_name(const Evaluation& ev);

/// The thresholds of an override put into `ev`, with its clear thresholds
/// (none when it has none: the rule's are not kept); nothing for
/// Direction::none. Throws the override's fault for the rule's direction.
void apply_override(const Override& override_read, Evaluation& ev);

/// The rest once the override is known (null when there is none):
/// thresholds, clear thresholds (the rule's, or the override's), state,
/// message and alert duration; with clear thresholds the states held too.
/// Throws when the series is spoiled.
void classify_series(const Rule& rule, const Override* override_read, SeriesEval& s);

}  // namespace talmer
