// The demo's rules (scripts/demo), as it writes them: good rules for the
// tests of the rule checker.
#pragma once

namespace talmer {

// The raw string needs its json delimiter because the messages contain a parenthesis followed by a
// quote, which would end a plain one. Backslashes stay as written, for the JSON parser to resolve.
// The {device} in objectname matches the tag the query groups by.
inline const char* const DISK_RULE = R"json({
  "enabled": 1,
  "name": "Disk usage",
  "query": "SELECT last(\"used_percent\") AS value FROM \"disk\" WHERE \"host\" = 'web01' AND time > now() - {interval} GROUP BY \"device\"",
  "query_interval": "2m",
  "warning": 80,
  "critical": 90,
  "alert_threshold": "above",
  "alert_duration_secs": 120,
  "fields": {"hostname": "web01", "objectname": "{device}", "value": "value"},
  "messages": {
    "normal": "{obj} is {measure:.1f}% full (warning above {warning}, critical above {critical})",
                  "warning" : "{obj} is {measure:.1f}% full (warning above {warning})",
                  "critical" : "{obj} is {measure:.1f}% full (critical above {critical})"
}
})json";
// For "below" the thresholds run the other way, with critical under warning: 15 is below 20 but
// not below 10. This rule has no "enabled" key, while the other two give it as a number and as a
// boolean.
inline const char* const MEM_RULE = R"json({
  "name": "Free memory",
  "query": "SELECT last(\"available_percent\") AS value FROM \"mem\" WHERE time > now() - {interval} GROUP BY \"host\"",
  "query_interval": "2m",
  "warning": 20,
  "critical": 10,
  "alert_threshold": "below",
  "alert_duration_secs": 120,
  "fields": {"hostname": "db01", "objectname": "memory", "value": "value"},
  "messages": {
    "normal": "{measure:.1f}% of memory free",
    "warning": "only {measure:.1f}% of memory free (warning below {warning})",
    "critical": "only {measure:.1f}% of memory free (critical below {critical})"
}
})json";
// Its messages use {measure} without a format, unlike the .1f of the other rules.
inline const char* const CPU_RULE = R"json({
  "enabled": false,
  "name": "CPU load",
  "query": "SELECT last(\"load1\") AS value FROM \"system\" WHERE time > now() - {interval} GROUP BY \"host\"",
  "query_interval": "2m",
  "warning": 4,
  "critical": 8,
  "alert_threshold": "above",
  "alert_duration_secs": 300,
  "fields": {"hostname": "web01", "objectname": "load", "value": "value"},
  "messages": {"normal": "load {measure}", "warning": "load {measure}", "critical": "load {measure}"}
})json";

}  // namespace talmer
