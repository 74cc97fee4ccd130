#include "talmerd/daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "store.h"
#include "talmerd/alert_sender.h"
#include "talmerd/config.h"
#include "talmerd/log.h"
#include "talmerd/membership.h"
#include "talmerd/metrics_forwarder.h"
#include "talmerd/scheduler.h"
#include "talmerd/self_metrics.h"
#include "talmerd/settings.h"
#include "talmerd/worker.h"

namespace {

std::string host_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "unknown";
  return host;
}

void set_sigint_blocked(bool blocked) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

namespace {

int run(int argc, char* argv[]);

}  // namespace

int daemon_main(int argc, char* argv[]) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "talmerd: error: %s\n", e.what());
    return 1;
  }
}

namespace {

int run(int argc, char* argv[]) {
  // SIGINT stays blocked from here on in every thread, so that an interrupt
  // during start-up waits, pending, for the orderly stop, and only the main
  // thread ever takes it.
  set_sigint_blocked(true);
  std::signal(SIGPIPE, SIG_IGN);

  CommandLine cl = parse_command_line(argc, argv);
  if (cl.action == CommandLine::Action::help) {
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  if (cl.action == CommandLine::Action::usage_error) {
    std::fprintf(stderr, "%s\ntalmerd: error: %s\n", usage_line().c_str(), cl.error.c_str());
    return 2;
  }

  Json daemon_config;
  try {
    daemon_config = load_config_file(cl.config_path);
    apply_env_overrides(daemon_config, [](const char* name) { return std::getenv(name); });
    validate_config(daemon_config);
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "talmerd: error: %s\n", e.what());
    return 1;
  }

  auto logger = make_process_logger(debug_requested_by_env());
  Config::Options opts;
  opts.logger = logger;
  opts.check_store = check_store_settings(daemon_config);
  opts.state_store = state_store_settings(daemon_config);
  opts.daemon_config = daemon_config;
  opts.scale = scale_tuning(daemon_config);
  opts.stop_drain_secs = stop_drain_secs(daemon_config);
  Config config(opts);
  if (auto cluster =
          cluster_settings(daemon_config, host_name() + "-" + std::to_string(getpid()))) {
    Membership::Options mo;
    mo.cluster = *cluster;
    mo.server = config.state_store;
    mo.clock = config.clock;
    mo.logger = logger;
    config.membership = std::make_shared<Membership>(mo);
  }
  if (self_metrics_on(daemon_config)) {
    config.self_meter = std::make_shared<SelfMeter>(
        config, host_name(), config.membership ? config.membership->name() : "");
  }
  // The sweep leaves records it cannot read alone, so the daemon can run on;
  // but rules under the state prefix are listed by every sweep.
  if (config.state_store.host == config.check_store.host &&
      prefixes_overlap(config.state_store.prefix, config.check_store.prefix)) {
    logger->warn("State store prefix {} overlaps check store prefix {}", config.state_store.prefix,
                 config.check_store.prefix);
  }

  std::unique_ptr<Store> check_store = open_store(config.check_store);
  logger->info("Connected to check_store");
  SigintStop stop;
  if (config.membership) {
    if (!config.membership->join(stop)) {  // interrupted: nothing started yet
      logger->info("Waiting for all threads to exit");
      logger->info("Daemon shutting down");
      return 0;
    }
    logger->info("Joined the cluster as member {}", config.membership->name());
  }

  std::vector<std::jthread> threads;  // the heartbeat, the alert sender, the forwarder
  std::vector<std::jthread> workers;
  // Should anything below throw, the threads are told to stop before they
  // are joined.
  struct ExitOnUnwind {
    Config& config;
    ~ExitOnUnwind() {
      if (config.membership) config.membership->stop_heartbeat();
      config.request_exit();
      if (!config.draining()) config.begin_drain();
    }
  } exit_on_unwind{config};
  if (config.membership) {
    threads.emplace_back([m = config.membership] { m->heartbeat_loop(); });
  }
  threads.emplace_back(alert_thread, std::ref(config));
  threads.emplace_back(metrics_thread, std::ref(config));
  int worker_threads = worker_count(config);
  logger->info("Starting {} worker threads", worker_threads);
  for (int i = 0; i < worker_threads; ++i) workers.emplace_back(worker_thread, std::ref(config));

  scheduling_loop(config, *check_store, stop);

  // The others take this daemon's rules at their next cycle.
  if (config.membership) config.membership->leave();
  config.request_exit();
  // A second interrupt while the threads finish ends the process at once.
  std::signal(SIGINT, SIG_DFL);
  set_sigint_blocked(false);
  logger->info("Waiting for all threads to exit");
  // Every alert a worker decides is recorded first: what the workers queue
  // until they end is sent, within the drain's time, before the process goes.
  for (auto& t : workers) t.join();
  if (config.self_meter) config.self_meter->run_ended();
  config.begin_drain();
  for (auto& t : threads) t.join();
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace
