/*
 * Checks rule and override records with the worker's own readers and evaluation steps, and
 * dry-runs one rule on a real answer, printing a line per finding or series. rules_main parses the
 * command line, loads the configuration, opens the check store and hands it to one of three
 * commands; the test command also gets the state store and a query function. check_rule is the
 * core that list, check and check_override share, while test_command walks the same steps over the
 * series of the answer. Trouble with one record becomes a finding or a printed line, but a store
 * call that throws becomes StoreUnusable and ends the run with status 2. The stores are only
 * listed and read here, so records decided in a dry run stay in memory.
 */
#include "daemon/rule_check.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/slices.h"
#include "daemon/check_store_keys.h"
#include "daemon/evaluation.h"
#include "daemon/run_context.h"
#include "daemon/scheduler.h"
#include "daemon/settings.h"
#include "daemon/template.h"
#include "daemon/worker.h"
#include "influx/influxclient.h"

namespace talmer {

namespace {

// A store that cannot be used at all: the program cannot run.
struct StoreUnusable : Error {
  using Error::Error;
};

// Runs one call of a store; any failure of the store itself (per-key errors
// come back inside the batch reads) means it cannot be used.
template <class F>
auto on_store(const char* which, F call) {
  try {
    return call();
  } catch (const std::exception& e) {
    // rules_main catches this type by itself and turns it into exit status 2, so a dead store is
    // not taken for a faulty rule.
    throw StoreUnusable(std::string("cannot use the ") + which + ": " + e.what());
  }
}

// Keeps problems and notes apart while they are gathered, so that take can give the problems first
// however the checks were ordered. A note followed by a problem comes out as problem, note; within
// a kind the order of discovery stays.
class Findings {
 public:
  void problem(std::string text) { list_.push_back({Finding::problem, std::move(text)}); }
  void note(std::string text) { notes_.push_back({Finding::note, std::move(text)}); }
  // Has a meaning only before take, which appends the notes to the same list and then moves it
  // out.
  bool has_problem() const { return !list_.empty(); }
  std::vector<Finding> take() {
    list_.insert(list_.end(), notes_.begin(), notes_.end());
    return std::move(list_);
  }

 private:
  std::vector<Finding> list_;
  std::vector<Finding> notes_;
};

// Null when `object` is not an object or lacks the key. A key that holds a JSON null gives a
// pointer to that null instead, so callers tell "missing" from "wrong type". The pointer leads
// into `object` and lives no longer than it.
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
  // A stored null lands here and is reported as "is not a text: null", not as missing. An empty
  // text passes.
  if (!v->is_string()) {
    f.problem(what + " is not a text: " + v->dump());
    return nullptr;
  }
  // Points into the record itself, so the result must not outlive the rule it was read from.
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
    // The reader's own message becomes the finding, so the wording matches what the worker would
    // say about the same value.
    f.problem(e.what());
    return std::nullopt;
  }
}

// A measure in each state the thresholds allow: below both, between them
// and above both.
std::vector<double> sample_measures(double warning, double critical) {
  // The thresholds may come in either order: for a rule on "below", warning 20 and critical 10
  // give low 10 and high 20, so the measures are 9, 15 and 21. Warning 80 and critical 90 give 79,
  // 85 and 91.
  double low = std::min(warning, critical);
  double high = std::max(warning, critical);
  std::vector<double> out;
  for (double m : {low - 1, (warning + critical) / 2, high + 1}) {
    if (std::isfinite(m)) out.push_back(m);  // an answer holds no other
  }
  // Two infinite thresholds leave no finite measure; one sample is still needed, or the evaluation
  // loop would run zero times and prove nothing.
  if (out.empty()) out.push_back(0);
  return out;
}

// The worker's own steps on a sample answer for the rule, with an override
// record or none (null): a rule that passed the checks above must pass these
// too. The object name comes from the answer's tags, which only a real query
// gives, so it is fixed here. `warning` and `critical` are those in force.
void run_sample_evaluation(const Json& rule, double warning, double critical,
                           const Json& override_record = Json()) {
  // The filled text is thrown away: only an exception matters here, as in the rest of this
  // function.
  fill_rule_query(rule);
  Json sample = rule;
  sample["fields"]["objectname"] = "sample";
  // `rule` is const, so indexing cannot add a missing key and both keys must exist. The callers
  // ensure it by coming here only after the rule's checks found no problem.
  const Json& value = rule["fields"]["value"];
  for (double measure : sample_measures(warning, critical)) {
    // One series with a time column, the rule's value column and a single row, shaped like an
    // InfluxDB answer.
    Json series = {{"name", "sample"},
                   {"tags", {{"sample", "sample"}}},
                   {"columns", {"time", value}},
                   {"values", {{0, measure}}}};
    Json answer = {{"results", {{{"series", {series}}}}}};
    // The answer is turned into text and parsed again, so the sample goes through the same entry
    // point as the body of a real query.
    AnswerSeries a = answer_series(sample, answer.dump());
    SeriesEval s;
    prepare_series(sample, a.series.at(0), a.value_column, s);
    // The classification itself is not looked at; with measures below, between and above the
    // thresholds, the step is run for each region and has to get through without throwing.
    classify_series(sample, override_record, s);
  }
}

// Tries the message of each state on its own, so one run reports every state whose text is missing
// or cannot be filled, not just the first.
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
      // Filled only to see whether it throws; the text is dropped.
      fill_template(*text, ev.to_json());
    } catch (const std::exception& e) {
      f.problem(what + " cannot be filled: " + e.what());
    }
  }
}

}  // namespace

// Goes on after a finding instead of stopping, so that one run shows as much as possible. A
// problem is something the worker would fail on; a note is a valid setting with a surprising
// effect. The sample evaluation comes last because it relies on the checks before it.
std::vector<Finding> check_rule(const Json& rule) {
  Findings f;
  // Without this return each later lookup would add its own "is missing" for a record that has no
  // members at all.
  if (!rule.is_object()) {
    f.problem("the record is not a JSON object");
    return f.take();
  }
  const std::string* name = need_text(rule, "name", "name", f);
  if (need_text(rule, "query", "query", f)) {
    try {
      fill_rule_query(rule);
    } catch (const std::exception& e) {
      f.problem(std::string("the query template cannot be filled: ") + e.what());
    }
  }
  // Stays null unless fields is an object with a text hostname; the evaluation below then uses a
  // made-up host.
  const std::string* host = nullptr;
  const Json* fields = member_of(rule, "fields");
  if (!fields) {
    f.problem("fields is missing");
  } else if (!fields->is_object()) {
    f.problem("fields is not a JSON object: " + fields->dump());
  } else {
    const std::string* value = need_text(*fields, "value", "fields.value", f);
    if (value && value->empty()) f.problem("fields.value is empty");
    host = need_text(*fields, "hostname", "fields.hostname", f);
    // Only the finding counts; the object's name is not needed further down.
    need_text(*fields, "objectname", "fields.objectname", f);
  }
  std::optional<double> warning = need_number(rule, "warning", f);
  std::optional<double> critical = need_number(rule, "critical", f);

  // Stays none when the key is missing, which also keeps the threshold comparison below from
  // saying anything.
  Direction direction = Direction::none;
  if (const Json* at = member_of(rule, "alert_threshold")) {
    direction = direction_of(*at);
    if (direction == Direction::none) {
      f.note("alert_threshold is " + at->dump() +
             ", not \"above\" or \"below\": the rule never leaves normal");
    }
  } else {
    f.problem("alert_threshold is missing");
  }
  if (warning && critical) {
    // With "above", warning 90 and critical 80, a measure that passes 90 has already passed 80, so
    // warning is never the outcome. Equal thresholds are not reported, since both comparisons are
    // strict.
    bool beyond = (direction == Direction::above && *warning > *critical) ||
                  (direction == Direction::below && *warning < *critical);
    if (beyond) {
      // Indexing the const rule by alert_threshold is sound here: `beyond` needs a direction, and
      // a direction was only set from a key that was found.
      f.note("the warning threshold " + Json(*warning).dump() + " is beyond the critical one " +
             Json(*critical).dump() + " for " + rule["alert_threshold"].dump() +
             ": the rule is never warning");
    }
  }
  // A missing or unreadable duration is a problem already added by need_number; only a number that
  // was read and is 0 or less gets the note.
  if (std::optional<double> d = need_number(rule, "alert_duration_secs", f); d && *d <= 0) {
    f.note("alert_duration_secs is " + rule["alert_duration_secs"].dump() +
           ": the rule never alerts");
  }

  // The messages are tried even if the name, the host or a threshold was bad: "sample" and 0 fill
  // the gaps, so one broken field does not also show up as broken messages.
  Evaluation ev;
  ev.name = name ? *name : "sample";
  ev.host = host ? *host : "sample";
  ev.obj = "sample";
  ev.measure = warning.value_or(0);
  ev.warning = warning.value_or(0.0);
  ev.critical = critical.value_or(0.0);
  check_messages(rule, ev, f);
  try {
    nodata_of(rule);  // the worker's own reader: its text names the key
  } catch (const std::exception& e) {
    f.problem(e.what());
  }

  // This test is what makes the two dereferences valid: need_number adds a problem whenever it
  // returns nullopt, so with no problem both thresholds are set.
  if (!f.has_problem()) {
    try {
      run_sample_evaluation(rule, *warning, *critical);
    } catch (const std::exception& e) {
      f.problem(std::string("a sample evaluation fails: ") + e.what());
    }
  }
  return f.take();
}

