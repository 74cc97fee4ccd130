#include "daemon/worker.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/errors.h"
#include "base/slices.h"
#include "daemon/log.h"
#include "daemon/self_metrics.h"
#include "daemon/thread_id.h"
#include "influx/influxclient.h"

namespace talmer {

RuleEvaluator::RuleEvaluator(RunContext& config, Store& check_store, Store& state_store,
                             StateTracker& tracker)
    : config_(config), check_store_(check_store), state_store_(state_store), tracker_(tracker) {}

void RuleEvaluator::process(const std::shared_ptr<const WorkItem>& item, QueryRunner& run_query,
                            const std::function<QueryRunner()>& make_runner) {
  figures_ = ItemFigures{};
  figures_.cycle = item->cycle;
  struct Report {
    RuleEvaluator& evaluator;
    ~Report() {
      if (auto* meter = evaluator.config_.self_meter.get())
        meter->item_finished(evaluator.figures_);
    }
  } report{*this};
  auto& log = *config_.logger;
  const Json& rule = item->config;

  std::string query;
  std::optional<NodataRule> nodata;
  try {
    query = fill_rule_query(rule);
    nodata = nodata_of(rule);
  } catch (const std::exception& e) {
    warn_pair(log,
              fmt::format("An error occurred while preparing the query of rule {}", item->name),
              e.what());
    return;
  }
  log.debug("q = {}", query);

  if (!run_query) {
    try {
      run_query = make_runner();
    } catch (const std::exception& e) {
      warn_pair(log, "An error occurred while initializing the InfluxDB client, will retry later",
                e.what());
      return;
    }
  }

  std::string body;
  const auto query_start = std::chrono::steady_clock::now();
  auto query_took = [&] {
    using ms = std::chrono::duration<double, std::milli>;
    figures_.query_ms = ms(std::chrono::steady_clock::now() - query_start).count();
  };
  try {
    body = run_query(query);
    query_took();
  } catch (const std::exception& e) {
    query_took();
    warn_pair(log, "An error occurred while executing the query", e.what());
    return;
  }

  std::vector<std::string> present;  // the objects the answer's series name
  bool partial = false;
  try {
    // For a rule that watches for silence, an answer without series is an
    // answer: every object of the rule is then absent.
    AnswerSeries answer = answer_series(rule, body, nodata.has_value());
    partial = answer.partial;
    if (!evaluate_answer(item, answer.series, answer.value_column, nodata, present)) return;
    figures_.done = true;
  } catch (const std::exception& e) {
    warn_pair(log,
              fmt::format("An error occurred while processing the answer for rule {}", item->name),
              e.what());
    return;
  }
  // An object missing from a cut answer may only have been cut off.
  if (partial && config_.partial_answers.due(item->name, config_.clock->now())) {
    log.warn("The answer for rule {} is partial: objects missing from it are not marked silent",
             item->name);
  }
  if (nodata && !partial) check_silence(item, *nodata, present);
  if (!config_.sweep_gate.begin()) return;
  struct EndSweep {
    SweepGate& gate;
    ~EndSweep() { gate.end(); }
  } end_sweep{config_.sweep_gate};
  sweep();
}

// Evaluates every series of an answer with a few round trips: the overrides
// of all series in one batch, the state records in another, the writes in a
// third. The outcome is that of evaluating the series one by one: the same
// records, log lines and queue entries in answer order. A store failure that
// would have ended the item at some series ends it there: the series before
// it are finished, the rest are not, but for those whose records were written
// anyway (a batch spread over cluster nodes). False when the item ended so.
bool RuleEvaluator::evaluate_answer(const std::shared_ptr<const WorkItem>& item,
                                    const Json& all_series, std::optional<std::size_t> value_column,
                                    const std::optional<NodataRule>& nodata,
                                    std::vector<std::string>& present) {
  auto& log = *config_.logger;
  const Json& rule = item->config;
  std::vector<SeriesEval> evals(all_series.size());
  std::vector<std::string> override_names;
  std::vector<std::size_t> override_of;  // series index of each override name
  for (std::size_t i = 0; i < evals.size(); ++i) {
    try {
      prepare_series(rule, all_series[i], value_column, evals[i]);
      override_names.push_back(override_name(evals[i].ev));
      override_of.push_back(i);
    } catch (const std::exception& e) {
      evals[i].error = e.what();
    }
    // A series that failed still shows that its object sends data.
    if (nodata && !evals[i].objid.empty()) present.push_back(evals[i].objid);
  }

  // A failure of the store itself ends the item at the series it hit.
  std::size_t end = evals.size();
  std::string end_error;
  auto end_at = [&](std::size_t i, const std::string& error) {
    if (i < end) end = i, end_error = error;
  };
  std::vector<BatchRead> overrides = check_store_.get_many(override_names);
  for (std::size_t k = 0; k < override_of.size(); ++k) {
    SeriesEval& s = evals[override_of[k]];
    if (overrides[k].error) {
      // An override key of another type, or one that is not JSON, spoils its
      // series alone; any other error reply ends the item.
      if (!overrides[k].unreadable) end_at(override_of[k], *overrides[k].error);
      s.error = *overrides[k].error;
      continue;
    }
    try {
      classify_series(rule, overrides[k].value, s);
    } catch (const std::exception& e) {
      s.error = e.what();
    }
  }

  std::vector<StateTracker::Observation> observations;
  std::vector<std::size_t> observed_of;
  for (std::size_t i = 0; i < end; ++i) {
    if (evals[i].error) continue;
    observations.push_back({evals[i].objid, STATE_NAMES[evals[i].result.rc],
                            evals[i].result.to_json(),
                            nodata ? std::optional(item->name) : std::nullopt});
    observed_of.push_back(i);
  }
  const double touched_at = config_.clock->now();  // no later than the records' touch time
  std::vector<StateTracker::Observed> observed = tracker_.observe_many(observations);
  std::vector<const StateTracker::Observed*> outcome(evals.size(), nullptr);
  for (std::size_t k = 0; k < observed.size(); ++k) {
    outcome[observed_of[k]] = &observed[k];
    // The sweep need not read what this worker has just written.
    if (observed[k].status == StateTracker::Observed::tracked) {
      touch_times_[observations[k].objid].time = touched_at;
      if (nodata) watched_[item->name][observations[k].objid] = {touched_at, false};
    }
  }

  // A write that failed ends the item where it failed, as for a read; but the
  // series written after it (on another cluster node) are stored, so they are
  // logged and queued, or their alerts would be lost.
  bool ended = false;
  auto end_item = [&](const std::string& error) {
    if (!ended) {
      warn_pair(
          log, fmt::format("An error occurred while processing the answer for rule {}", item->name),
          error);
    }
    ended = true;
  };
  for (std::size_t i = 0; i < evals.size(); ++i) {
    SeriesEval& s = evals[i];
    if (s.override_text) log.debug("using override {}", *s.override_text);
    if (i == end) {
      end_item(end_error);
      return false;
    }
    if (!s.error && outcome[i]->status == StateTracker::Observed::failed) {
      end_item(outcome[i]->error);
      continue;
    }
    if (s.error) {
      const Json& series = all_series[i];
      Json tags = series.is_object() ? series.value("tags", Json()) : Json();
      warn_pair(log,
                fmt::format("An error occurred while evaluating series {} of rule {}", tags.dump(),
                            item->name),
                *s.error);
      continue;
    }
    const StateTracker::Observed& o = *outcome[i];
    if (o.status == StateTracker::Observed::expired) {
      log.debug("{} was expired by another worker while being evaluated", s.objid);
      continue;
    }
    if (o.added_elsewhere) log.debug("{} was added by another worker a moment ago", s.objid);
    const char* state = STATE_NAMES[s.result.rc];
    if (o.is_new) log.info("Tracking new resource {} {}", s.objid, state);
    if (should_alert(o.duration, s.alert_duration, s.result.rc, o.changed, o.is_new)) {
      // rc_text is the state's message template filled from this evaluation.
      log.info("{} {} {} {}", "Alert: ", s.ev.host, s.ev.obj, s.result.rc_text);
      config_.put_alert(ResultPair{item, s.result});
      ++figures_.alerts;
    }
    config_.metric_queue.put(ResultPair{item, std::move(s.result)});
    ++figures_.series;
  }
  return !ended;
}

// Marks the objects of the rule that this answer did not name and that have
// sent no data for longer than the rule allows, and alerts each once, after
// the answer's own alerts and in object id order.
void RuleEvaluator::check_silence(const std::shared_ptr<const WorkItem>& item,
                                  const NodataRule& nodata,
                                  const std::vector<std::string>& present) {
  auto& log = *config_.logger;
  const Json& rule = item->config;
  double alert_duration = 0;
  try {
    alert_duration = read_number(rule.value("alert_duration_secs", Json()), "alert_duration_secs");
  } catch (const std::exception& e) {
    warn_pair(
        log,
        fmt::format("An error occurred while looking for silent objects of rule {}", item->name),
        e.what());
    return;
  }
  const double now = config_.clock->now();
  const double known_for = now - watched_listed_at_;
  if (known_for > nodata.secs && known_for >= NODATA_RELIST_SECS && !relist_watched()) return;

  auto& objects = watched_[item->name];
  std::unordered_set<std::string_view> named(present.begin(), present.end());
  std::vector<std::string> due;
  for (const auto& [objid, w] : objects) {
    if (!w.silent && now - w.touched > nodata.secs && !named.count(objid)) due.push_back(objid);
  }
  std::sort(due.begin(), due.end());

  std::unordered_map<std::string, CheckResult> results;
  auto mark = [&](const std::string& objid, TrackedObject& record, double silent_secs) {
    CheckResult r = silent_result(rule, item->name, nodata, objid, record.data, silent_secs);
    record.state = STATE_NAMES[r.rc];
    record.last_change = config_.clock->now();
    record.data = r.to_json();
    record.nodata = true;
    results[objid] = std::move(r);
    if (before_mark) before_mark(objid);
  };

  for_each_slice(due, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
    std::vector<StateTracker::Silence> marks;
    try {
      marks = tracker_.mark_silent(slice, item->name, nodata.secs, mark);
    } catch (const std::exception& e) {  // the message could not be filled after all
      warn_pair(
          log,
          fmt::format("An error occurred while looking for silent objects of rule {}", item->name),
          e.what());
      return false;
    }
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const std::string& objid = slice[i];
      const StateTracker::Silence& m = marks[i];
      if (m.status == StateTracker::Silence::failed) {
        warn_pair(log, fmt::format("An error occurred while marking object {} silent", objid),
                  m.error);
        if (m.connection_lost) return false;
        continue;
      }
      if (!m.record || m.record->rule != item->name) {
        objects.erase(objid);  // gone, or no longer this rule's
        continue;
      }
      objects[objid] = {m.record->last_touched, m.record->nodata};
      if (m.status != StateTracker::Silence::marked) continue;
      CheckResult& r = results[objid];
      log.info("{} sent no data for {} s: marked {}", objid, whole_seconds(m.silent_secs),
               STATE_NAMES[r.rc]);
      // Alerted like a first sighting.
      if (should_alert(0, alert_duration, r.rc, true, true)) {
        log.info("{} {} {} {}", "Alert: ", r.alert_hostname, r.alert_object, r.rc_text);
        config_.put_alert(ResultPair{item, r});
        ++figures_.alerts;
      }
      config_.metric_queue.put(ResultPair{item, std::move(r)});
    }
    return true;
  });
}

