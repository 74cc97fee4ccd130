/*
 * Judges the rule and override records of the check store and prints what it finds. check_rule
 * goes through a record key by key, gathers problems and notes in a Findings, and runs a sample
 * evaluation with the worker's functions once no problem is left. check_override does the same
 * evaluation with the override applied, for the rules that name its host. check_command and
 * list_command read the records in batches and pass them through these checks: the first prints
 * the findings in full and turns a problem into exit code 1, the second prints one line per rule.
 */
#include "commands/rule_check.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <set>

#include "base/errors.h"
#include "commands/store_unusable.h"
#include "daemon/answer_series.h"
#include "daemon/scheduler.h"
#include "rule/check_store_keys.h"
#include "rule/evaluation.h"
#include "rule/template.h"

namespace talmer {

namespace {

// Keeps problems and notes in separate lists, so that take() can put the problems first whatever
// order they were found in. Notes do not count in has_problem(), so a rule with notes alone still
// gets its sample evaluation.
class Findings {
 public:
  void problem(std::string text) { list_.push_back({Finding::problem, std::move(text)}); }
  void note(std::string text) { notes_.push_back({Finding::note, std::move(text)}); }
  bool has_problem() const { return !list_.empty(); }
  std::vector<Finding> take() {
    // The problems are moved out while notes_ stays filled, so take() belongs at the end of a
    // check, once per object.
    list_.insert(list_.end(), notes_.begin(), notes_.end());
    return std::move(list_);
  }

