// The names of the check store's records, as the store lists them (its own
// prefix and separator removed): rules "metricquery:<rule>" and overrides
// "mhst:<host>:<object>", and silences "silence:<id>". Every unit that builds or reads such a name
// uses these, so the key layout lives in one place.
#pragma once

#include <string>
#include <string_view>

namespace talmer {

/// What the rules are listed by (the store lists "metricquery:*").
inline constexpr std::string_view RULE_LISTING = "metricquery";
/// What the overrides are listed by.
inline constexpr std::string_view OVERRIDE_LISTING = "mhst";

/// What the silences are listed by.
inline constexpr std::string_view SILENCE_LISTING = "silence";

/// "metricquery:<rule>" for a rule's own name.
inline std::string rule_listed_name(std::string_view rule) {
  return std::string(RULE_LISTING) + ":" + std::string(rule);
}

/// A rule's listed name without "metricquery:"; any other text unchanged.
inline std::string_view rule_short_name(std::string_view listed) {
  const std::string prefix = std::string(RULE_LISTING) + ":";
  return listed.starts_with(prefix) ? listed.substr(prefix.size()) : listed;
}

/// "mhst:<host>:<object>": the override of one object.
inline std::string override_listed_name(std::string_view host, std::string_view object) {
  return std::string(OVERRIDE_LISTING) + ":" + std::string(host) + ":" + std::string(object);
}

/// An override's listed name without "mhst:" ("<host>:<object>").
inline std::string_view override_object_part(std::string_view listed) {
  return listed.substr(OVERRIDE_LISTING.size() + 1);
}

/// "silence:<id>": one silence.
inline std::string silence_listed_name(std::string_view id) {
  return std::string(SILENCE_LISTING) + ":" + std::string(id);
}

}  // namespace talmer