// Reads the head of every tracked object's record, to learn the objects of
// each rule that watches for silence. False, after the warning pair, when the
// store failed.
bool RuleEvaluator::relist_watched() {
  auto& log = *config_.logger;
  const double listed_at = config_.clock->now();
  // Rebuilt in place, so that two copies never take memory at once; until it
  // is complete, no rule may rely on it.
  watched_.clear();
  watched_listed_at_ = -std::numeric_limits<double>::infinity();
  try {
    std::vector<std::string> objids = state_store_.keys();
    for_each_slice(objids, SWEEP_READ_BATCH, [&](std::vector<std::string>& slice) {
      std::vector<StateTracker::Touched> heads = tracker_.last_touched_durations(slice);
      const double now = config_.clock->now();
      for (std::size_t i = 0; i < slice.size(); ++i) {
        StateTracker::Touched& t = heads[i];
        if (t.status == StateTracker::Touched::failed) throw Error(t.error);
        if (t.status != StateTracker::Touched::ok || !t.rule) continue;
        watched_[*t.rule][std::move(slice[i])] = {now - t.seconds, t.nodata};
      }
      return true;
    });
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while listing the tracked objects", e.what());
    return false;
  }
  watched_listed_at_ = listed_at;
  return true;
}

void RuleEvaluator::sweep() {
  auto& log = *config_.logger;
  // Every object the last listing named has its touch time remembered, and
  // one added since was touched after that listing began: until one of these
  // times is an hour old, nothing can be due and there is nothing to list.
  const double listed_at = config_.clock->now();
  if (listed_at <= next_due_) return;
  std::vector<std::string> objids;
  try {
    objids = state_store_.keys();
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while listing the tracked objects", e.what());
    return;
  }
  // An object last seen touched at t cannot be due before t + 3600 s (touch
  // times only grow), so only the others are read again.
  const double now = config_.clock->now();
  const std::uint64_t sweep = ++sweeps_;
  std::size_t known_listed = 0;
  std::vector<std::string> due;
  for (auto& objid : objids) {
    auto known = touch_times_.find(objid);
    if (known != touch_times_.end()) {
      known->second.listed = sweep;
      ++known_listed;
      if (now - known->second.time <= STATE_EXPIRE_SECS) continue;
    }
    due.push_back(std::move(objid));
  }
  if (known_listed < touch_times_.size()) {  // objects no longer listed are forgotten
    std::erase_if(touch_times_,
                  [sweep](const auto& entry) { return entry.second.listed != sweep; });
  }
  // Read in slices, so that memory does not grow with the store.
  bool settled = true;  // every due object was removed or found not due
  if (!for_each_slice(due, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
        return expire_due(slice, now, settled);
      })) {
    return;  // the next sweep lists again
  }
  forget_old_skips();
  double earliest = listed_at;
  for (const auto& entry : touch_times_) earliest = std::min(earliest, entry.second.time);
  next_due_ = settled ? earliest + STATE_EXPIRE_SECS : -std::numeric_limits<double>::infinity();
}

