#include "rule/evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "base/errors.h"
#include "rule/check_store_keys.h"
#include "rule/template.h"

namespace talmer {

namespace {

// A failure that spoils the whole item.
struct ItemError : Error {
  using Error::Error;
};

const Json& member(const Json& object, const char* key, const char* what) {
  if (!object.is_object()) throw ItemError(std::string(what) + " is not a JSON object");
  auto it = object.find(key);
  if (it == object.end()) throw ItemError(std::string(what) + " has no \"" + key + "\"");
  return *it;
}

std::string text_of(const Json& v, const char* what) {
  if (!v.is_string()) throw Error(std::string(what) + " is not a text");
  return v.get<std::string>();
}

// Index of the first of `columns` equal to `name`; nullopt when there is
// none, `columns` is no array, or `name` is null or empty text.
std::optional<std::size_t> column_index(const Json& columns, const Json& name) {
  if (name.is_null() || (name.is_string() && name.empty()) || !columns.is_array())
    return std::nullopt;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Direction direction_of(const Json& alert_threshold) {
  if (alert_threshold.is_string()) {
    const auto& s = alert_threshold.get_ref<const std::string&>();
    if (s == "above") return Direction::above;
    if (s == "below") return Direction::below;
  }
  return Direction::none;
}

int classify(Direction d, double measure, double warning, double critical) {
  auto crosses = [d, measure](double threshold) {
    return (d == Direction::above && measure > threshold) ||
           (d == Direction::below && measure < threshold);
  };
  if (crosses(critical)) return 2;
  if (crosses(warning)) return 1;
  return 0;
}

int classify_held(Direction d, double measure, double warning, double critical,
                  std::optional<double> warning_clear, std::optional<double> critical_clear,
                  int previous) {
  int rc = classify(d, measure, warning, critical);
  auto crosses = [d, measure](std::optional<double> clear) {
    return clear && ((d == Direction::above && measure > *clear) ||
                     (d == Direction::below && measure < *clear));
  };
  if (previous == 2 && crosses(critical_clear)) return 2;
  if (previous >= 1 && crosses(warning_clear)) return std::max(rc, 1);
  return rc;
}

bool should_alert(double duration, double alert_duration, int rc, bool changed, bool is_new,
                  bool alert_new_normal) {
  if (rc == 0 && !alert_new_normal) is_new = false;
  return ((duration > alert_duration && rc > 0) || (changed && rc == 0) || is_new) &&
         duration < 2 * alert_duration;
}

bool alert_overdue(double duration, double alert_duration, int rc, bool changed, bool pending) {
  return pending && !changed && rc > 0 && alert_duration > 0 && duration >= 2 * alert_duration;
}

std::optional<std::size_t> res_get_column_num_by_name(const Json& data, const Json& name) {
  if (data.is_null() || data.empty()) return std::nullopt;
  const Json* columns = nullptr;
  try {
    columns = &data.at("results").at(0).at("series").at(0).at("columns");
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return column_index(*columns, name);
}

bool counts_as_override(const Json& r) {
  if (r.is_null()) return false;
  if (r.is_boolean()) return r.get<bool>();
  if (r.is_number()) return r.get<double>() != 0;
  if (r.is_string()) return !r.get_ref<const std::string&>().empty();
  if (r.is_array() || r.is_object()) return !r.empty();
  return true;
}

long long whole_seconds(double secs) {
  if (std::isnan(secs)) return 0;
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  if (secs >= TWO_TO_63) return std::numeric_limits<long long>::max();
  if (secs <= -TWO_TO_63) return std::numeric_limits<long long>::min();
  return static_cast<long long>(secs);
}

double read_number(const Json& value, const char* what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const char* begin = s.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    bool hex = s.find_first_of("xX") != std::string::npos;
    if (end != begin && end && *end == '\0' && !hex) return d;
  }
  throw Error(std::string(what) + " is not a number: " + value.dump());
}

std::string fill_rule_query(const Json& rule) {
  Json values = Json::object();
  if (rule.is_object()) {
    for (auto [key, field] : {std::pair{"query_interval", "interval"},
                              {"warning", "warning"},
                              {"critical", "critical"}}) {
      if (auto it = rule.find(key); it != rule.end()) values[field] = *it;
    }
  }
  return fill_template(text_of(member(rule, "query", "the rule"), "the rule's query"), values);
}

std::optional<NodataRule> nodata_of(const Json& rule) {
  if (!rule.is_object() || !rule.contains("nodata_secs")) return std::nullopt;
  NodataRule out;
  const Json& secs = rule["nodata_secs"];
  if (!secs.is_number() || !(secs.get<double>() >= 1 && secs.get<double>() <= NODATA_SECS_MAX))
    throw Error("nodata_secs is not a number from 1 to 3599: " + secs.dump());
  out.secs = secs.get<double>();
  if (auto it = rule.find("nodata_state"); it != rule.end()) {
    if (*it == "warning")
      out.rc = 1;
    else if (*it != "critical")
      throw Error("nodata_state is neither \"critical\" nor \"warning\": " + it->dump());
  }
  out.message = "{obj} sent no data for {silent_secs} s";
  if (auto messages = rule.find("messages"); messages != rule.end() && messages->is_object()) {
    if (auto it = messages->find("nodata"); it != messages->end()) {
      if (!it->is_string()) throw Error("messages.nodata is not a text");
      out.message = it->get<std::string>();
    }
  }
  try {
    nodata_message(out, "name", "host", "obj", out.secs + 1);
  } catch (const std::exception& e) {
    throw Error(std::string("messages.nodata cannot be filled: ") + e.what());
  }
  return out;
}

namespace {

// Throws when `clear`, the clear value named `key`, lies beyond `threshold`
// (named `threshold_name`) in the direction `d`.
void check_clear_side(const char* key, const Json& clear, const std::string& threshold_name,
                      double threshold, Direction d) {
  double c = clear.get<double>();
  if (d == Direction::above && c > threshold)
    throw Error(std::string(key) + " " + clear.dump() + " is above " + threshold_name);
  if (d == Direction::below && c < threshold)
    throw Error(std::string(key) + " " + clear.dump() + " is below " + threshold_name);
}

// A clear threshold of a record: absent, or a JSON number.
const Json* clear_member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return nullptr;
  if (!it->is_number()) throw Error(std::string(key) + " is not a number: " + it->dump());
  return &*it;
}

FlapLimits flapping_of(const Json& rule, const Json& flapping) {
  auto bad = [&] {
    return Error("flapping is not {\"low\": L, \"high\": H} with numbers 0 <= L < H <= 100: " +
                 flapping.dump());
  };
  if (!flapping.is_object()) throw bad();
  const Json& low = flapping.value("low", Json());
  const Json& high = flapping.value("high", Json());
  if (!low.is_number() || !high.is_number()) throw bad();
  FlapLimits out{low.get<double>(), high.get<double>(),
                 "{obj} is flapping: {percent}% state change"};
  if (!(0 <= out.low && out.low < out.high && out.high <= 100)) throw bad();
  if (auto messages = rule.find("messages"); messages != rule.end() && messages->is_object()) {
    if (auto it = messages->find("flapping"); it != messages->end()) {
      if (!it->is_string()) throw Error("messages.flapping is not a text");
      out.message = it->get<std::string>();
    }
  }
  return out;
}

}  // namespace

RuleQuiet quiet_of(const Json& rule) {
  RuleQuiet out;
  if (!rule.is_object()) return out;
  if (auto it = rule.find("alert_new_normal"); it != rule.end()) {
    if (!it->is_boolean()) throw Error("alert_new_normal is not true or false: " + it->dump());
    out.alert_new_normal = it->get<bool>();
  }
  if (auto it = rule.find("flapping"); it != rule.end()) out.flapping = flapping_of(rule, *it);
  Direction d = direction_of(rule.value("alert_threshold", Json()));
  for (auto [key, threshold_key, clear] :
       {std::tuple{"warning_clear", "warning", &out.warning_clear},
        std::tuple{"critical_clear", "critical", &out.critical_clear}}) {
    if (d == Direction::none) break;  // a rule that crosses nothing ignores them
    const Json* c = clear_member(rule, key);
    if (!c) continue;
    *clear = c->get<double>();
    double threshold = 0;
    try {
      threshold = read_number(rule.value(threshold_key, Json()), threshold_key);
    } catch (const std::exception&) {
      continue;  // the rule's series are spoiled by it anyway
    }
    check_clear_side(key, *c,
                     std::string("the ") + threshold_key + " threshold " + Json(threshold).dump(),
                     threshold, d);
  }
  if (out.flapping) {
    Evaluation sample;
    sample.name = sample.host = sample.obj = "sample";
    sample.critical = sample.warning = 0.0;
    if (out.warning_clear) sample.warning_clear = *out.warning_clear;
    if (out.critical_clear) sample.critical_clear = *out.critical_clear;
    try {
      flapping_message(*out.flapping, sample, 50);
    } catch (const std::exception& e) {
      throw Error(std::string("messages.flapping cannot be filled: ") + e.what());
    }
  }
  return out;
}

namespace {

// A flapping object's evaluation and its percent state change, an integer.
class FlappingValues final : public TemplateValues {
 public:
  FlappingValues(const Evaluation& ev, long long percent) : ev_(ev), percent_(percent) {}
  FlappingValues(Evaluation&&, long long) = delete;
  std::optional<TemplateValue> find(std::string_view key) const override {
    if (key == "percent") return std::cref(percent_);
    return ev_.find(key);
  }

