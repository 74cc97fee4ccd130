#include "daemon/rule_evaluator.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <chrono>

#include "daemon/alert_sender.h"
#include "daemon/silence_decision.h"
#include "log/log.h"

namespace talmer {

RuleEvaluator::RuleEvaluator(RunContext& config, Store& check_store, StateTracker& tracker,
                             NodataWatch& watch, StateSweep& sweep, Outbox* outbox)
    : config_(config),
      check_store_(check_store),
      tracker_(tracker),
      watch_(watch),
      sweep_(sweep),
      outbox_(outbox) {}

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

  const Rule* rule = prepare(*item);
  if (!rule) return;
  const std::optional<NodataRule>& nodata = rule->nodata.get();
  log.debug("q = {}", rule->query.get());
  if (!run_query && !make_query_runner(run_query, make_runner)) return;
  std::optional<std::string> body = run(run_query, rule->query.get());
  if (!body) return;

  std::vector<std::string> present;  // the objects the answer's series name
  bool partial = false;
  if (!walk_answer(item, std::move(*body), present, partial)) return;
  // An object missing from a cut answer may only have been cut off.
  if (partial && config_.partial_answers.due(item->name, config_.clock->now())) {
    log.warn("The answer for rule {} is partial: objects missing from it are not marked silent",
             item->name);
  }
  if (nodata && !partial)
    figures_.alerts += watch_.check(item, *nodata, present, figures_.alerts_silenced);
  sweep_.sweep_when_let();
}

// The rule of an item, ready for its query; null, after the warning pair,
// when the record spoils its query, its silence watch or its quieting keys.
const Rule* RuleEvaluator::prepare(const WorkItem& item) {
  const std::string* fault = item.rule->prepare_fault();
  if (!fault) return item.rule.get();
  warn_pair(*config_.logger,
            fmt::format("An error occurred while preparing the query of rule {}", item.name),
            *fault);
  return nullptr;
}

bool RuleEvaluator::make_query_runner(QueryRunner& run_query,
                                      const std::function<QueryRunner()>& make_runner) {
  try {
    run_query = make_runner();
    return true;
  } catch (const std::exception& e) {
    warn_pair(*config_.logger,
              "An error occurred while initializing the InfluxDB client, will retry later",
              e.what());
    return false;
  }
}

// The answer body, with the query's time in the item's figures; nullopt,
// after the warning pair, when the query failed.
std::optional<std::string> RuleEvaluator::run(const QueryRunner& run_query,
                                              const std::string& query) {
  const auto query_start = std::chrono::steady_clock::now();
  auto query_took = [&] {
    using ms = std::chrono::duration<double, std::milli>;
    figures_.query_ms = ms(std::chrono::steady_clock::now() - query_start).count();
  };
  try {
    std::string body = run_query(query);
    query_took();
    return body;
  } catch (const std::exception& e) {
    query_took();
    warn_pair(*config_.logger, "An error occurred while executing the query", e.what());
    return std::nullopt;
  }
}

// Reads the answer and evaluates its series. False when the item ended: the
// answer was spoiled (after the warning pair) or a store failure ended it.
bool RuleEvaluator::walk_answer(const std::shared_ptr<const WorkItem>& item, std::string body,
                                std::vector<std::string>& present, bool& partial) {
  const Rule& rule = *item->rule;
  try {
    // For a rule that watches for silence, an answer without series is an
    // answer: every object of the rule is then absent.
    AnswerSeries answer = answer_series(rule, std::move(body), rule.nodata.get().has_value());
    partial = answer.partial;
    if (!evaluate_answer(item, answer, present)) return false;
    figures_.done = true;
    return true;
  } catch (const std::exception& e) {
    warn_pair(*config_.logger,
              fmt::format("An error occurred while processing the answer for rule {}", item->name),
              e.what());
    return false;
  }
}

// Evaluates every series of an answer with a few round trips: the overrides
// of all series in one batch, the state records in another, the writes in a
// third. The outcome is that of evaluating the series one by one: the same
// records, log lines and queue entries in answer order. A store failure that
// would have ended the item at some series ends it there: the series before
// it are finished, the rest are not, but for those whose records were written
// anyway (a batch spread over cluster nodes). False when the item ended so.
bool RuleEvaluator::evaluate_answer(const std::shared_ptr<const WorkItem>& item,
                                    const AnswerSeries& answer, std::vector<std::string>& present) {
  const bool watching = item->rule->nodata.get().has_value();
  ClassifiedAnswer classified = classify_answer(*item->rule, answer, check_store_, &reader_);
  if (watching) present = objects_named(classified.evals);
  Outcomes outcomes = track(item, classified, watching);
  return report(item, answer.series, classified, outcomes);
}

