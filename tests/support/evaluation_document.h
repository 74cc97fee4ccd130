// The document a series' message was once filled from: every field of the
// evaluation, the clear thresholds only when in force. Tests fill templates
// from it to show that the values served in place fill them the same; the
// template benchmark builds it per series, as the workers once did.
#pragma once

#include "base/json.h"
#include "rule/evaluation.h"

namespace talmer {

inline Json evaluation_document(const Evaluation& ev) {
  Json j = Json::object();
  j["name"] = ev.name;
  j["host"] = ev.host;
  j["obj"] = ev.obj;
  j["measure"] = ev.measure;
  j["critical"] = ev.critical;
  j["warning"] = ev.warning;
  if (!ev.warning_clear.is_null()) j["warning_clear"] = ev.warning_clear;
  if (!ev.critical_clear.is_null()) j["critical_clear"] = ev.critical_clear;
  return j;
}

}  // namespace talmer
