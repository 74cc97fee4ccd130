// The arithmetic of a rule that watches for flapping: the history of states
// an object's record keeps and its weighted percent state change, and the rc
// of a state's name. Pure functions of their arguments; the daemon applies
// them to an object's record (daemon/alert_decision.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talmer {

/// A flapping object's record keeps this many states.
inline constexpr std::size_t FLAP_HISTORY_STATES = 21;
/// The percent state change is computed once the record holds this many.
inline constexpr std::size_t FLAP_MIN_STATES = 11;

/// The rc of a state name (0 normal, 1 warning, 2 critical); nullopt for any
/// other text.
std::optional<int> rc_of_state(std::string_view state);

/// The history `history` with the state `rc` appended, keeping the last
/// FLAP_HISTORY_STATES letters (n, w, c).
std::string next_history(std::string_view history, int rc);
/// The weighted percent state change of a history, oldest first: over its k
/// transitions, weights 0.75 + 0.5 (i - 1) / (k - 1) from the oldest (i = 1)
/// to the newest (i = k), 100 x the weight of the changes over the weight of
/// all. nullopt below FLAP_MIN_STATES states.
std::optional<double> state_change_percent(std::string_view history);

}  // namespace talmer