 private:
  EvaluationValues ev_;
  Json percent_;
};

}  // namespace

std::string flapping_message(const FlapLimits& flapping, const Evaluation& ev, long long percent) {
  return fill_template(flapping.message, FlappingValues(ev, percent));
}

std::string nodata_message(const NodataRule& nodata, const std::string& name,
                           const std::string& host, const std::string& obj, double silent_secs) {
  Json values = Json::object();
  values["name"] = name;
  values["host"] = host;
  values["obj"] = obj;
  values["silent_secs"] = whole_seconds(silent_secs);
  return fill_template(nodata.message, values);
}

CheckResult silent_result(const Json& rule, const std::string& listed_name,
                          const NodataRule& nodata, const std::string& objid, const Json& data,
                          double silent_secs) {
  auto text = [](const Json& object, const char* key) -> const std::string* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  CheckResult r;
  const std::string* host = text(data, "alert_hostname");
  const std::string* obj = text(data, "alert_object");
  if (host && obj) {
    r.alert_hostname = *host;
    r.alert_object = *obj;
  } else {
    const Json fields = rule.is_object() ? rule.value("fields", Json()) : Json();
    host = text(fields, "hostname");
    r.alert_hostname = host ? *host : "";
    bool under_host = objid.starts_with(r.alert_hostname + ":");
    r.alert_object = under_host ? objid.substr(r.alert_hostname.size() + 1) : objid;
  }
  const std::string* name = text(rule, "name");
  r.rc = nodata.rc;
  r.rc_text = nodata_message(nodata, name ? *name : listed_name, r.alert_hostname, r.alert_object,
                             silent_secs);
  return r;
}

AnswerSeries answer_series(const Json& rule, std::string body, bool empty_is_answer) {
  AnswerSeries out;
  out.text = std::make_shared<const std::string>(std::move(body));
  AnswerOutline answer;
  try {
    answer = outline_answer(*out.text);
  } catch (const Json::parse_error& e) {
    throw ItemError(std::string("the answer is not JSON: ") + e.what());
  }
  const Json& fields = member(rule, "fields", "the rule");
  if (!answer.answer.starts_with('{')) throw ItemError("the answer is not a JSON object");
  if (answer.results.empty()) throw ItemError("the answer has no \"results\"");
  if (answer.first_result.empty()) throw ItemError("the answer has no results");
  if (!answer.error.empty())
    throw ItemError("the query failed: " + parse_json(answer.error).dump());
  out.partial = answer.partial == "true";
  if (answer.series.empty()) {
    // A query that matched nothing: no series, nothing to evaluate.
    if (!empty_is_answer) throw ItemError("the answer's first result has no series");
    return out;
  }
  if (!answer.series.starts_with('[')) throw ItemError("the answer's series is not an array");
  const Json& value = member(fields, "value", "fields");
  if (!answer.first_columns.empty())
    out.value_column = column_index(parse_json(answer.first_columns), value);
  out.series = std::move(answer.series_list);
  return out;
}

Json tags_of(const SeriesText& series) {
  return series.is_object && !series.tags.empty() ? parse_json(series.tags) : Json();
}

std::string override_name(const Evaluation& ev) {
  return override_listed_name(ev.host, ev.obj);
}

// The evaluation of one series up to the override lookup: nothing here
// touches a store.
void prepare_series(const Json& rule, const SeriesText& series,
                    std::optional<std::size_t> value_column, SeriesEval& s, JsonReader* reader) {
  auto read = [reader](std::string_view text) {
    return reader ? reader->read(text) : parse_json(text);
  };
  const Json& fields = rule.at("fields");
  auto no_value_column = [&] {
    return Error("the value column " + fields.at("value").dump() + " is not in the answer");
  };
  Evaluation& ev = s.ev;
  try {
    ev.name = text_of(member(rule, "name", "the rule"), "the rule's name");
    ev.host = text_of(member(fields, "hostname", "fields"), "fields.hostname");
    if (!series.is_object) throw ItemError("the series is not a JSON object");
    if (series.tags.empty()) throw ItemError("the series has no \"tags\"");
    const Json tags = read(series.tags);
    ev.obj =
        fill_template(text_of(member(fields, "objectname", "fields"), "fields.objectname"), tags);
  } catch (const std::exception&) {
    if (!value_column) throw no_value_column();  // the error this series has always given
    throw;
  }
  s.objid = ev.host + ":" + ev.obj;
  if (!value_column) throw no_value_column();
  if (series.rows == SeriesText::Rows::absent) throw ItemError("the series has no \"values\"");
  if (series.rows == SeriesText::Rows::none) throw Error("the series has no values");
  const Json last = read(series.last_row);
  if (!last.is_array() || *value_column >= last.size()) throw Error("the last row has no value");
  ev.measure = read_number(last[*value_column], "the value");
  ev.critical = read_number(member(rule, "critical", "the rule"), "the critical threshold");
  ev.warning = read_number(member(rule, "warning", "the rule"), "the warning threshold");
  s.direction = direction_of(member(rule, "alert_threshold", "the rule"));
}

void apply_override(const Json& override_record, Direction direction, Evaluation& ev) {
  const char* w = nullptr;
  const char* c = nullptr;
  if (direction == Direction::above) w = "upper_warning", c = "upper_critical";
  if (direction == Direction::below) w = "lower_warning", c = "lower_critical";
  if (!w) return;
  const Json& ow = member(override_record, w, "the override");
  const Json& oc = member(override_record, c, "the override");
  if (!ow.is_number() || !oc.is_number())
    throw Error("the override holds a value that is not a number");
  ev.warning = ow;
  ev.critical = oc;
  ev.warning_clear = ev.critical_clear = nullptr;
  for (auto [threshold_key, threshold, clear] :
       {std::tuple{w, &ow, &ev.warning_clear}, std::tuple{c, &oc, &ev.critical_clear}}) {
    const std::string key = std::string(threshold_key) + "_clear";
    const Json* value = clear_member(override_record, key.c_str());
    if (!value) continue;
    check_clear_side(key.c_str(), *value, std::string(threshold_key) + " " + threshold->dump(),
                     threshold->get<double>(), direction);
    *clear = *value;
  }
}

// The rest of the evaluation once the override is known: thresholds,
// classification and the result.
void classify_series(const Json& rule, const RuleQuiet& quiet, const Json& override_record,
                     SeriesEval& s) {
  Evaluation& ev = s.ev;
  if (quiet.warning_clear) ev.warning_clear = *quiet.warning_clear;
  if (quiet.critical_clear) ev.critical_clear = *quiet.critical_clear;
  if (counts_as_override(override_record)) {
    s.override_text = override_record.dump();
    apply_override(override_record, s.direction, ev);
  }
  const double warning = ev.warning.get<double>();
  const double critical = ev.critical.get<double>();
  const Json& messages = member(rule, "messages", "the rule");
  const EvaluationValues values(ev);
  auto result_of = [&](int rc) {
    const Json& templ = member(messages, STATE_NAMES[rc], "messages");
    return CheckResult{ev.host, ev.obj, rc, fill_template(text_of(templ, "the message"), values)};
  };
  s.result = result_of(classify(s.direction, ev.measure, warning, critical));
  if (!ev.warning_clear.is_null() || !ev.critical_clear.is_null()) {
    auto held = std::make_shared<HeldStates>();
    auto clear = [](const Json& c) {
      return c.is_null() ? std::nullopt : std::optional(c.get<double>());
    };
    for (int previous = 0; previous < 3; ++previous) {
      int rc = classify_held(s.direction, ev.measure, warning, critical, clear(ev.warning_clear),
                             clear(ev.critical_clear), previous);
      held->rc_from[previous] = rc;
      if (!held->result_for[rc])
        held->result_for[rc] = rc == s.result.rc ? s.result : result_of(rc);
    }
    s.held = std::move(held);
  }
  s.alert_duration =
      read_number(member(rule, "alert_duration_secs", "the rule"), "alert_duration_secs");
}

std::optional<TemplateValue> EvaluationValues::find(std::string_view key) const {
  if (key == "name") return std::string_view(ev_.name);
  if (key == "host") return std::string_view(ev_.host);
  if (key == "obj") return std::string_view(ev_.obj);
  if (key == "measure") return std::cref(measure_);
  if (key == "critical") return std::cref(ev_.critical);
  if (key == "warning") return std::cref(ev_.warning);
  if (key == "warning_clear" && !ev_.warning_clear.is_null()) return std::cref(ev_.warning_clear);
  if (key == "critical_clear" && !ev_.critical_clear.is_null())
    return std::cref(ev_.critical_clear);
  return std::nullopt;
}

}  // namespace talmer
