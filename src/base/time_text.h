// Times and durations as operators type and read them on a command line:
// "90m", "2h", "1d" for how long; ISO 8601 for when, in local time unless an
// offset says otherwise. Pure functions; the local ones read the process's
// time zone (TZ), so they are safe on any thread that does not change it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talmer {

/// Seconds of a duration written as one or more whole numbers each with its
/// unit, largest first: s, m, h or d ("90m", "2h", "1d", "1h30m"). nullopt
/// for any other text and for zero.
std::optional<double> parse_duration(std::string_view text);

/// Seconds since the epoch of an ISO 8601 date and time:
/// YYYY-MM-DDTHH:MM[:SS] (a space may stand for the T), then optionally Z
/// or an offset +HH:MM, +HHMM or +HH (or -). Without an offset the time is
/// local. nullopt for any other text, for a date or time out of range, and
/// for a local time that the zone skips or repeats at a change of summer
/// time (an offset says which is meant).
std::optional<double> parse_time(std::string_view text);

/// `t` (seconds since the epoch, cut to whole seconds) in local time as
/// YYYY-MM-DDTHH:MM:SS+HH:MM.
std::string format_time(double t);

/// A duration as operators read it at a glance: "2d3h", "1h20m", "5m",
/// "40s"; the two largest units, cut to whole seconds; "0s" for none.
std::string format_left(double secs);

}  // namespace talmer