// Tries one override record against each rule that names its host, because whether the record fits
// depends on the rule's direction. `rules` holds the rules already matched by host; with none, the
// note is the only possible finding unless the record itself cannot be read, which the caller
// handles.
std::vector<Finding> check_override(const Json& record, const std::vector<NamedRule>& rules) {
  Findings f;
  if (rules.empty()) f.note("no rule names its host");
  // A record that does not count as an override has no thresholds to try, so at most the note
  // above is returned.
  if (!counts_as_override(record)) return f.take();
  std::set<Direction> unfit;  // directions whose pair the record lacks: said once
  for (const auto& [name, rule] : rules) {
    if (!rule.is_object()) continue;
    const Json threshold = rule.value("alert_threshold", Json());
    Direction d = direction_of(threshold);
    // A rule with no direction asks for no pair of thresholds. A direction already found unfit is
    // skipped too, so three "above" rules on one host give one problem, not three.
    if (d == Direction::none || unfit.count(d)) continue;
    // Fresh for each rule: apply_override fills in the warning and critical that the sample
    // evaluation below takes as the thresholds in force.
    Evaluation ev;
    try {
      apply_override(record, d, ev);
    } catch (const std::exception& e) {
      unfit.insert(d);
      f.problem(std::string(e.what()) + " (a rule with " + threshold.dump() + " names its host)");
      continue;
    }
    // The override's values go into the messages as stored; the rule's own
    // problems are reported with the rule.
    std::vector<Finding> own = check_rule(rule);
    // Besides avoiding a second report, this keeps the promise run_sample_evaluation needs: the
    // rule has passed its own checks and its keys exist.
    if (std::any_of(own.begin(), own.end(), [](auto& x) { return x.kind == Finding::problem; }))
      continue;
    try {
      // The measures are built around the override's thresholds, not the rule's, so they fall on
      // both sides of the values that will apply.
      run_sample_evaluation(rule, ev.warning.get<double>(), ev.critical.get<double>(), record);
    } catch (const std::exception& e) {
      // The rule is named because the failure belongs to this pairing; the same override may work
      // with another rule.
      f.problem("with rule " + name + ": " + e.what());
    }
  }
  return f.take();
}

std::string rule_display_name(const std::string& store_name) {
  return std::string(rule_short_name(store_name));
}

// The way back from rule_display_name. Names typed by the user go through it before the store is
// asked.
std::string rule_store_name(const std::string& display_name) {
  return rule_listed_name(display_name);
}

namespace {

// Every rule the check store lists, with its record, in name order.
struct ListedRule {
  std::string name;  ///< without "metricquery:"
  // The value or the error for this one key; findings_of turns an error or a null into a problem.
  BatchRead read;
};

// Fetches the records in one batch and pairs them with their names by position, so the result
// keeps the order of `store_names`.
std::vector<ListedRule> read_rules(Store& store, std::vector<std::string> store_names) {
  std::vector<BatchRead> reads =
      on_store("check store", [&] { return store.get_many(store_names); });
  std::vector<ListedRule> out;
  for (std::size_t i = 0; i < store_names.size(); ++i) {
    out.push_back({rule_display_name(store_names[i]), std::move(reads[i])});
  }
  return out;
}

std::vector<ListedRule> all_rules(Store& store) {
  std::vector<std::string> names =
      on_store("check store", [&] { return store.keys(std::string(RULE_LISTING)); });
  // The order of the store's listing is not relied on; sorting makes the output the same from run
  // to run.
  std::sort(names.begin(), names.end());
  return read_rules(store, std::move(names));
}

// The error is looked at first, so that a record that exists but cannot be read is not reported as
// "no such rule".
std::vector<Finding> findings_of(const BatchRead& read) {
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
    // Notes are printed but do not count, so a rule with notes alone leaves the exit status at 0.
    // It gets no "ok" line either, as that needs an empty list.
    problem = problem || f.kind == Finding::problem;
  }
  if (findings.empty()) out << subject << ": ok\n";
  return problem;
}

