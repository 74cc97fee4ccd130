#include "daemon/silence_decision.h"

namespace talmer {

namespace {

// The last state sent for the object of `read` when a silence takes it:
// `sent`, else its data's rc if the alert rule has sent that state (a normal
// one, a first sighting, or one that had lasted beyond the alert duration at
// its last evaluation, unless the record says its alert is still pending).
// A warning or critical state still waiting for its alert was not sent:
// normal counts as sent then, so that the state is alerted at the release if
// it still holds.
int sent_before(const TrackedObject& read, double alert_duration) {
  if (read.sent) return *read.sent;
  const int rc = last_sent_rc(read).value_or(-1);
  const bool first_sighting = read.track_start == read.last_change;
  const bool lasted = read.last_touched - read.last_change > alert_duration;
  return rc <= 0 || (!read.pending && (first_sighting || lasted)) ? rc : 0;
}

bool held_before(const SilenceList& silences, std::string_view rule, const Evaluation& ev,
                 const RuleQuiet& quiet, const std::optional<TrackedObject>& read) {
  if (!read) return false;
  if (!quiet.flapping && read->sent) return true;
  return silences.holding(ev.host, ev.obj, rule, read->last_touched) != nullptr;
}

}  // namespace

StateTracker::Decision decide_with_silences(const SilenceList& silences, std::string_view rule,
                                            const SeriesEval& s, const RuleQuiet& quiet,
                                            std::optional<TrackedObject> read,
                                            const StateTracker::Observation& o, double now,
                                            AlertVerdict& verdict) {
  // -1: nothing sent (a plain int: g++ 12 misjudges an optional's use here).
  const int sent = read ? sent_before(*read, s.alert_duration) : -1;
  const bool was_held = held_before(silences, rule, s.ev, quiet, read);
  StateTracker::Decision d = decide_series(s, quiet, std::move(read), o, now, verdict);
  if (const AlertSilence* by = silences.holding(s.ev.host, s.ev.obj, rule, now)) {
    verdict.silenced_by = by->id;
    verdict.silenced = verdict.alert;
    verdict.alert = false;
    d.record.sent = sent >= 0 ? sent : verdict.rc;
    return d;
  }
  if (!was_held) return d;
  // Released: the state is alerted if it is news, whatever the alert
  // duration, unless the rule never alerts or the object flaps (flapping
  // keeps the last state sent for its own end).
  if (verdict.flap != AlertVerdict::Flap::started) {
    const bool alerts_at_all = 0 < s.alert_duration;
    verdict.alert = alerts_at_all && !verdict.flapping && sent != verdict.rc;
  }
  if (quiet.flapping) d.record.sent = verdict.alert || sent < 0 ? verdict.rc : sent;
  if (verdict.alert) d.record.pending = false;
  return d;
}

}  // namespace talmer