// Reads the touch times of `due` in one batch and removes those untouched
// for too long. False when the store failed and the sweep should end;
// `settled` turns false when an object could not be judged.
bool RuleEvaluator::expire_due(const std::vector<std::string>& due, double now, bool& settled) {
  auto& log = *config_.logger;
  std::vector<StateTracker::Touched> touched;
  try {
    touched = tracker_.last_touched_durations(due);
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while expiring objects", e.what());
    return false;
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    const std::string& objid = due[i];
    switch (touched[i].status) {
      case StateTracker::Touched::ok:
        touch_times_[objid] = {now - touched[i].seconds, sweeps_};
        break;
      case StateTracker::Touched::not_tracked:
        log.debug("{} was removed by another worker during the sweep", objid);
        touch_times_.erase(objid);
        continue;
      case StateTracker::Touched::unreadable:
        skip_foreign(objid);
        continue;
      case StateTracker::Touched::failed:
        warn_pair(log, fmt::format("An error occurred while expiring object {}", objid),
                  touched[i].error);
        settled = false;
        continue;
    }
    if (touched[i].seconds <= STATE_EXPIRE_SECS) continue;
    try {
      // The batch may be stale by now: another worker may just have touched
      // it, or may touch it before the delete, which then keeps it.
      StateTracker::Expiry expiry = tracker_.expire_idle(objid, STATE_EXPIRE_SECS);
      if (!expiry.removed) {
        touch_times_[objid].time = now - expiry.idle;
        continue;
      }
      log.info("Expiring objid {} last_touched={}", objid, whole_seconds(expiry.idle));
      touch_times_.erase(objid);
    } catch (const NotTrackedError&) {
      log.debug("{} was removed by another worker during the sweep", objid);
      touch_times_.erase(objid);
    } catch (const RecordError&) {
      skip_foreign(objid);
    } catch (const std::exception& e) {
      warn_pair(log, fmt::format("An error occurred while expiring object {}", objid), e.what());
      settled = false;
      if (store_unreachable(e)) return false;
    }
  }
  return true;
}