// Groups the rules by host first, then finds for each override the rules it would apply to and
// checks it with those.
bool check_overrides(Store& store, const std::vector<ListedRule>& rules, std::ostream& out) {
  // Every rule, by the host it names.
  std::map<std::string, std::vector<NamedRule>> by_host;
  for (const ListedRule& r : rules) {
    const Json& rule = r.read.value;
    const Json* fields = member_of(rule, "fields");
    const Json* host = fields ? member_of(*fields, "hostname") : nullptr;
    // A rule whose read failed or whose hostname is no text cannot be matched to an override; its
    // own findings have been printed already.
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
    // Where the host ends cannot be told from the override's name, so each known host is tried as
    // a prefix.
    for (const auto& [host, host_rules] : by_host) {
      // For "db:1:cpu" both the host "db" and the host "db:1" match, and the rules of both are
      // gathered; "d" does not, as the next character is 'b' and not ':'. The size test comes
      // first so that the index after it stays inside the text.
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
    // The call stands left of || on purpose: the other way round, the first problem would stop the
    // printing of every later override.
    problem = print_findings(names[i], findings, out) || problem;
  }
  return problem;
}

}  // namespace

// Named rules are checked in the order given; without names, the rules and then the overrides come
// in name order. Returns 1 when something printed was a problem, else 0.
int check_command(Store& check_store, const std::vector<std::string>& names, std::ostream& out) {
  std::vector<ListedRule> rules;
  if (names.empty()) {
    rules = all_rules(check_store);
  } else {
    std::vector<std::string> store_names;
    for (const auto& n : names) store_names.push_back(rule_store_name(n));
    rules = read_rules(check_store, store_names);
  }
  bool problem = false;
  for (const ListedRule& r : rules)
    problem = print_findings(r.name, findings_of(r.read), out) || problem;
  // Overrides are checked only against the full set of rules. With a few named rules, an override
  // for a host of another rule would wrongly get the note that no rule names its host.
  if (names.empty()) problem = check_overrides(check_store, rules, out) || problem;
  return problem ? 1 : 0;
}

// Prints one line per rule and returns 0 even when a verdict is a problem; only the check command
// reports problems through its exit status.
int list_command(Store& check_store, std::ostream& out) {
  for (const ListedRule& r : all_rules(check_store)) {
    if (r.read.value.is_null() && !r.read.error) continue;  // gone since the listing
    // The scheduler queues only objects; anything else is never evaluated.
    bool enabled = r.read.value.is_object() && rule_enabled(r.read.value);
    std::string verdict = "ok";
    for (const Finding& f : findings_of(r.read)) {
      // Notes are passed over, so a rule with nothing but notes is listed as ok.
      if (f.kind == Finding::problem) {
        verdict = f.text;
        break;
      }
    }
    out << r.name << ' ' << (enabled ? "enabled" : "disabled") << ' ' << verdict << '\n';
  }
  return 0;
}

