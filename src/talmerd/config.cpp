/*
 * Holds the record conversions and the parts of the shared run context that need coordination
 * between threads. Workers pass begin_sweep before sweeping and call end_sweep after it. Alerts
 * enter through put_alert, which counts what a full queue dropped, and report_dropped_alerts turns
 * the count into occasional warnings.
 */
#include "talmerd/config.h"

#include <spdlog/spdlog.h>
#include <limits>

#include "errors.h"
#include "store_redis.h"
#include "talmerd/self_metrics.h"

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
  auto rc = j.find("rc");
  // The text lookups above have already thrown for anything but an object. Only integers pass, so
  // 1.0 is refused although it equals 1.
  if (rc == j.end() || !rc->is_number_integer() || *rc < 0 || *rc > 2)
    throw RecordError("not a check result: rc is not 0, 1 or 2");
  r.rc = rc->get<int>();
  r.rc_text = text("rc_text");
  return r;
}

Json Evaluation::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["host"] = host;
  j["obj"] = obj;
  j["measure"] = measure;
  j["critical"] = critical;
  j["warning"] = warning;
  return j;
}

Config::Config() : Config(Options{}) {}

Config::Config(Options opts)
    : work_threads(opts.work_threads.value_or(2)),
      logger(opts.logger ? opts.logger : spdlog::default_logger()),
      check_store(opts.check_store.value_or(StoreSettings{})),
      state_store(opts.state_store.value_or(StoreSettings{})),
      daemon_config(opts.daemon_config.value_or(Json())),
      clock(opts.clock ? opts.clock : std::make_shared<SystemClock>()),
      queue_wait(opts.queue_wait),
      scale(opts.scale),
      stop_drain_secs(opts.stop_drain_secs),
      last_sweep_start_(-std::numeric_limits<double>::infinity()) {}

bool Config::begin_sweep() {
  if (!(scale.sweep_interval > 0)) return true;
  // The exchange lets one worker through; the others see true and leave at once.
  if (sweep_running_.exchange(true)) return false;
  double now = clock->now();
  // Measured from start to start. With an interval of 30 and a last start at 100, a call at 120
  // gives the flag back and returns false, and one at 130 sweeps. The initial minus infinity lets
  // the first call pass.
  if (now - last_sweep_start_.load() < scale.sweep_interval) {
    sweep_running_.store(false);
    return false;
  }
  last_sweep_start_.store(now);
  return true;
}

void Config::end_sweep() {
  sweep_running_.store(false);
}

void Config::put_alert(ResultPair pair) {
  std::size_t dropped = alert_queue.put(std::move(pair), scale.alert_queue_max);
  if (dropped == 0) return;
  if (self_meter) self_meter->alerts_lost(dropped);
  {
    std::lock_guard lock(drop_mu_);
    drops_unreported_ += static_cast<long long>(dropped);
  }
  // Called after the block above has released drop_mu_, because it locks that mutex itself and
  // would otherwise deadlock.
  report_dropped_alerts();
}

void Config::report_dropped_alerts() {
  long long count = 0;
  {
    std::lock_guard lock(drop_mu_);
    if (drops_unreported_ == 0) return;
    double now = clock->now();
    // The count is kept when it is too early to warn, so later drops add to it and one warning
    // covers them all.
    if (last_drop_warning_ && now - *last_drop_warning_ < ALERT_DROP_WARN_SECS) return;
    last_drop_warning_ = now;
    // Taken and reset under the lock, so two threads cannot report the same drops; the logging
    // waits until the lock is released.
    count = std::exchange(drops_unreported_, 0);
  }
  logger->warn("{} alerts were dropped: the alert queue is full", count);
}

std::unique_ptr<Store> open_store(const StoreSettings& settings) {
  RedisStoreOptions o;
  o.host = settings.host;
  o.port = settings.port;
  o.prefix = settings.prefix;
  o.serializer = settings.json_serializer ? json_serializer() : default_serializer();
  o.timeout = settings.timeout;
  return std::make_unique<RedisStore>(std::move(o));
}
