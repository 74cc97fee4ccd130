// Rules numbered 0, 1, ... for the tests of several daemons sharing the
// rules: each queries a measurement of its own ("r07_m"), so a fake InfluxDB
// can tell which rule a query came from.
#pragma once

#include <cstdio>
#include <string>

#include "base/json.h"

namespace talmer {

// The name of rule `i`: "metricquery:rule_07_load".
inline std::string numbered_rule_name(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "metricquery:rule_%02d_load", i);
  return text;
}

// The check-store record of rule `i`.
inline Json numbered_rule(int i) {
  char query[80];
  std::snprintf(query, sizeof query, "SELECT last(v) FROM r%02d_m WHERE time > now() - {interval}",
                i);
  return {{"name", numbered_rule_name(i)},
          {"query", query},
          {"query_interval", "5m"},
          {"warning", 80},
          {"critical", 90},
          {"alert_threshold", "above"},
          {"alert_duration_secs", 0},
          {"fields", {{"hostname", "h"}, {"objectname", "o"}, {"value", "last"}}},
          {"messages", {{"normal", "n"}, {"warning", "w"}, {"critical", "c"}}}};
}

}  // namespace talmer
