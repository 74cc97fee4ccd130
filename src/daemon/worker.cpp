/*
 * Builds one worker's stores, tracker and helpers as locals of its thread, then loops handing
 * queued rules to the evaluator. The query runner is made up front; if that throws, it stays empty
 * and the evaluator receives the factory beside it. An item that throws a std::exception costs a
 * warning, not the thread.
 */
#include "daemon/worker.h"

#include <spdlog/spdlog.h>
#include <memory>

#include "daemon/nodata_watch.h"
#include "daemon/rule_evaluator.h"
#include "daemon/state_sweep.h"
#include "influx/influxclient.h"
#include "log/log.h"
#include "log/thread_id.h"
#include "tracker/statetracker.h"

namespace talmer {

void worker_thread(RunContext& config) {
  auto& log = *config.logger;
  log.info("[tid={}] Worker thread started", current_thread_id());
  // Declared ahead of the tracker, watch, sweep and evaluator, which are handed pointers or
  // references to the stores: locals are destroyed in reverse order.
  std::unique_ptr<Store> state_store = open_store(config.state_store);
  std::unique_ptr<Store> check_store = open_store(config.check_store);
  StateTracker tracker(StateTracker::Options{state_store.get(), config.clock});
  std::unique_ptr<Outbox> outbox;
  if (config.outbox) outbox = std::make_unique<Outbox>(config.state_store);
  NodataWatch watch(config, *state_store, tracker, outbox.get());
  StateSweep sweep(config, *state_store, tracker);
  RuleEvaluator evaluator(config, *check_store, tracker, watch, sweep, outbox.get());

  Json section =
      config.daemon_config.is_object() ? config.daemon_config.value("influxdb", Json()) : Json();
  std::shared_ptr<InfluxdbClient> client;
  auto make_runner = [&]() -> QueryRunner {
    client = std::make_shared<InfluxdbClient>(section);
    // A query in flight at the stop is broken off: its item fails as a
    // query that could not be made, and the stop is not held up to the
    // query's time limit.
    client->set_abort_check([&config] { return config.exiting(); });
    // The lambda holds its own share of the client, so an earlier runner stays usable after
    // another make_runner call replaces `client`.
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
    // Tested before the item, so one taken once the stop is set is dropped unevaluated.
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