void RuleEvaluator::skip_foreign(const std::string& objid) {
  double now = config_.clock->now();
  auto [it, fresh] = skipped_.try_emplace(objid, now);
  bool warn = fresh || now - it->second >= FOREIGN_WARN_SECS;
  if (warn) it->second = now;
  // Looked at again once the next warning is due.
  touch_times_[objid] = {it->second + FOREIGN_WARN_SECS - STATE_EXPIRE_SECS, sweeps_};
  if (warn) config_.logger->warn("Skipping objid {}: not a tracked-object record", objid);
}

void RuleEvaluator::forget_old_skips() {
  double now = config_.clock->now();
  std::erase_if(skipped_,
                [now](const auto& entry) { return now - entry.second >= FOREIGN_WARN_SECS; });
}

void worker_thread(RunContext& config) {
  auto& log = *config.logger;
  log.info("[tid={}] Worker thread started", current_thread_id());
  std::unique_ptr<Store> state_store = open_store(config.state_store);
  std::unique_ptr<Store> check_store = open_store(config.check_store);
  StateTracker tracker(StateTracker::Options{state_store.get(), config.clock});
  RuleEvaluator evaluator(config, *check_store, *state_store, tracker);

  Json section =
      config.daemon_config.is_object() ? config.daemon_config.value("influxdb", Json()) : Json();
  std::shared_ptr<InfluxdbClient> client;
  auto make_runner = [&]() -> QueryRunner {
    client = std::make_shared<InfluxdbClient>(section);
    // A query in flight at the stop is broken off: its item fails as a
    // query that could not be made, and the stop is not held up to the
    // query's time limit.
    client->set_abort_check([&config] { return config.exiting(); });
    return [c = client](const std::string& q) { return c->execute_query(q).body; };
  };
  QueryRunner run_query;
  try {
    run_query = make_runner();
  } catch (const std::exception& e) {
    warn_pair(log, "An error occurred while initializing the InfluxDB client, will retry later",
              e.what());
  }

  for (;;) {
    auto item = config.work_queue.take(config.queue_wait);
    if (config.exiting()) return;
    if (!item) continue;
    try {
      evaluator.process(*item, run_query, make_runner);
    } catch (const std::exception& e) {
      warn_pair(log, fmt::format("An error occurred while processing rule {}", (*item)->name),
                e.what());
    }
  }
}

}  // namespace talmer