 private:
  std::vector<Finding> list_;
  std::vector<Finding> notes_;
};

// Gives null for a missing key and also for a value that is not an object, so callers can look
// into unchecked records without an exception. The pointer leads into `object` and is valid as
// long as that lives unchanged.
const Json* member_of(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The text under `key`, or null with a problem said.
const std::string* need_text(const Json& object, const char* key, const std::string& what,
                             Findings& f) {
  const Json* v = member_of(object, key);
  if (!v) {
    f.problem(what + " is missing");
    return nullptr;
  }
  // A key that holds JSON null arrives here too and is reported as "is not a text: null", not as
  // missing.
  if (!v->is_string()) {
    f.problem(what + " is not a text: " + v->dump());
    return nullptr;
  }
  return &v->get_ref<const std::string&>();
}

// A number as the worker reads it (read_number), or nullopt with a problem.
std::optional<double> need_number(const Json& rule, const char* key, Findings& f) {
  const Json* v = member_of(rule, key);
  if (!v) {
    f.problem(std::string(key) + " is missing");
    return std::nullopt;
  }
  try {
    return read_number(*v, key);
  } catch (const std::exception& e) {
    f.problem(e.what());
    return std::nullopt;
  }
}

// A measure in each state the thresholds allow: below both, between them
// and above both.
std::vector<double> sample_measures(double warning, double critical) {
  // Sorted by size because the warning threshold is the higher one in a rule that alerts below.
  // Warning 80 with critical 90 gives 79, 85 and 91; warning 20 with critical 10 gives 9, 15 and
  // 21.
  double low = std::min(warning, critical);
  double high = std::max(warning, critical);
  std::vector<double> out;
  for (double m : {low - 1, (warning + critical) / 2, high + 1}) {
    // The sum of two huge thresholds can overflow: 1e308 and 1e308 make the middle measure
    // infinite, and it is left out.
    if (std::isfinite(m)) out.push_back(m);  // an answer holds no other
  }
  // Thresholds that are both infinite leave no finite measure; 0 then ensures that the evaluation
  // still runs once.
  if (out.empty()) out.push_back(0);
  return out;
}

// The worker's own steps on a sample answer for the rule, with an override
// record or none (null): a rule that passed the checks above must pass these
// too. The object name comes from the answer's tags, which only a real query
// gives, so it is fixed here. `warning` and `critical` are those in force.
void run_sample_evaluation(const Json& rule, double warning, double critical,
                           const Json& override_record = Json()) {
  Json sample = rule;
  sample["fields"]["objectname"] = "sample";
  const Rule made = make_rule(sample);
  made.query.get();  // a query that cannot be filled fails here, as it fails the item
  // The record is const, and operator[] on a const Json requires the key to exist. So this
  // function may be called only for a rule whose fields have passed check_fields.
  const Json& value = rule["fields"]["value"];
  for (double measure : sample_measures(warning, critical)) {
    // One series with a single row, shaped like an InfluxDB answer: time 0 and the measure in the
    // column that fields.value names.
    Json series = {{"name", "sample"},
                   {"tags", {{"sample", "sample"}}},
                   {"columns", {"time", value}},
                   {"values", {{0, measure}}}};
    Json answer = {{"results", {{{"series", {series}}}}}};
    AnswerSeries a = answer_series(made, answer.dump());
    SeriesEval s;
    prepare_series(made, a.series.at(0), a.value_column, s);
    // The override is chosen by s.direction, so prepare_series has to fill `s` before this line.
    std::optional<Override> read = make_override(override_record, s.direction);
    classify_series(made, read ? &*read : nullptr, s);
  }
}

// A fault in one state's message does not stop the loop, so a single run reports the faulty
// messages of all states.
void check_messages(const Json& rule, const Evaluation& ev, Findings& f) {
  const Json* messages = member_of(rule, "messages");
  if (!messages) return f.problem("messages is missing");
  if (!messages->is_object())
    return f.problem("messages is not a JSON object: " + messages->dump());
  for (const char* state : STATE_NAMES) {
    std::string what = std::string("messages.") + state;
    const std::string* text = need_text(*messages, state, what, f);
    if (!text) continue;
    try {
      fill_template(*text, EvaluationValues(ev));
    } catch (const std::exception& e) {
      f.problem(what + " cannot be filled: " + e.what());
    }
  }
}

void check_query(const Json& rule, const Rule& made, Findings& f) {
  // Stops at a missing or non-text query, so that the template's fault is not reported as a second
  // problem for the same key.
  if (!need_text(rule, "query", "query", f)) return;
  if (const std::string* fault = made.query.fault())
    f.problem("the query template cannot be filled: " + *fault);
}

// The fields the worker reads; the host named, or null.
const std::string* check_fields(const Json& rule, Findings& f) {
  const Json* fields = member_of(rule, "fields");
  if (!fields) {
    f.problem("fields is missing");
    return nullptr;
  }
  if (!fields->is_object()) {
    f.problem("fields is not a JSON object: " + fields->dump());
    return nullptr;
  }
  const std::string* value = need_text(*fields, "value", "fields.value", f);
  if (value && value->empty()) f.problem("fields.value is empty");
  const std::string* host = need_text(*fields, "hostname", "fields.hostname", f);
  need_text(*fields, "objectname", "fields.objectname", f);
  // Null means that the host is missing or not a text, whatever the other fields are like. The
  // pointer leads into `rule`.
  return host;
}

// The direction, and thresholds that make a state unreachable in it.
void check_direction(const Json& rule, std::optional<double> warning,
                     std::optional<double> critical, Findings& f) {
  const Json* at = member_of(rule, "alert_threshold");
  if (!at) return f.problem("alert_threshold is missing");
  Direction direction = direction_of(*at);
  if (direction == Direction::none) {
    f.note("alert_threshold is " + at->dump() +
           ", not \"above\" or \"below\": the rule never leaves normal");
  }
  if (!warning || !critical) return;
  // With "above", warning 90 and critical 80, a measure beyond 90 is already beyond 80, so
  // critical hides warning. Equal thresholds get no note.
  bool beyond = (direction == Direction::above && *warning > *critical) ||
                (direction == Direction::below && *warning < *critical);
  if (beyond) {
    f.note("the warning threshold " + Json(*warning).dump() + " is beyond the critical one " +
           Json(*critical).dump() + " for " + at->dump() + ": the rule is never warning");
  }
}

}  // namespace

// Carries on after a fault, so that one call reports as much as possible. A record that is not an
// object ends the check at once, since no key can be read from it.
std::vector<Finding> check_rule(const Json& rule) {
  Findings f;
  if (!rule.is_object()) {
    f.problem("the record is not a JSON object");
    return f.take();
  }
  // The worker's own reading of the record: its faults name the keys.
  const Rule made = make_rule(rule);
  const std::string* name = need_text(rule, "name", "name", f);
  check_query(rule, made, f);
  const std::string* host = check_fields(rule, f);
  std::optional<double> warning = need_number(rule, "warning", f);
  std::optional<double> critical = need_number(rule, "critical", f);
  check_direction(rule, warning, critical, f);
  // Zero counts as well as a negative number. A value in `d` proves that the key exists, which the
  // const lookup in the note relies on.
  if (std::optional<double> d = need_number(rule, "alert_duration_secs", f); d && *d <= 0) {
    f.note("alert_duration_secs is " + rule["alert_duration_secs"].dump() +
           ": the rule never alerts");
  }

  // Filled with placeholders where the record gave nothing usable, so the messages can be tested
  // even when the name, host or thresholds have problems of their own.
  Evaluation ev;
  if (const RuleQuiet* quiet = made.quiet.get_if()) {
    if (quiet->warning_clear) ev.warning_clear = *quiet->warning_clear;
    if (quiet->critical_clear) ev.critical_clear = *quiet->critical_clear;
  } else {
    f.problem(*made.quiet.fault());
  }
  ev.name = name ? *name : "sample";
  ev.host = host ? *host : "sample";
  ev.obj = "sample";
  ev.measure = warning.value_or(0);
  ev.warning = warning.value_or(0.0);
  ev.critical = critical.value_or(0.0);
  check_messages(rule, ev, f);
  if (const std::string* fault = made.nodata.fault()) f.problem(*fault);

  // Dereferencing both thresholds below is covered by this test: need_number records a problem
  // whenever it returns nullopt.
  if (!f.has_problem()) {
    try {
      run_sample_evaluation(rule, *warning, *critical);
    } catch (const std::exception& e) {
      f.problem(std::string("a sample evaluation fails: ") + e.what());
    }
  }
  return f.take();
}

// Tries the record against the rules passed in, since an override may suit one direction and lack
// the thresholds for the other. A record that does not count as an override yields at most the
// note about its host.
std::vector<Finding> check_override(const Json& record, const std::vector<NamedRule>& rules) {
  Findings f;
  if (rules.empty()) f.note("no rule names its host");
  if (!counts_as_override(record)) return f.take();
  std::set<Direction> unfit;  // directions whose pair the record lacks: said once
  for (const auto& [name, rule] : rules) {
    // Json::value() throws on anything but an object, so such a record must be passed over before
    // the next line.
    if (!rule.is_object()) continue;
    const Json threshold = rule.value("alert_threshold", Json());
    Direction d = direction_of(threshold);
    // A rule without a direction never leaves normal, so thresholds make no difference to it. If
    // the record lacks the pair for "above" and three such rules name the host, the first one
    // gives the problem and the other two are skipped here.
    if (d == Direction::none || unfit.count(d)) continue;
    Evaluation ev;
    try {
      // `ev` is filled for its thresholds: these, not the rule's own, decide the sample measures
      // further down.
      apply_override(*make_override(record, d), ev);
    } catch (const std::exception& e) {
      unfit.insert(d);
      f.problem(std::string(e.what()) + " (a rule with " + threshold.dump() + " names its host)");
      continue;
    }
    // The override's values go into the messages as stored; the rule's own
    // problems are reported with the rule.
    std::vector<Finding> own = check_rule(rule);
    if (std::any_of(own.begin(), own.end(), [](auto& x) { return x.kind == Finding::problem; }))
      continue;
    try {
      // The conversions stand inside the try, so a stored threshold that does not convert to a
      // number is reported as a problem with this rule.
      run_sample_evaluation(rule, ev.warning.get<double>(), ev.critical.get<double>(), record);
    } catch (const std::exception& e) {
      f.problem("with rule " + name + ": " + e.what());
    }
  }
  return f.take();
}

std::string rule_display_name(const std::string& store_name) {
  return std::string(rule_short_name(store_name));
}

std::string rule_store_name(const std::string& display_name) {
  return rule_listed_name(display_name);
}

namespace {

// Every rule the check store lists, with its record, in name order.
struct ListedRule {
  std::string name;  ///< without "metricquery:"
  // A null value without an error means that the store has no such record; an error means that
  // nothing is known about it.
  BatchRead read;
};

std::vector<ListedRule> read_rules(Store& store, std::vector<std::string> store_names) {
  std::vector<BatchRead> reads =
      on_store("check store", [&] { return store.get_many(store_names); });
  std::vector<ListedRule> out;
  // Names and reads are paired by position, so a name given twice yields two entries.
  for (std::size_t i = 0; i < store_names.size(); ++i) {
    out.push_back({rule_display_name(store_names[i]), std::move(reads[i])});
  }
  return out;
}

std::vector<ListedRule> all_rules(Store& store) {
  std::vector<std::string> names =
      on_store("check store", [&] { return store.keys(std::string(RULE_LISTING)); });
  // Sorted so that the output keeps the same order from run to run.
  std::sort(names.begin(), names.end());
  return read_rules(store, std::move(names));
}

std::vector<Finding> findings_of(const BatchRead& read) {
  // Tested before the null value, because a failed read does not show that the rule is absent.
  if (read.error) return {{Finding::problem, "the record cannot be read: " + *read.error}};
  if (read.value.is_null()) return {{Finding::problem, "no such rule"}};
  return check_rule(read.value);
}

// Prints the findings of one subject; true when one is a problem.
bool print_findings(const std::string& subject, const std::vector<Finding>& findings,
                    std::ostream& out) {
  bool problem = false;
  for (const Finding& f : findings) {
    out << subject << ": " << (f.kind == Finding::note ? "note: " : "") << f.text << '\n';
    problem = problem || f.kind == Finding::problem;
  }
  // "ok" stands for no findings at all. A subject with notes alone gets its note lines, no "ok",
  // and does not count as a problem.
  if (findings.empty()) out << subject << ": ok\n";
  return problem;
}

bool check_overrides(Store& store, const std::vector<ListedRule>& rules, std::ostream& out) {
  // Every rule, by the host it names.
  std::map<std::string, std::vector<NamedRule>> by_host;
  for (const ListedRule& r : rules) {
    const Json& rule = r.read.value;
    const Json* fields = member_of(rule, "fields");
    const Json* host = fields ? member_of(*fields, "hostname") : nullptr;
    // A rule without a usable host cannot be matched to an override; findings_of already reports
    // that fault with the rule.
    if (!host || !host->is_string()) continue;
    by_host[host->get<std::string>()].push_back({r.name, rule});
  }
  std::vector<std::string> names =
      on_store("check store", [&] { return store.keys(std::string(OVERRIDE_LISTING)); });
  std::sort(names.begin(), names.end());
  std::vector<BatchRead> reads = on_store("check store", [&] { return store.get_many(names); });
  bool problem = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (reads[i].value.is_null() && !reads[i].error) continue;  // gone since the listing
    // "mhst:" host ":" object; a host may hold ':' itself.
    std::string rest(override_object_part(names[i]));
    std::vector<NamedRule> naming;
    // Since a host may contain ':', the key does not show where the host ends, and every host that
    // fits is taken. For "db:1:disk" both "db" and "db:1" match, while "d" does not, because the
    // next character is not ':'. The size test comes first and keeps the index into `rest` in
    // range.
    for (const auto& [host, host_rules] : by_host) {
      if (rest.size() > host.size() && rest.compare(0, host.size(), host) == 0 &&
          rest[host.size()] == ':') {
        naming.insert(naming.end(), host_rules.begin(), host_rules.end());
      }
    }
    std::vector<Finding> findings;
    if (reads[i].error) {
      findings.push_back({Finding::problem, "the record cannot be read: " + *reads[i].error});
    } else {
      findings = check_override(reads[i].value, naming);
    }
    // The call stands left of ||, so an earlier problem cannot short-circuit it and suppress the
    // printing.
    problem = print_findings(names[i], findings, out) || problem;
  }
  return problem;
}

}  // namespace

int check_command(Store& check_store, const std::vector<std::string>& names, std::ostream& out) {
  std::vector<ListedRule> rules;
  if (names.empty()) {
    rules = all_rules(check_store);
  } else {
    std::vector<std::string> store_names;
    for (const auto& n : names) store_names.push_back(rule_store_name(n));
    rules = read_rules(check_store, store_names);
  }
  // Ends as 1 if at least one problem was printed; notes leave it at 0.
  bool problem = false;
  for (const ListedRule& r : rules)
    problem = print_findings(r.name, findings_of(r.read), out) || problem;
  // Overrides are checked in a run over all rules only. With a selection, a host named by an
  // unselected rule would wrongly get the note that no rule names it.
  if (names.empty()) problem = check_overrides(check_store, rules, out) || problem;
  return problem ? 1 : 0;
}

// Returns 0 even when rules have problems; the verdict is part of the listing, not of the exit
// code.
int list_command(Store& check_store, std::ostream& out) {
  for (const ListedRule& r : all_rules(check_store)) {
    if (r.read.value.is_null() && !r.read.error) continue;  // gone since the listing
    // The scheduler queues only objects; anything else is never evaluated.
    bool enabled = r.read.value.is_object() && rule_enabled(r.read.value);
    std::string verdict = "ok";
    // Shows the first problem only, and a rule with nothing but notes stays "ok".
    for (const Finding& f : findings_of(r.read)) {
      if (f.kind == Finding::problem) {
        verdict = f.text;
        break;
      }
    }
    out << r.name << ' ' << (enabled ? "enabled" : "disabled") << ' ' << verdict << '\n';
  }
  return 0;
}

}  // namespace talmer
