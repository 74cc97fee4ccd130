#include "daemon/alert_decision.h"

namespace talmer {

namespace {

// What a flapping rule's record says of the object before this evaluation.
struct FlapRecord {
  std::string history;
  bool flapping = false;
  std::optional<int> sent;  ///< the last state sent: `sent`, else data's rc
};

FlapRecord flap_record_of(const std::optional<TrackedObject>& read) {
  FlapRecord r;
  if (!read) return r;
  r.history = read->history.value_or("");
  r.flapping = read->flapping;
  r.sent = last_sent_rc(*read);
  return r;
}

// The alert of a rule that watches for flapping, and the fields it leaves in
// the record.
void decide_flapping(const FlapLimits& limits, const FlapRecord& before, double alert_duration,
                     StateTracker::Decision& d, AlertVerdict& v) {
  TrackedObject& record = d.record;
  record.history = next_history(before.history, v.rc);
  v.percent = state_change_percent(*record.history);
  const bool alerts_at_all = 0 < 2 * alert_duration;  // a rule with D = 0 never alerts
  v.flapping = before.flapping;
  if (!before.flapping && v.percent && *v.percent >= limits.high) {
    v.flap = AlertVerdict::Flap::started;
    v.flapping = true;
    v.alert = alerts_at_all;  // the one alert while it flaps
  } else if (before.flapping && (!v.percent || *v.percent <= limits.low)) {
    v.flap = AlertVerdict::Flap::stopped;
    v.flapping = false;
    v.alert = alerts_at_all && before.sent != v.rc;
  } else if (before.flapping) {
    v.held_back = v.alert;
    v.alert = false;
  }
  record.flapping = v.flapping;
  record.sent = v.alert || !before.sent ? v.rc : *before.sent;
}

}  // namespace

std::optional<int> last_sent_rc(const TrackedObject& record) {
  if (record.sent) return record.sent;
  if (record.data.is_object()) {
    auto it = record.data.find("rc");
    if (it != record.data.end() && it->is_number_integer()) return it->get<int>();
  }
  return std::nullopt;
}

StateTracker::Decision decide_series(const SeriesEval& s, const RuleQuiet& quiet,
                                     std::optional<TrackedObject> read,
                                     const StateTracker::Observation& o, double now,
                                     AlertVerdict& verdict) {
  int rc = s.result.rc;
  if (s.held && read && !read->nodata) {
    if (std::optional<int> from = rc_of_state(read->state)) rc = s.held->rc_from[*from];
  }
  FlapRecord before;
  if (quiet.flapping) before = flap_record_of(read);
  const bool was_pending = read && read->pending;
  StateTracker::Decision d =
      rc == s.result.rc
          ? StateTracker::decide(std::move(read), o, now)
          : StateTracker::decide(std::move(read),
                                 {o.objid, STATE_NAMES[rc], nullptr, o.rule,
                                  [&r = *s.held->result_for[rc]] { return r.to_json(); }},
                                 now);
  verdict = AlertVerdict{};
  verdict.rc = rc;
  verdict.alert =
      should_alert(d.duration, s.alert_duration, rc, d.changed, d.is_new, quiet.alert_new_normal) ||
      alert_overdue(d.duration, s.alert_duration, rc, d.changed, was_pending);
  if (quiet.flapping) decide_flapping(*quiet.flapping, before, s.alert_duration, d, verdict);
  // A warning or critical state not alerted when it began stays due until
  // its alert is queued. Flapping decides its alerts by the last state sent
  // instead: nothing is pending while the object flaps, nor once it stops.
  const bool began = d.is_new || d.changed;
  const bool flap_decides = verdict.flapping || verdict.flap != AlertVerdict::Flap::steady;
  d.record.pending =
      rc > 0 && s.alert_duration > 0 && !verdict.alert && (began || was_pending) && !flap_decides;
  return d;
}

}  // namespace talmer
