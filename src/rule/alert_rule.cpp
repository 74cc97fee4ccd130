/*
 * Keeps a bounded string of state letters and scores its changes, newer ones weighing more.
 */
#include "rule/alert_rule.h"

#include "rule/check_result.h"

namespace talmer {

namespace {

constexpr char STATE_LETTERS[] = {'n', 'w', 'c'};

}  // namespace

std::optional<int> rc_of_state(std::string_view state) {
  for (int rc = 0; rc < 3; ++rc) {
    if (state == STATE_NAMES[rc]) return rc;
  }
  return std::nullopt;
}

std::string next_history(std::string_view history, int rc) {
  // A full 21 letters shrink to 20 before the append.
  if (history.size() >= FLAP_HISTORY_STATES)
    history.remove_prefix(history.size() - (FLAP_HISTORY_STATES - 1));
  std::string out(history);
  // The index is unchecked: rc must be 0, 1 or 2.
  out += STATE_LETTERS[rc];
  return out;
}

std::optional<double> state_change_percent(std::string_view history) {
  if (history.size() < FLAP_MIN_STATES) return std::nullopt;
  const double k = static_cast<double>(history.size() - 1);
  double changed = 0, all = 0;
  for (std::size_t i = 1; i < history.size(); ++i) {
    // With 11 states k is 10 and weights run from 0.75 to 1.25; FLAP_MIN_STATES keeps k - 1
    // positive.
    double weight = 0.75 + 0.5 * static_cast<double>(i - 1) / (k - 1);
    all += weight;
    if (history[i] != history[i - 1]) changed += weight;
  }
  return 100 * changed / all;
}

}  // namespace talmer
