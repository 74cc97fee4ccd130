/*
 * Settles the state, message and alert decision for one series. classify_series drives the work:
 * the rule's clear thresholds go into the Evaluation, an override may then replace them along with
 * both thresholds, and the settled numbers feed classification and the message templates. The
 * templates read the Evaluation through references, so it must be final before a message is
 * filled. Faults kept in the Rule or Override surface here as exceptions when the faulty part is
 * read.
 */
#include "rule/evaluation.h"

#include <algorithm>

#include "base/errors.h"
#include "rule/check_store_keys.h"

namespace talmer {

int classify(Direction d, double measure, double warning, double critical) {
  // With Direction::none both halves are false, so such a rule stays at 0 whatever the measure.
  auto crosses = [d, measure](double threshold) {
    return (d == Direction::above && measure > threshold) ||
           (d == Direction::below && measure < threshold);
  };
  if (crosses(critical)) return 2;
  if (crosses(warning)) return 1;
  return 0;
}

int classify_held(Direction d, double measure, double warning, double critical,
                  std::optional<double> warning_clear, std::optional<double> critical_clear,
                  int previous) {
  int rc = classify(d, measure, warning, critical);
  auto crosses = [d, measure](std::optional<double> clear) {
    return clear && ((d == Direction::above && measure > *clear) ||
                     (d == Direction::below && measure < *clear));
  };
  // Example for above with warning 80, critical 90, critical_clear 85: a measure of 87 classifies
  // as 1, but an object that was critical stays at 2; at 84 it drops to 1.
  if (previous == 2 && crosses(critical_clear)) return 2;
  // max keeps a fresh critical: from previous 1, a measure that classifies as 2 must not be
  // lowered to 1.
  if (previous >= 1 && crosses(warning_clear)) return std::max(rc, 1);
  return rc;
}

bool should_alert(double duration, double alert_duration, int rc, bool changed, bool is_new,
                  bool alert_new_normal) {
  if (rc == 0 && !alert_new_normal) is_new = false;
  // The upper bound covers all three reasons. With alert_duration 60 a lasting warning passes from
  // just over 60 to just under 120 seconds.
  return ((duration > alert_duration && rc > 0) || (changed && rc == 0) || is_new) &&
         duration < 2 * alert_duration;
}

bool alert_overdue(double duration, double alert_duration, int rc, bool changed, bool pending) {
  // Takes over exactly where should_alert's window ends, so the two never hold for the same
  // values. Without the alert_duration > 0 test, a rule with 0 would be overdue at duration 0.
  return pending && !changed && rc > 0 && alert_duration > 0 && duration >= 2 * alert_duration;
}

namespace {

// A flapping object's evaluation and its percent state change, an integer.
class FlappingValues final : public TemplateValues {
 public:
  FlappingValues(const Evaluation& ev, long long percent) : ev_(ev), percent_(percent) {}
  FlappingValues(Evaluation&&, long long) = delete;
  std::optional<TemplateValue> find(std::string_view key) const override {
    if (key == "percent") return std::cref(percent_);
    return ev_.find(key);
  }

 private:
  EvaluationValues ev_;
  Json percent_;
};

}  // namespace

std::string flapping_message(const FlapLimits& flapping, const Evaluation& ev, long long percent) {
  return flapping.message.fill(FlappingValues(ev, percent));
}

CheckResult silent_result(const Rule& rule, const std::string& listed_name,
                          const NodataRule& nodata, const std::string& objid, const Json& data,
                          double silent_secs) {
  auto text = [](const Json& object, const char* key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  CheckResult r;
  const std::string* host = text(data, "alert_hostname");
  const std::string* obj = text(data, "alert_object");
  // Host and object are taken as a pair: if either is missing or not a text, both come from the
  // fallback.
  if (host && obj) {
    r.alert_hostname = *host;
    r.alert_object = *obj;
  } else {
    host = rule.host.get_if();
    r.alert_hostname = host ? *host : "";
    // With host web1, the id web1:disk gives the object disk; an id without that prefix is kept
    // whole.
    bool under_host = objid.starts_with(r.alert_hostname + ":");
    r.alert_object = under_host ? objid.substr(r.alert_hostname.size() + 1) : objid;
  }
  const std::string* name = rule.name.get_if();
  r.rc = nodata.rc;
  r.rc_text = nodata_message(nodata, name ? *name : listed_name, r.alert_hostname, r.alert_object,
                             silent_secs);
  return r;
}

std::string override_name(const Evaluation& ev) {
  return override_listed_name(ev.host, ev.obj);
}

void apply_override(const Override& override_read, Evaluation& ev) {
  if (!override_read.pair) return;
  const OverridePair& pair = override_read.pair->get();
  ev.warning = pair.warning;
  ev.critical = pair.critical;
  // Copied even when null, which is how an override switches off the rule's clear thresholds.
  ev.warning_clear = pair.warning_clear;
  ev.critical_clear = pair.critical_clear;
}

// The rest of the evaluation once the override is known: thresholds,
// classification and the result.
void classify_series(const Rule& rule, const Override* override_read, SeriesEval& s) {
  // s.ev must already hold numeric warning and critical: without an override nothing here sets
  // them.
  Evaluation& ev = s.ev;
  const RuleQuiet& quiet = rule.quiet.get();
  if (quiet.warning_clear) ev.warning_clear = *quiet.warning_clear;
  if (quiet.critical_clear) ev.critical_clear = *quiet.critical_clear;
  if (override_read) {
    s.override_text = override_read->text;
    apply_override(*override_read, ev);
  }
  const double warning = ev.warning.get<double>();
  const double critical = ev.critical.get<double>();
  const EvaluationValues values(ev);
  auto result_of = [&](int rc) {
    return CheckResult{ev.host, ev.obj, rc, rule.messages[rc].get()->fill(values)};
  };
  s.result = result_of(classify(s.direction, ev.measure, warning, critical));
  if (!ev.warning_clear.is_null() || !ev.critical_clear.is_null()) {
    auto held = std::make_shared<HeldStates>();
    auto clear = [](const Json& c) {
      return c.is_null() ? std::nullopt : std::optional(c.get<double>());
    };
    // Runs through the three possible previous states and fills a message once per state reached.
    // With above, warning 80, critical 90, critical_clear 85 and measure 87, rc_from becomes {1,
    // 1, 2}, so result_for[0] stays empty and the normal message is not needed.
    for (int previous = 0; previous < 3; ++previous) {
      int rc = classify_held(s.direction, ev.measure, warning, critical, clear(ev.warning_clear),
                             clear(ev.critical_clear), previous);
      held->rc_from[previous] = rc;
      if (!held->result_for[rc])
        held->result_for[rc] = rc == s.result.rc ? s.result : result_of(rc);
    }
    s.held = std::move(held);
  }
  s.alert_duration = rule.alert_duration.get();
}

std::optional<TemplateValue> EvaluationValues::find(std::string_view key) const {
  if (key == "name") return std::string_view(ev_.name);
  if (key == "host") return std::string_view(ev_.host);
  if (key == "obj") return std::string_view(ev_.obj);
  if (key == "measure") return std::cref(measure_);
  if (key == "critical") return std::cref(ev_.critical);
  if (key == "warning") return std::cref(ev_.warning);
  if (key == "warning_clear" && !ev_.warning_clear.is_null()) return std::cref(ev_.warning_clear);
  if (key == "critical_clear" && !ev_.critical_clear.is_null())
    return std::cref(ev_.critical_clear);
  return std::nullopt;
}

}  // namespace talmer