// Tracks the classified series before the end of the item in one batch, and
// tells the sweep and the no-data watch what was written.
RuleEvaluator::Outcomes RuleEvaluator::track(const std::shared_ptr<const WorkItem>& item_ptr,
                                             const ClassifiedAnswer& classified, bool watching) {
  const WorkItem& item = *item_ptr;
  const RuleQuiet& quiet = item.rule->quiet.get();
  std::vector<StateTracker::Observation> observations;
  std::vector<std::size_t> observed_of;
  for (std::size_t i = 0; i < classified.end; ++i) {
    const SeriesEval& s = classified.evals[i];
    if (s.error) continue;
    observations.push_back({s.objid, STATE_NAMES[s.result.rc], nullptr,
                            watching ? std::optional(item.name) : std::nullopt,
                            [&r = s.result] { return r.to_json(); }});
    observed_of.push_back(i);
  }
  // Every series is decided on the record the batch reads: the alert rule
  // needs to know whether the state's alert is still pending.
  std::vector<AlertVerdict> verdicts(observations.size());
  const bool listed = item.silences && !item.silences->empty();
  const SilenceList& silences = listed ? *item.silences : no_silences_;
  StateTracker::Decider decider = [&](std::size_t k, std::optional<TrackedObject> read,
                                      double now) {
    const SeriesEval& s = classified.evals[observed_of[k]];
    // Outside flapping, a record keeps `sent` only while a silence holds its
    // object: its release is decided even once the silence is gone.
    const bool held = read && read->sent && !quiet.flapping;
    if (listed || held) {
      return decide_with_silences(silences, item.name, s, quiet, std::move(read), observations[k],
                                  now, verdicts[k]);
    }
    return decide_series(s, quiet, std::move(read), observations[k], now, verdicts[k]);
  };
  // With the outbox on, the alerts a batch decides go into it before the
  // records that decide them are written.
  EarlyAlerts early;
  StateTracker::BeforeWrite before_write;
  if (outbox_) {
    early.alerts.resize(observations.size());
    early.entries.resize(observations.size());
    for (std::size_t i : observed_of) early.series.push_back(&classified.evals[i]);
    // The decider has set the verdict of each observation about to be written.
    before_write = [&](const std::vector<std::size_t>& indices,
                       const std::vector<StateTracker::Observed>&) {
      put_in_outbox(item_ptr, indices, verdicts, early);
    };
  }
  const double touched_at = config_.clock->now();  // no later than the records' touch time
  std::vector<StateTracker::Observed> observed =
      tracker_.observe_many(observations, decider, before_write);
  if (outbox_) {
    // A decision that was not recorded sends nothing.
    std::vector<std::string> unrecorded = std::move(early.superseded);
    for (std::size_t k = 0; k < observed.size(); ++k) {
      if (early.entries[k] && observed[k].status != StateTracker::Observed::tracked &&
          !early.entries[k]->id.empty())
        unrecorded.push_back(early.entries[k]->id);
    }
    take_back(item_ptr, std::move(unrecorded));
  }
  Outcomes outcomes(classified.evals.size());
  for (std::size_t k = 0; k < observed.size(); ++k) {
    // The sweep and the watch need not read what this worker has just written.
    if (observed[k].status == StateTracker::Observed::tracked) {
      sweep_.touched(observations[k].objid, touched_at);
      if (watching) watch_.touched(item.name, observations[k].objid, touched_at);
    }
    Outcome& out = outcomes[observed_of[k]].emplace();
    out.observed = std::move(observed[k]);
    out.verdict = verdicts[k];
    if (outbox_) {
      out.alert = std::move(early.alerts[k]);
      out.entry = std::move(early.entries[k]);
    }
  }
  return outcomes;
}

CheckResult RuleEvaluator::alert_result(const std::shared_ptr<const WorkItem>& item,
                                        const SeriesEval& s, const AlertVerdict& v) {
  // rc_text is the state's message template filled from this evaluation;
  // the alert at the start of flapping says so instead.
  CheckResult alert = v.rc != s.result.rc ? *s.held->result_for[v.rc] : s.result;
  if (v.flap == AlertVerdict::Flap::started) alert.rc_text = flapping_text(item, s, *v.percent);
  return alert;
}

void RuleEvaluator::put_in_outbox(const std::shared_ptr<const WorkItem>& item,
                                  const std::vector<std::size_t>& indices,
                                  const std::vector<AlertVerdict>& verdicts, EarlyAlerts& early) {
  std::vector<OutboxEntry*> added;
  for (std::size_t k : indices) {
    // A decision made again replaces the one before it, whose record was
    // not written.
    if (early.entries[k] && !early.entries[k]->id.empty())
      early.superseded.push_back(early.entries[k]->id);
    early.entries[k].reset();
    early.alerts[k].reset();
    const AlertVerdict& v = verdicts[k];
    if (!v.alert || v.silenced) continue;
    CheckResult alert = alert_result(item, *early.series[k], v);
    early.entries[k] = make_outbox_entry(config_, *item, alert);
    early.alerts[k] = std::move(alert);
    if (early.entries[k]) added.push_back(early.entries[k].get());
  }
  try {
    outbox_->add(config_.outbox->key, added);
  } catch (...) {
    std::vector<std::string> ids;
    for (const OutboxEntry* e : added)
      if (!e->id.empty()) ids.push_back(e->id);
    take_back(item, std::move(ids));
    throw;
  }
}

