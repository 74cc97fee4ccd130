#include "rule/evaluation.h"

#include <algorithm>

#include "base/errors.h"
#include "rule/check_store_keys.h"

namespace talmer {

namespace {

// A failure that spoils the whole item.
struct ItemError : Error {
  using Error::Error;
};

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
  return flapping.message.fill(FlappingValues(ev, percent));
}

CheckResult silent_result(const Rule& rule, const std::string& listed_name,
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
    host = rule.host.get_if();
    r.alert_hostname = host ? *host : "";
    bool under_host = objid.starts_with(r.alert_hostname + ":");
    r.alert_object = under_host ? objid.substr(r.alert_hostname.size() + 1) : objid;
  }
  const std::string* name = rule.name.get_if();
  r.rc = nodata.rc;
  r.rc_text = nodata_message(nodata, name ? *name : listed_name, r.alert_hostname, r.alert_object,
                             silent_secs);
  return r;
}

AnswerSeries answer_series(const Rule& rule, std::string body, bool empty_is_answer) {
  AnswerSeries out;
  out.text = std::make_shared<const std::string>(std::move(body));
  AnswerOutline answer;
  try {
    answer = outline_answer(*out.text);
  } catch (const Json::parse_error& e) {
    throw ItemError(std::string("the answer is not JSON: ") + e.what());
  }
  if (rule.fields_fault) throw ItemError(*rule.fields_fault);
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
  const Json& value = rule.value_column.get();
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
void prepare_series(const Rule& rule, const SeriesText& series,
                    std::optional<std::size_t> value_column, SeriesEval& s, JsonReader* reader) {
  auto read = [reader](std::string_view text) {
    return reader ? reader->read(text) : parse_json(text);
  };
  auto no_value_column = [&] {
    return Error("the value column " + rule.value_column.get().dump() + " is not in the answer");
  };
  Evaluation& ev = s.ev;
  try {
    ev.name = rule.name.get();
    ev.host = rule.host.get();
    if (!series.is_object) throw ItemError("the series is not a JSON object");
    if (series.tags.empty()) throw ItemError("the series has no \"tags\"");
    const Json tags = read(series.tags);
    ev.obj = rule.objectname.get().fill(tags);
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
  ev.critical = rule.critical.get();
  ev.warning = rule.warning.get();
  s.direction = rule.direction.get();
}

void apply_override(const Override& override_read, Evaluation& ev) {
  if (!override_read.pair) return;
  const OverridePair& pair = override_read.pair->get();
  ev.warning = pair.warning;
  ev.critical = pair.critical;
  ev.warning_clear = pair.warning_clear;
  ev.critical_clear = pair.critical_clear;
}

// The rest of the evaluation once the override is known: thresholds,
// classification and the result.
void classify_series(const Rule& rule, const Override* override_read, SeriesEval& s) {
  Evaluation& ev = s.ev;
  const RuleQuiet& quiet = rule.quiet.get();
  if (quiet.warning_clear) ev.warning_clear = *quiet.warning_clear;
  if (quiet.critical_clear) ev.critical_clear = *quiet.critical_clear;
  if (override_read) {
    s.override_text = override_read->text;
    apply_override(*override_read, ev);
  }
  const double warning = ev.warning.get<double>();
  const double critical = ev.critical.get<double>();
  const EvaluationValues values(ev);
  auto result_of = [&](int rc) {
    return CheckResult{ev.host, ev.obj, rc, rule.messages[rc].get().fill(values)};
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
  s.alert_duration = rule.alert_duration.get();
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
