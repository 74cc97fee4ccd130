#include "commands/dry_run.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "commands/rule_check.h"
#include "commands/store_unusable.h"
#include "daemon/alert_decision.h"
#include "daemon/answer_classification.h"
#include "daemon/nodata_watch.h"
#include "daemon/scheduler.h"
#include "daemon/silence_decision.h"
#include "daemon/silence_listing.h"
#include "rule/evaluation.h"
#include "rule/silences.h"
#include "tracker/statetracker.h"

namespace talmer {

namespace {

using QueryFunction = std::function<std::string(const std::string&)>;

// One dry run: the rule, the stores, the moment and where the lines go.
struct DryRun {
  Store& check_store;
  Store& state_store;
  std::string name;        ///< as the operator named the rule
  std::string store_name;  ///< as the check store and the daemon's log name it
  double now;
  std::ostream& out;
  std::shared_ptr<const SilenceList> silences;  ///< the alert silences; null for none

  // The daemon's two log lines for a failed step, as one line.
  int failed(const std::string& sentence, const std::exception& e) {
    out << name << ": " << sentence << ": " << e.what() << '\n';
    return 1;
  }
};

// A clock that stands at the moment of the dry run.
class StillClock final : public Clock {
 public:
  explicit StillClock(double now) : now_(now) {}
  double now() const override { return now_; }

