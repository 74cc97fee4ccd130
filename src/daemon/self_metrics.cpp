/*
 * Adds up what the daemon's threads report and turns it into one point per cycle. cycle_started()
 * opens a cycle, rules_queued() fixes how many items it waits for, and item_finished() counts them
 * off; whichever of these last two completes the count closes the cycle. close_cycle() puts the
 * point on the queue and zeroes the running totals, so what is reported between two cycles lands
 * in the next point.
 */
#include "daemon/self_metrics.h"

#include <spdlog/spdlog.h>
#include <algorithm>
#include <cmath>

namespace talmer {

SelfMeter::SelfMeter(RunContext& config, std::string host, std::string member)
    : config_(config), host_(std::move(host)), member_(std::move(member)) {}

std::uint64_t SelfMeter::cycle_started() {
  std::lock_guard lock(mu_);
  // Must come before the reset below, which would wipe the figures of the cycle being closed.
  if (open_) close_cycle();
  open_ = true;
  queuing_done_ = false;
  cycle_start_ = config_.clock->now();
  // Only the figures tied to one cycle restart here; the running totals were zeroed when the last
  // point was made and may have grown since.
  listed_ = queued_ = skipped_ = finished_of_cycle_ = 0;
  return ++cycle_;
}

void SelfMeter::rules_queued(std::uint64_t listed, std::uint64_t queued, std::uint64_t skipped) {
  std::lock_guard lock(mu_);
  listed_ = listed;
  queued_ = queued;
  skipped_ = skipped;
  queuing_done_ = true;
  // Workers can finish the whole share before queuing ends, and a cycle that queued nothing has no
  // item to close it: 0 finished of 0 queued closes here.
  if (open_ && finished_of_cycle_ >= queued_) close_cycle();
}

void SelfMeter::item_finished(const ItemFigures& item) {
  std::lock_guard lock(mu_);
  ++(item.done ? items_done_ : items_failed_);
  series_ += item.series;
  alerts_ += item.alerts;
  alerts_flapping_ += item.alerts_flapping;
  alerts_silenced_ += item.alerts_silenced;
  if (item.query_ms) query_ms_.push_back(*item.query_ms);
  // Its figures are in the totals above, but it must not count towards the items this cycle waits
  // for.
  if (item.cycle != cycle_) return;  // a late item of an earlier cycle
  ++finished_of_cycle_;
  // Until queuing is done queued_ is still 0, and the first finished item would close the cycle
  // too soon.
  if (open_ && queuing_done_ && finished_of_cycle_ >= queued_) close_cycle();
}

void SelfMeter::run_ended() {
  std::lock_guard lock(mu_);
  if (open_) close_cycle();  // a finished cycle's figures are written once
}

void SelfMeter::alerts_lost(std::uint64_t count) {
  std::lock_guard lock(mu_);
  alerts_lost_ += count;
}

void SelfMeter::alerts_resent(std::uint64_t count) {
  std::lock_guard lock(mu_);
  alerts_resent_ += count;
}

void SelfMeter::outbox_waiting(std::uint64_t entries) {
  outbox_waiting_.store(entries);
}

void SelfMeter::metrics_dropped(std::uint64_t count) {
  std::lock_guard lock(mu_);
  metrics_dropped_ += count;
}

// The smallest value with at least the share q at or below it. Of four values, q 0.50 gives rank 2
// and q 0.99 gives ceil(3.96), rank 4. `sorted` must not be empty: the clamp's upper bound would
// fall below its lower one.
double SelfMeter::nearest_rank(const std::vector<double>& sorted, double q) {
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void SelfMeter::close_cycle() {
  open_ = false;
  const double now = config_.clock->now();
  SelfPoint p;
  p.time = now;
  p.tags = Json{{"host", host_}};
  if (!member_.empty()) p.tags["member"] = member_;
  Json& f = p.fields = Json::object();
  f["rules_listed"] = listed_;
  f["rules_queued"] = queued_;
  f["rules_skipped"] = skipped_;
  f["items_done"] = items_done_;
  f["items_failed"] = items_failed_;
  f["series"] = series_;
  f["alerts"] = alerts_;
  f["alerts_lost"] = alerts_lost_;
  f["alerts_flapping"] = alerts_flapping_;
  f["alerts_silenced"] = alerts_silenced_;
  f["metrics_dropped"] = metrics_dropped_;
  if (config_.outbox) {
    // A level, not a count: it is left as it is after the point, while alerts_resent_ starts again
    // from 0.
    f["outbox"] = outbox_waiting_.load();
    f["alerts_resent"] = alerts_resent_;
    alerts_resent_ = 0;
  }
  f["work_queue"] = config_.work_queue.size();
  f["alert_queue"] = config_.alert_queue.size();
  f["metric_queue"] = config_.metric_queue.size();
  f["cycle_secs"] = now - cycle_start_;
  std::string queries = "no queries";
  // Without a query the three time fields are left out of the point, and nearest_rank() is not
  // called on an empty list.
  if (!query_ms_.empty()) {
    std::sort(query_ms_.begin(), query_ms_.end());
    f["query_ms_p50"] = nearest_rank(query_ms_, 0.50);
    f["query_ms_p99"] = nearest_rank(query_ms_, 0.99);
    f["query_ms_max"] = query_ms_.back();
    queries = fmt::format("{} queries, {:.1f} ms median, {:.1f} ms p99, {:.1f} ms longest",
                          query_ms_.size(), f["query_ms_p50"].get<double>(),
                          f["query_ms_p99"].get<double>(), query_ms_.back());
  }
  config_.logger->debug(
      "Cycle {} took {:.3f} s: {} rules listed, {} queued, {} not queued again; {} items done, {} "
      "failed; {} series, {} alerts, {} alerts lost, {} metric lines dropped; {}; queues: {} work, "
      "{} alert, {} metric",
      cycle_, now - cycle_start_, listed_, queued_, skipped_, items_done_, items_failed_, series_,
      alerts_, alerts_lost_, metrics_dropped_, queries, config_.work_queue.size(),
      config_.alert_queue.size(), config_.metric_queue.size());
  points.put(std::move(p), SELF_POINTS_MAX);  // the forwarder may be gone
  items_done_ = items_failed_ = series_ = alerts_ = alerts_lost_ = metrics_dropped_ = 0;
  alerts_flapping_ = 0;
  alerts_silenced_ = 0;
  query_ms_.clear();
}

}  // namespace talmer