namespace {

// The daemon's two log lines for a failed step, as one line.
int step_failed(const std::string& name, const std::string& sentence, const std::exception& e,
                std::ostream& out) {
  // Returns the exit status along with printing, so a caller can end with a single return
  // statement.
  out << name << ": " << sentence << ": " << e.what() << '\n';
  return 1;
}

// The objects a worker would mark silent after this answer, one line each in
// object id order: every record of the state store that names the rule, is
// not marked, was last touched more than nodata_secs ago and no series of the
// answer named. Reads the records' heads in batches, as the worker's listing
// does; a record that is no tracked object is not the rule's.
int print_silent(Store& state_store, const std::string& name, const std::string& store_name,
                 const Json& rule, const NodataRule& nodata,
                 const std::unordered_set<std::string>& present, double now, std::ostream& out) {
  double alert_duration = 0;
  try {
    // Read before the state store is listed, so an unusable duration ends the command without
    // going through the records.
    alert_duration = read_number(rule.value("alert_duration_secs", Json()), "alert_duration_secs");
  } catch (const std::exception& e) {
    return step_failed(
        name, "An error occurred while looking for silent objects of rule " + store_name, e, out);
  }
  // Worked out once, since no argument depends on the object: turning silent counts as a new
  // change with duration 0.
  const bool alert = should_alert(0, alert_duration, nodata.rc, true, true);
  // Built on the first call and reused; passed to get_many so that only the heads of the records
  // are decoded.
  static const RecordHeadDecoder heads;
  std::vector<std::string> objids = on_store("state store", [&] { return state_store.keys(); });
  std::sort(objids.begin(), objids.end());
  // The callback's bool only answers for_each_slice, so the exit status has to leave through this
  // variable.
  std::optional<int> failed;
  for_each_slice(objids, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
    std::vector<BatchRead> reads =
        on_store("state store", [&] { return state_store.get_many(slice, &heads); });
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const BatchRead& r = reads[i];
      // A failure of the store for this key ends the listing, whereas a record that merely cannot
      // be decoded is passed over just below.
      if (r.error && !r.unreadable) {
        failed = step_failed(name, "An error occurred while listing the tracked objects",
                             Error(*r.error), out);
        return false;
      }
      // An object the answer named has just been evaluated and cannot be silent, even if its
      // stored record is old, because this dry run did not touch the record.
      if (r.error || r.value.is_null() || present.count(slice[i])) continue;
      TrackedObject record;
      try {
        record = TrackedObject::from_json(r.value);
      } catch (const RecordError&) {
        continue;
      }
      if (!StateTracker::is_silent(record, store_name, nodata.secs, now)) continue;
      // With now 10000 and last_touched 9050 the line reads "silent 950", followed by the state
      // that the rule gives to missing data.
      out << slice[i] << " silent " << whole_seconds(now - record.last_touched) << ' '
          << STATE_NAMES[nodata.rc] << ' ' << (alert ? "alert" : "no-alert") << '\n';
    }
    return true;
  });
  // Lines printed before a failure stay in the output; the status is then 1.
  return failed.value_or(0);
}

}  // namespace