 private:
  double now_;
};

// The rule record; nullopt when there is none to run, said on its line.
std::optional<Json> read_rule(DryRun& run) {
  BatchRead read =
      on_store("check store", [&] { return run.check_store.get_many({run.store_name}); }).at(0);
  const std::string reading = "An error occurred while reading rule " + run.store_name;
  if (read.error) {
    run.failed(reading, Error(*read.error));
    return std::nullopt;
  }
  if (read.value.is_null()) {
    run.out << run.name << ": no such rule\n";
    return std::nullopt;
  }
  if (!read.value.is_object()) {
    run.failed(reading, Error("the record is not a JSON object"));
    return std::nullopt;
  }
  return std::move(read.value);
}

// The worker's steps up to the answer's series; nullopt when one failed, said
// in the daemon's words.
std::optional<AnswerSeries> query_answer(DryRun& run, const Rule& rule,
                                         const QueryFunction& run_query) {
  if (const std::string* fault = rule.prepare_fault()) {
    run.failed("An error occurred while preparing the query of rule " + run.store_name,
               Error(*fault));
    return std::nullopt;
  }
  std::string body;
  try {
    body = run_query(rule.query.get());
  } catch (const std::exception& e) {
    run.failed("An error occurred while executing the query", e);
    return std::nullopt;
  }
  try {
    return answer_series(rule, std::move(body), rule.nodata.get().has_value());
  } catch (const std::exception& e) {
    run.failed("An error occurred while processing the answer for rule " + run.store_name, e);
    return std::nullopt;
  }
}

// The state records of the classified series, read in one batch without a
// write (the worker reads them inside StateTracker::observe_many, which
// writes): one per series, empty for a spoiled one.
std::vector<BatchRead> read_states(Store& state_store, const std::vector<SeriesEval>& evals) {
  std::vector<std::string> objids;
  std::vector<std::size_t> objid_of;
  for (std::size_t i = 0; i < evals.size(); ++i) {
    if (evals[i].error) continue;
    objids.push_back(evals[i].objid);
    objid_of.push_back(i);
  }
  std::vector<BatchRead> reads =
      on_store("state store", [&] { return state_store.get_many(objids); });
  std::vector<BatchRead> out(evals.size());
  for (std::size_t k = 0; k < objid_of.size(); ++k) out[objid_of[k]] = std::move(reads[k]);
  return out;
}

// The record as the state store holds it; nullopt for none, or for one that
// is no tracked object (the worker tracks it afresh, as a new object).
std::optional<TrackedObject> record_of(const BatchRead& read) {
  if (read.error || read.value.is_null()) return std::nullopt;
  try {
    return TrackedObject::from_json(read.value);
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// The line of one classified series: what the worker would decide on
// `record`, which it leaves as the worker would.
void print_decision(DryRun& run, const SeriesEval& s, std::optional<TrackedObject>& record,
                    bool watching, const RuleQuiet& quiet) {
  std::string tracked = "tracked=new";
  if (record) {
    tracked = "tracked=" + record->state +
              " for=" + std::to_string(whole_seconds(run.now - record->last_change)) + "s";
  }
  AlertVerdict verdict;
  const StateTracker::Observation o{s.objid, STATE_NAMES[s.result.rc], s.result.to_json(),
                                    watching ? std::optional(run.store_name) : std::nullopt};
  // As the worker: a record that keeps `sent` outside flapping was held by a
  // silence, and is released even once no silence is left in the store.
  static const SilenceList no_silences;
  const bool held = record && record->sent && !quiet.flapping;
  StateTracker::Decision d =
      run.silences || held
          ? decide_with_silences(run.silences ? *run.silences : no_silences, run.store_name, s,
                                 quiet, record, o, run.now, verdict)
          : decide_series(s, quiet, record, o, run.now, verdict);
  record = std::move(d.record);
  bool from_override = s.override_text && s.direction != Direction::none;
  run.out << s.objid << " value=" << Json(s.ev.measure).dump() << " warning=" << s.ev.warning.dump()
          << " critical=" << s.ev.critical.dump();
  if (!s.ev.warning_clear.is_null()) run.out << " warning_clear=" << s.ev.warning_clear.dump();
  if (!s.ev.critical_clear.is_null()) run.out << " critical_clear=" << s.ev.critical_clear.dump();
  run.out << " thresholds=" << (from_override ? "override" : "rule")
          << " state=" << STATE_NAMES[verdict.rc] << ' ' << tracked << ' ';
  if (quiet.flapping) {
    run.out << "change="
            << (verdict.percent ? std::to_string(whole_seconds(*verdict.percent)) + "%" : "-")
            << (verdict.flapping ? " flapping " : " ");
  }
  run.out << (verdict.alert ? "alert" : "no-alert");
  if (verdict.silenced_by) run.out << " silenced " << *verdict.silenced_by;
  run.out << '\n';
}

// One line per series in answer order.
void print_series(DryRun& run, const std::vector<SeriesText>& all_series,
                  ClassifiedAnswer& classified, bool watching, const RuleQuiet& quiet) {
  std::vector<BatchRead> states = read_states(run.state_store, classified.evals);
  // Records as the evaluations before leave them: an object twice in one
  // answer sees its own first observation, as in the worker's batch.
  std::unordered_map<std::string, std::optional<TrackedObject>> decided;
  for (std::size_t i = 0; i < classified.evals.size(); ++i) {
    SeriesEval& s = classified.evals[i];
    if (!s.error && states[i].error && !states[i].unreadable) {
      s.error = "the state store failed: " + *states[i].error;
    }
    if (s.error) {
      const Json tags = tags_of(all_series[i]);
      run.out << "series " << tags.dump() << " spoiled: " << *s.error << '\n';
      continue;
    }
    auto [it, first] = decided.try_emplace(s.objid);
    if (first) it->second = record_of(states[i]);
    print_decision(run, s, it->second, watching, quiet);
  }
}

// The objects a worker would mark silent after this answer, one line each in
// object id order: every record of the state store that names the rule, is
// not marked, was last touched more than nodata_secs ago and no series of the
// answer named. The heads are read as the no-data watch reads them; a record
// that is no tracked object is not the rule's.
int print_silent(DryRun& run, const Rule& rule, const NodataRule& nodata,
                 const std::unordered_set<std::string>& present) {
  double alert_duration = 0;
  try {
    alert_duration = rule.watch_alert_duration.get();
  } catch (const std::exception& e) {
    return run.failed(
        "An error occurred while looking for silent objects of rule " + run.store_name, e);
  }
  const bool alert = should_alert(0, alert_duration, nodata.rc, true, true);
  std::vector<std::string> objids = on_store("state store", [&] { return run.state_store.keys(); });
  std::sort(objids.begin(), objids.end());
  StateTracker tracker(
      StateTracker::Options{&run.state_store, std::make_shared<StillClock>(run.now)});
  std::optional<int> failed;
  on_store("state store", [&] {
    return NodataWatch::read_heads(
        tracker, objids,
        [&](std::vector<std::string>& slice, std::vector<StateTracker::Touched>& heads) {
          for (std::size_t i = 0; i < slice.size(); ++i) {
            const StateTracker::Touched& t = heads[i];
            if (t.status == StateTracker::Touched::failed) {
              failed =
                  run.failed("An error occurred while listing the tracked objects", Error(t.error));
              return false;
            }
            if (t.status != StateTracker::Touched::ok || present.count(slice[i])) continue;
            // Silent as StateTracker::is_silent judges a record at `now`.
            if (t.rule != run.store_name || t.nodata || !(t.seconds > nodata.secs)) continue;
            run.out << slice[i] << " silent " << whole_seconds(t.seconds) << ' '
                    << STATE_NAMES[nodata.rc] << ' ' << (alert ? "alert" : "no-alert") << '\n';
          }
          return true;
        });
  });
  return failed.value_or(0);
}

}  // namespace

int test_command(Store& check_store, Store& state_store, const std::string& name,
                 const QueryFunction& run_query, double now, std::ostream& out) {
  DryRun run{check_store, state_store, name, rule_store_name(name), now, out, nullptr};
  std::optional<Json> record = read_rule(run);
  if (!record) return 1;
  const Rule rule = make_rule(*record);
  // A silence record that cannot be read holds nothing, as for the workers;
  // `silence list` names it.
  run.silences = on_store("check store", [&] {
    return read_silences(check_store, [](const std::string&, const std::string&) {});
  });
  if (run.silences->empty()) run.silences = nullptr;
  if (!rule_enabled(*record)) out << name << ": note: the rule is disabled: the daemon skips it\n";
  std::optional<AnswerSeries> answer = query_answer(run, rule, run_query);
  if (!answer) return 1;

  // The worker's own steps, with the override reads batched as it does.
  ClassifiedAnswer classified =
      on_store("check store", [&] { return classify_answer(rule, *answer, check_store); });
  const std::optional<NodataRule>& nodata = rule.nodata.get();
  print_series(run, answer->series, classified, nodata.has_value(), rule.quiet.get());
  if (!nodata) return 0;
  std::vector<std::string> named = objects_named(classified.evals);
  return print_silent(run, rule, *nodata, {named.begin(), named.end()});
}

}  // namespace talmer
