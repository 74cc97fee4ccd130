#include "daemon/alert_decision.h"

namespace talmer {

std::optional<int> rc_of_state(std::string_view state) {
  for (int rc = 0; rc < 3; ++rc) {
    if (state == STATE_NAMES[rc]) return rc;
  }
  return std::nullopt;
}

StateTracker::Decision decide_series(const SeriesEval& s, std::optional<TrackedObject> read,
                                     const StateTracker::Observation& o, double now,
                                     AlertVerdict& verdict) {
  verdict = AlertVerdict{};
  verdict.rc = s.result.rc;
  std::optional<int> held_from;
  if (s.held && read && !read->nodata) held_from = rc_of_state(read->state);
  if (!held_from || s.held->rc_from[*held_from] == s.result.rc)
    return StateTracker::decide(std::move(read), o, now);
  verdict.rc = s.held->rc_from[*held_from];
  const CheckResult& result = *s.held->result_for[verdict.rc];
  return StateTracker::decide(std::move(read),
                              {o.objid, STATE_NAMES[verdict.rc], result.to_json(), o.rule}, now);
}

}  // namespace talmer