void RuleEvaluator::take_back(const std::shared_ptr<const WorkItem>& item,
                              std::vector<std::string> ids) {
  take_back_alerts(config_, *outbox_, item->name, ids);
}

// Logs and queues the series in answer order. A write that failed ends the
// item where it failed, as for a read; but the series written after it (on
// another cluster node) are stored, so they are logged and queued, or their
// alerts would be lost. False when the item ended.
bool RuleEvaluator::report(const std::shared_ptr<const WorkItem>& item,
                           const std::vector<SeriesText>& all_series, ClassifiedAnswer& classified,
                           const Outcomes& outcomes) {
  auto& log = *config_.logger;
  // Every series reported is queued, however the report ends: their records
  // are written already.
  struct QueueAtEnd {
    RuleEvaluator& self;
    ~QueueAtEnd() { self.queue_reported(); }
  } queue_at_end{*this};
  bool ended = false;
  auto end_item = [&](const std::string& error) {
    if (!ended) {
      warn_pair(
          log, fmt::format("An error occurred while processing the answer for rule {}", item->name),
          error);
    }
    ended = true;
  };
  for (std::size_t i = 0; i < classified.evals.size(); ++i) {
    SeriesEval& s = classified.evals[i];
    if (s.override_text) log.debug("using override {}", *s.override_text);
    if (i == classified.end) {
      end_item(classified.end_error);
      return false;
    }
    if (!s.error && outcomes[i]->observed.status == StateTracker::Observed::failed) {
      end_item(outcomes[i]->observed.error);
      continue;
    }
    if (s.error) {
      const Json tags = tags_of(all_series[i]);
      warn_pair(log,
                fmt::format("An error occurred while evaluating series {} of rule {}", tags.dump(),
                            item->name),
                *s.error);
      continue;
    }
    report_series(item, s, *outcomes[i]);
  }
  return !ended;
}

// The log lines, alert and result of one series that was tracked.
void RuleEvaluator::report_series(const std::shared_ptr<const WorkItem>& item, SeriesEval& s,
                                  const Outcome& outcome) {
  auto& log = *config_.logger;
  const StateTracker::Observed& o = outcome.observed;
  if (o.status == StateTracker::Observed::expired) {
    log.debug("{} was expired by another worker while being evaluated", s.objid);
    return;
  }
  if (o.added_elsewhere) log.debug("{} was added by another worker a moment ago", s.objid);
  if (o.replaced_unreadable && config_.replaced_records.due(s.objid, config_.clock->now())) {
    log.warn("Replacing the unreadable state record of {}: {}", s.objid,
             std::string_view(*o.replaced_unreadable).substr(0, 200));
  }
  const AlertVerdict& v = outcome.verdict;
  // The state held by a clear threshold, and its result.
  if (v.rc != s.result.rc) s.result = *s.held->result_for[v.rc];
  const char* state = STATE_NAMES[s.result.rc];
  if (o.is_new) log.info("Tracking new resource {} {}", s.objid, state);
  if (v.flap == AlertVerdict::Flap::started)
    log.info("{} is flapping: {}% state change", s.objid, whole_seconds(*v.percent));
  if (v.flap == AlertVerdict::Flap::stopped) log.info("{} stopped flapping", s.objid);
  if (v.held_back) ++figures_.alerts_flapping;
  if (v.alert || v.silenced) {
    CheckResult alert = outcome.alert ? *outcome.alert : alert_result(item, s, v);
    if (v.silenced) {
      log.info("Silenced: {} {} {} (silence {})", s.ev.host, s.ev.obj, alert.rc_text,
               *v.silenced_by);
      ++figures_.alerts_silenced;
    } else {
      log.info("{} {} {} {}", "Alert: ", s.ev.host, s.ev.obj, alert.rc_text);
      reported_alerts_.push_back(ResultPair{item, std::move(alert), outcome.entry});
      ++figures_.alerts;
    }
  }
  reported_results_.push_back(ResultPair{item, std::move(s.result)});
  ++figures_.series;
}

void RuleEvaluator::queue_reported() {
  config_.put_alerts(reported_alerts_);
  config_.metric_queue.put_many(reported_results_);
}

// The text of the alert at the start of flapping; the state's own message,
// after the warning pair, when the template cannot be filled.
std::string RuleEvaluator::flapping_text(const std::shared_ptr<const WorkItem>& item,
                                         const SeriesEval& s, double percent) {
  try {
    return flapping_message(*item->rule->quiet.get().flapping, s.ev, whole_seconds(percent));
  } catch (const std::exception& e) {
    warn_pair(
        *config_.logger,
        fmt::format("An error occurred while filling messages.flapping of rule {}", item->name),
        e.what());
    return s.result.rc_text;
  }
}

}  // namespace talmer
