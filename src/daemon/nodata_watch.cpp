#include "daemon/nodata_watch.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "base/errors.h"
#include "base/slices.h"
#include "daemon/alert_sender.h"
#include "daemon/silence_decision.h"
#include "daemon/state_sweep.h"
#include "log/log.h"

namespace talmer {

namespace {

constexpr std::uint32_t SILENT = WatchMemory::SILENT;

// The alert silence that holds the object of a silent result now; null for none.
const AlertSilence* holding_silence(const WorkItem& item, const CheckResult& r, double now) {
  if (!item.silences) return nullptr;
  return item.silences->holding(r.alert_hostname, r.alert_object, item.name, now);
}

// Queues the alert (unless a silence holds the object: `held_by`) and the
// result of an object marked silent, with their log lines.
void queue_marked(RunContext& config, const std::shared_ptr<const WorkItem>& item, CheckResult r,
                  bool alert, const std::string* held_by, std::shared_ptr<const OutboxEntry> entry,
                  std::size_t& alerts, std::uint64_t& silenced) {
  auto& log = *config.logger;
  if (alert && held_by) {
    log.info("Silenced: {} {} {} (silence {})", r.alert_hostname, r.alert_object, r.rc_text,
             *held_by);
    ++silenced;
  } else if (alert) {
    log.info("{} {} {} {}", "Alert: ", r.alert_hostname, r.alert_object, r.rc_text);
    config.put_alert(ResultPair{item, r, std::move(entry)});
    ++alerts;
  }
  config.metric_queue.put(ResultPair{item, std::move(r)});
}

}  // namespace

NodataWatch::NodataWatch(RunContext& config, Store& state_store, StateTracker& tracker,
                         Outbox* outbox)
    : config_(config),
      state_store_(state_store),
      tracker_(tracker),
      outbox_(outbox),
      memory_(config.objects.watch) {}

void NodataWatch::touched(const std::string& rule, const std::string& objid, double time) {
  std::lock_guard lock(memory_.mu);
  memory_.by_rule[rule].set(objid, {time, 0});
}

bool NodataWatch::read_heads(StateTracker& tracker, std::vector<std::string>& objids,
                             const HeadVisit& visit) {
  return for_each_slice(objids, SWEEP_READ_BATCH, [&](std::vector<std::string>& slice) {
    std::vector<StateTracker::Touched> heads = tracker.last_touched_durations(slice);
    return visit(slice, heads);
  });
}

std::size_t NodataWatch::check(const std::shared_ptr<const WorkItem>& item,
                               const NodataRule& nodata, const std::vector<std::string>& present,
                               std::uint64_t& silenced) {
  double alert_duration = 0;
  try {
    alert_duration = item->rule->watch_alert_duration.get();
  } catch (const std::exception& e) {
    warn_pair(
        *config_.logger,
        fmt::format("An error occurred while looking for silent objects of rule {}", item->name),
        e.what());
    return 0;
  }
  if (!listing_fresh_for(nodata)) return 0;
  const double now = config_.clock->now();
  std::vector<std::string> silent;
  {
    std::lock_guard lock(memory_.mu);
    silent = due(memory_.by_rule[item->name], nodata, present, now);
  }
  std::size_t alerts = 0;
  for_each_slice(silent, SWEEP_READ_BATCH, [&](const std::vector<std::string>& slice) {
    return mark_slice(item, nodata, alert_duration, slice, alerts, silenced);
  });
  return alerts;
}

// The objects of the rule the watch knows, not marked, silent for longer than
// the rule allows and not named by the answer, in object id order.
std::vector<std::string> NodataWatch::due(const ObjectTimes& objects, const NodataRule& nodata,
                                          const std::vector<std::string>& present,
                                          double now) const {
  std::unordered_set<std::string_view> named(present.begin(), present.end());
  std::vector<std::string> out;
  objects.for_each([&](std::string_view objid, const ObjectTimes::Entry& w) {
    if (w.mark != SILENT && now - w.time > nodata.secs && !named.count(objid))
      out.emplace_back(objid);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// What a batch of marks read of the rule's objects: the objects gone, or no
// longer the rule's, are forgotten.
void NodataWatch::remember(const std::string& rule, const std::vector<std::string>& slice,
                           const std::vector<StateTracker::Silence>& marks) {
  std::lock_guard lock(memory_.mu);
  ObjectTimes& objects = memory_.by_rule[rule];
  for (std::size_t i = 0; i < slice.size(); ++i) {
    const StateTracker::Silence& m = marks[i];
    if (m.status == StateTracker::Silence::failed) continue;
    if (!m.record || m.record->rule != rule) {
      objects.erase(slice[i]);
    } else {
      objects.set(slice[i], {m.record->last_touched, m.record->nodata ? SILENT : 0});
    }
  }
}

// Marks the silent objects of one slice with one batch read, logs and queues
// each one marked, and counts its alert in `alerts`. False, after the
// warning pair, when the look should end: the message could not be filled,
// or the connection was lost.
bool NodataWatch::mark_slice(const std::shared_ptr<const WorkItem>& item, const NodataRule& nodata,
                             double alert_duration, const std::vector<std::string>& slice,
                             std::size_t& alerts, std::uint64_t& silenced) {
  auto& log = *config_.logger;
  std::unordered_map<std::string, CheckResult> results;
  std::unordered_map<std::string, std::string> held_by;  // object id: the silence's id
  std::unordered_map<std::string, std::shared_ptr<OutboxEntry>> entries;  // in the outbox
  auto mark = [&](const std::string& objid, TrackedObject& record, double silent_secs) {
    CheckResult r = silent_result(*item->rule, item->name, nodata, objid, record.data, silent_secs);
    const AlertSilence* by = holding_silence(*item, r, config_.clock->now());
    // A held object's record keeps the last state sent, for the silence's end;
    // a state whose alert was still pending was not sent.
    if (by) {
      record.sent = record.pending ? 0 : last_sent_rc(record).value_or(r.rc);
      held_by[objid] = by->id;
    }
    record.state = STATE_NAMES[r.rc];
    record.last_change = config_.clock->now();
    record.data = r.to_json();
    record.nodata = true;
    record.pending = false;  // the mark is alerted at once, or never (D = 0)
    // The record keeps the fields of a rule that watches for flapping; the
    // silent object's alert is the last state sent.
    if (!by && record.sent && should_alert(0, alert_duration, r.rc, true, true)) record.sent = r.rc;
    // With the outbox on, the alert is in it before the mark is written; an
    // object whose alert cannot be put there is not marked now, and is found
    // silent again at the next look.
    if (outbox_ && !by && should_alert(0, alert_duration, r.rc, true, true)) {
      if (auto entry = make_outbox_entry(config_, *item, r)) {
        std::vector<OutboxEntry*> one{entry.get()};
        try {
          outbox_->add(config_.outbox->key, one);
        } catch (const std::exception& e) {
          if (!entry->id.empty()) take_back_alerts(config_, *outbox_, item->name, {entry->id});
          warn_pair(log, fmt::format("An error occurred while marking object {} silent", objid),
                    e.what());
          throw SkipMark(e.what());
        }
        entries[objid] = std::move(entry);
      }
    }
    results[objid] = std::move(r);
    if (before_mark) before_mark(objid);
  };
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
  remember(item->name, slice, marks);
  take_back_unmarked(item->name, slice, marks, entries);
  for (std::size_t i = 0; i < slice.size(); ++i) {
    const std::string& objid = slice[i];
    const StateTracker::Silence& m = marks[i];
    if (m.status == StateTracker::Silence::failed) {
      warn_pair(log, fmt::format("An error occurred while marking object {} silent", objid),
                m.error);
      if (m.connection_lost) return false;
      continue;
    }
    if (m.status != StateTracker::Silence::marked) continue;
    CheckResult& r = results[objid];
    log.info("{} sent no data for {} s: marked {}", objid, whole_seconds(m.silent_secs),
             STATE_NAMES[r.rc]);
    // Alerted like a first sighting.
    const bool alert = should_alert(0, alert_duration, r.rc, true, true);
    auto held = held_by.find(objid);
    auto entry = entries.find(objid);
    queue_marked(config_, item, std::move(r), alert,
                 held == held_by.end() ? nullptr : &held->second,
                 entry == entries.end() ? nullptr : entry->second, alerts, silenced);
  }
  return true;
}

// Takes the outbox entries of the objects whose mark was not written back.
void NodataWatch::take_back_unmarked(
    const std::string& rule, const std::vector<std::string>& slice,
    const std::vector<StateTracker::Silence>& marks,
    const std::unordered_map<std::string, std::shared_ptr<OutboxEntry>>& entries) {
  if (entries.empty()) return;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < slice.size(); ++i) {
    auto e = entries.find(slice[i]);
    if (e != entries.end() && marks[i].status != StateTracker::Silence::marked)
      ids.push_back(e->second->id);
  }
  take_back_alerts(config_, *outbox_, rule, ids);
}

// Whether the memory holds a listing young enough for `nodata`: when it is
// not, this worker lists the store, or waits for the worker listing it. False
// when that listing failed (the lister gave the warning pair).
bool NodataWatch::listing_fresh_for(const NodataRule& nodata) {
  std::unique_lock lock(memory_.mu);
  for (;;) {
    const double known_for = config_.clock->now() - memory_.listed_at;
    if (known_for <= nodata.secs || known_for < NODATA_RELIST_SECS) return true;
    if (!memory_.listing) break;
    const std::uint64_t awaited = memory_.listings + 1;
    memory_.listed.wait(lock, [&] { return memory_.listings >= awaited; });
    if (!memory_.last_listing_ok) return false;
  }
  // Until the listing is complete, no rule may rely on the memory. A first
  // listing, or one after a failure, reads every record and rebuilds the
  // memory in place, so that two copies never take memory at once.
  memory_.listing = true;
  memory_.listed_at = -std::numeric_limits<double>::infinity();
  const bool every_record = !memory_.complete;
  if (every_record) memory_.by_rule.clear();
  lock.unlock();
  const bool ok = relist(every_record);
  lock.lock();
  memory_.listing = false;
  ++memory_.listings;
  memory_.last_listing_ok = ok;
  memory_.listed.notify_all();
  return ok;
}

// Lists the state store and reads the heads of the records that name a rule:
// of every record with `every_record`, else only of those the process does
// not know (a record it wrote or read is known to the memory already, with a
// lower bound of its touch time). False, after the warning pair, when the
// store failed.
bool NodataWatch::relist(bool every_record) {
  const double listed_at = config_.clock->now();
  SweepMemory& sweep = config_.objects.sweep;
  try {
    state_store_.for_each_key_page([&](std::vector<std::string>& page) {
      if (!every_record)
        std::erase_if(page, [&](const std::string& objid) { return sweep.touches.find(objid); });
      return read_heads(
          tracker_, page,
          [&](std::vector<std::string>& slice, std::vector<StateTracker::Touched>& heads) {
            const double now = config_.clock->now();
            std::lock_guard lock(memory_.mu);
            for (std::size_t i = 0; i < slice.size(); ++i) {
              StateTracker::Touched& t = heads[i];
              if (t.status == StateTracker::Touched::failed) throw Error(t.error);
              if (t.status != StateTracker::Touched::ok) continue;
              sweep.touches.set_time(slice[i], now - t.seconds, sweep.sweeps.load());
              if (t.rule)
                memory_.by_rule[*t.rule].set(slice[i], {now - t.seconds, t.nodata ? SILENT : 0});
            }
            return true;
          });
    });
  } catch (const std::exception& e) {
    warn_pair(*config_.logger, "An error occurred while listing the tracked objects", e.what());
    std::lock_guard lock(memory_.mu);
    memory_.complete = false;
    return false;
  }
  std::lock_guard lock(memory_.mu);
  memory_.listed_at = listed_at;
  memory_.complete = true;
  return true;
}

}  // namespace talmer
