/*
 * Converts a check result to and from a JSON object, throwing RecordError when a field is missing
 * or malformed.
 */
#include "rule/check_result.h"

#include "base/errors.h"

namespace talmer {

Json CheckResult::to_json() const {
  Json j = Json::object();
  j["alert_hostname"] = alert_hostname;
  j["alert_object"] = alert_object;
  j["rc"] = rc;
  j["rc_text"] = rc_text;
  return j;
}

CheckResult CheckResult::from_json(const Json& j) {
  auto text = [&j](const char* key) {
    auto it = j.is_object() ? j.find(key) : j.end();
    if (it == j.end() || !it->is_string())
      throw RecordError(std::string("not a check result: ") + key + " is not a text");
    return it->get<std::string>();
  };
  CheckResult r;
  r.alert_hostname = text("alert_hostname");
  r.alert_object = text("alert_object");
  // The text calls above have already thrown for a non-object, so j is an object here.
  auto rc = j.find("rc");
  // An integer is required, so 1.0 is refused.
  if (rc == j.end() || !rc->is_number_integer() || *rc < 0 || *rc > 2)
    throw RecordError("not a check result: rc is not 0, 1 or 2");
  r.rc = rc->get<int>();
  r.rc_text = text("rc_text");
  return r;
}

}  // namespace talmer