// Follows a worker through one run: read the rule, fill and run the query, then prepare, classify
// and decide each series. A failure before the series stage ends the command with status 1; a
// failure within one series spoils that series alone. `now` is fixed for the whole run, so every
// duration is measured from the same moment, and `run_query` returns the body of the answer.
int test_command(Store& check_store, Store& state_store, const std::string& name,
                 const std::function<std::string(const std::string&)>& run_query, double now,
                 std::ostream& out) {
  const std::string store_name = rule_store_name(name);
  BatchRead read =
      on_store("check store", [&] { return check_store.get_many({store_name}); }).at(0);
  const std::string reading = "An error occurred while reading rule " + store_name;
  if (read.error) return step_failed(name, reading, Error(*read.error), out);
  if (read.value.is_null()) {
    out << name << ": no such rule\n";
    return 1;
  }
  const Json& rule = read.value;
  if (!rule.is_object())
    return step_failed(name, reading, Error("the record is not a JSON object"), out);

  // Only a remark: the dry run goes on, so a rule can be tried before it is enabled.
  if (!rule_enabled(rule)) out << name << ": note: the rule is disabled: the daemon skips it\n";

  std::string query;
  std::optional<NodataRule> nodata;
  try {
    query = fill_rule_query(rule);
    // Read before the query is sent, so a bad setting fails here without a request to InfluxDB.
    // Stays nullopt for a rule that does not watch for missing data, and the search for silent
    // objects is then left out.
    nodata = nodata_of(rule);
  } catch (const std::exception& e) {
    return step_failed(name, "An error occurred while preparing the query of rule " + store_name, e,
                       out);
  }
  std::string body;
  try {
    body = run_query(query);
  } catch (const std::exception& e) {
    return step_failed(name, "An error occurred while executing the query", e, out);
  }
  AnswerSeries answer;
  try {
    answer = answer_series(rule, body, nodata.has_value());
  } catch (const std::exception& e) {
    return step_failed(name, "An error occurred while processing the answer for rule " + store_name,
                       e, out);
  }

  // The worker's steps, series by series, with the reads batched as it does.
  std::vector<SeriesEval> evals(answer.series.size());
  std::vector<std::string> override_names;
  // Gives the series that each entry of override_names belongs to, since a spoiled series asks for
  // no override. With three series and the second spoiled it holds 0 and 2, so overrides[1]
  // belongs to evals[2].
  std::vector<std::size_t> override_of;
  std::unordered_set<std::string> present;  // a spoiled series still names its object
  for (std::size_t i = 0; i < evals.size(); ++i) {
    try {
      prepare_series(rule, answer.series[i], answer.value_column, evals[i]);
      override_names.push_back(override_name(evals[i].ev));
      // Must grow in step with override_names; if building the name throws, neither list gets an
      // entry.
      override_of.push_back(i);
    } catch (const std::exception& e) {
      evals[i].error = e.what();
    }
    // Outside the try block, so an object id set before the failure still counts. Otherwise
    // print_silent could call an object silent that the answer did contain.
    if (!evals[i].objid.empty()) present.insert(evals[i].objid);
  }
  std::vector<BatchRead> overrides =
      on_store("check store", [&] { return check_store.get_many(override_names); });
  std::vector<std::string> objids;
  std::vector<std::size_t> objid_of;
  for (std::size_t k = 0; k < override_of.size(); ++k) {
    SeriesEval& s = evals[override_of[k]];
    try {
      // Thrown into the catch below, so an override that could not be read spoils its own series
      // and the others go on.
      if (overrides[k].error) throw Error(*overrides[k].error);
      classify_series(rule, overrides[k].value, s);
      // Reached only once the series is classified, so no state is read for a spoiled one.
      // objid_of maps back to the series as override_of does.
      objids.push_back(s.objid);
      objid_of.push_back(override_of[k]);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  }
  std::vector<BatchRead> states =
      on_store("state store", [&] { return state_store.get_many(objids); });
  // One pointer per series, null for the spoiled ones. They point into `states`, which must not
  // change its size from here on.
  std::vector<const BatchRead*> state_of(evals.size(), nullptr);
  for (std::size_t k = 0; k < objid_of.size(); ++k) state_of[objid_of[k]] = &states[k];

  // Records as the evaluations before leave them: an object twice in one
  // answer sees its own first observation, as in the worker's batch.
  std::unordered_map<std::string, std::optional<TrackedObject>> decided;
  for (std::size_t i = 0; i < evals.size(); ++i) {
    SeriesEval& s = evals[i];
    // The test of s.error has to come first: a spoiled series has a null state_of, while one
    // without an error got through both earlier loops and has its record.
    if (!s.error && state_of[i]->error && !state_of[i]->unreadable) {
      s.error = "the state store failed: " + *state_of[i]->error;
    }
    if (s.error) {
      // Identified by its tags, because a spoiled series may have no object id. value() throws on
      // anything but an object, hence the check.
      const Json& series = answer.series[i];
      Json tags = series.is_object() ? series.value("tags", Json()) : Json();
      out << "series " << tags.dump() << " spoiled: " << *s.error << '\n';
      continue;
    }
    auto [it, first] = decided.try_emplace(s.objid);
    // The stored record is loaded only the first time an object appears; later it would overwrite
    // what the earlier series of this answer decided.
    if (first) {
      // An unreadable record is tracked afresh, as a new object.
      const BatchRead& r = *state_of[i];
      if (!r.error && !r.value.is_null()) {
        try {
          it->second = TrackedObject::from_json(r.value);
        } catch (const RecordError&) {
        }
      }
    }
    // Composed before decide, because its record replaces the one described here. With last_change
    // 9400 and now 10000 it reads "for=600s".
    std::string tracked = "tracked=new";
    if (it->second) {
      tracked = "tracked=" + it->second->state +
                " for=" + std::to_string(whole_seconds(now - it->second->last_change)) + "s";
    }
    // Only computes the next record and leaves the store alone. The rule's name goes along only
    // when the rule watches for missing data, the case in which is_silent later asks for it.
    StateTracker::Decision d =
        StateTracker::decide(it->second,
                             {s.objid, STATE_NAMES[s.result.rc], s.result.to_json(),
                              nodata ? std::optional(store_name) : std::nullopt},
                             now);
    // Kept for a later series of the same object in this answer, then dropped with the map.
    it->second = std::move(d.record);
    bool alert = should_alert(d.duration, s.alert_duration, s.result.rc, d.changed, d.is_new);
    // A rule without a direction prints thresholds=rule even with an override text at hand.
    bool from_override = s.override_text && s.direction != Direction::none;
    out << s.objid << " value=" << Json(s.ev.measure).dump() << " warning=" << s.ev.warning.dump()
        << " critical=" << s.ev.critical.dump()
        << " thresholds=" << (from_override ? "override" : "rule")
        << " state=" << STATE_NAMES[s.result.rc] << ' ' << tracked << ' '
        << (alert ? "alert" : "no-alert") << '\n';
  }
  // Runs last, when `present` is complete. Spoiled series do not affect the exit status; only a
  // failure in the search for silent objects gives 1 here.
  if (nodata) return print_silent(state_store, name, store_name, rule, *nodata, present, now, out);
  return 0;
}

namespace {

const char* const USAGE = "usage: talmer-rules [-h] [--config CONFIG] {list,check,test} [NAME ...]";

// Starts with line breaks because it is printed right after USAGE, which ends without one.
const char* const HELP =
    "\n\n"
    "Checks the rules and overrides in talmerd's check store, and dry-runs a rule.\n"
    "\n"
    "commands:\n"
    "  list             one line per rule: NAME enabled|disabled ok|PROBLEM\n"
    "  check [NAME...]  every finding of the named rules (all rules and overrides\n"
    "                   without a NAME); exit status 1 when a problem was found\n"
    "  test NAME        runs the rule once against InfluxDB, writing nothing\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit (after a command: its help)\n"
    "  --config CONFIG  (Optional)Configuration file to use (default=talmerd.conf).\n"
    "\n"
    "Exit status: 0 fine, 1 a problem found, 2 could not run.\n";

// Null for an unknown or empty command; rules_main uses that both to fall back to the general help
// and to reject the command.
const char* command_help(const std::string& command) {
  if (command == "list") {
    return "usage: talmer-rules [--config CONFIG] list\n"
           "\n"
           "Prints one line per rule of the check store, in name order:\n"
           "  NAME enabled|disabled ok\n"
           "  NAME enabled|disabled PROBLEM   (the first problem `check` finds, in full)\n"
           "Exit status 0, or 2 when the configuration or the check store cannot be used.\n";
  }
  if (command == "check") {
    return "usage: talmer-rules [--config CONFIG] check [NAME ...]\n"
           "\n"
           "Checks each named rule (every rule and every override when no NAME is given)\n"
           "as the workers will use it, and prints one line per finding:\n"
           "  NAME: PROBLEM        the worker will fail on the record\n"
           "  NAME: note: TEXT     valid, but likely a mistake\n"
           "  NAME: ok             nothing found\n"
           "Overrides are named mhst:HOST:OBJECT.\n"
           "Exit status 0 without a problem, 1 with one, 2 when the configuration or the\n"
           "check store cannot be used.\n";
  }
  if (command == "test") {
    return "usage: talmer-rules [--config CONFIG] test NAME\n"
           "\n"
           "Runs the rule's query against InfluxDB once, as a worker would, and prints one\n"
           "line per series:\n"
           "  HOST:OBJECT value=V warning=W critical=C thresholds=rule|override\n"
           "    state=STATE tracked=STATE for=SECONDSs|tracked=new alert|no-alert\n"
           "  series TAGS spoiled: REASON\n"
           "and, for a rule with nodata_secs, one line per object it would mark silent,\n"
           "in object order (SECONDS since the object was last evaluated):\n"
           "  HOST:OBJECT silent SECONDS STATE alert|no-alert\n"
           "Writes nothing to either store, sends no alert and writes no result.\n"
           "Exit status 0 when the query ran, 1 when the rule or the query failed, 2 when\n"
           "the configuration or a store cannot be used.\n";
  }
  return nullptr;
}

// When `error` is set, parsing stopped early and `operands` is empty, so the caller has to look at
// `error` first.
struct Arguments {
  bool help = false;
  std::string config_path = CONFIG_FILE_DEFAULT;
  std::vector<std::string> operands;  ///< the command first
  std::string error;                  ///< a usage error
};

Arguments parse_arguments(int argc, char* argv[]) {
  // The long names map to letters, so --help and -h share one case. 'c' is missing from the short
  // options below, which makes -c an unknown option.
  static const option long_options[] = {
      {"config", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  Arguments a;
  // Options may come before and after the command: getopt moves the
  // operands to the end.
  optind = 0;
  // Keeps getopt from printing its own messages; usage errors go through usage_error in one form.
  opterr = 0;
  for (;;) {
    // The leading ':' makes getopt return ':' for a missing argument, so that it can be told from
    // an unknown option.
    int c = getopt_long(argc, argv, ":h", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        a.help = true;
        break;
      case 'c':
        // The pointers are equal only when the value was a word of its own, so "--config --help"
        // is refused as a missing argument while "--config=-x" is accepted.
        if (optarg == argv[optind - 1] && optarg[0] == '-') {
          a.error = "argument --config: expected one argument";
          return a;
        }
        a.config_path = optarg;
        break;
      case ':':
        a.error = "argument --config: expected one argument";
        return a;
      default:
        // getopt leaves the letter of an unknown short option in optopt, but 0 for an unknown long
        // one; the whole word is printed then.
        a.error = optopt != 0 ? std::string("unrecognized arguments: -") + char(optopt)
                              : std::string("unrecognized arguments: ") + argv[optind - 1];
        return a;
    }
  }
  // By now the options have been moved to the front, so the rest of argv is the command and its
  // names in the order typed.
  for (int i = optind; i < argc; ++i) a.operands.emplace_back(argv[i]);
  return a;
}

int usage_error(std::ostream& err, const std::string& text) {
  err << USAGE << "\ntalmer-rules: error: " << text << '\n';
  return 2;
}

}  // namespace

int rules_main(int argc, char* argv[], std::ostream& out, std::ostream& err) {
  // Writing to a pipe or socket whose other end has closed then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments a = parse_arguments(argc, argv);
  if (!a.error.empty()) return usage_error(err, a.error);
  std::string command = a.operands.empty() ? "" : a.operands.front();
  // Help comes before the checks of the command, so -h works with no command or an unknown one and
  // gives the general text.
  if (a.help) {
    const char* help = command_help(command);
    out << (help ? help : std::string(USAGE) + HELP);
    return 0;
  }
  if (command.empty()) return usage_error(err, "a command is required: list, check or test");
  if (!command_help(command)) return usage_error(err, "unknown command '" + command + "'");
  // begin() + 1 is valid because an empty operand list has already returned with an empty command.
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  if (command == "list" && !names.empty()) {
    return usage_error(err, "unrecognized arguments: " + names.front());
  }
  if (command == "test" && names.size() != 1) {
    return usage_error(
        err, names.empty() ? "test needs a rule NAME" : "unrecognized arguments: " + names[1]);
  }

  try {
    Json config = load_config_file(a.config_path);
    // Applied before validation, so the values checked are the ones that will be used, wherever
    // they came from.
    apply_env_overrides(config, [](const char* name) { return std::getenv(name); });
    validate_config(config);
    std::unique_ptr<Store> check_store = open_store(check_store_settings(config));
    // list and check return before the state store is opened, so they do not depend on being able
    // to open it.
    if (command == "list") return list_command(*check_store, out);
    if (command == "check") return check_command(*check_store, names, out);

    std::unique_ptr<Store> state_store = open_store(state_store_settings(config));
    std::unique_ptr<InfluxdbClient> client;
    try {
      client = std::make_unique<InfluxdbClient>(config.value("influxdb", Json()));
    } catch (const std::exception& e) {
      // Rethrown as ConfigError so that bad client settings end with status 2 like other
      // configuration errors.
      throw ConfigError(std::string("cannot build the InfluxDB client: ") + e.what());
    }
    // Captures the client by reference, which holds because test_command finishes before the
    // client goes out of scope.
    auto run_query = [&](const std::string& q) { return client->execute_query(q).body; };
    return test_command(*check_store, *state_store, names.front(), run_query, SystemClock().now(),
                        out);
  } catch (const ConfigError& e) {
    err << "talmer-rules: error: " << e.what() << '\n';
    return 2;
  } catch (const StoreUnusable& e) {
    err << "talmer-rules: error: " << e.what() << '\n';
    return 2;
  }
}

}  // namespace talmer
