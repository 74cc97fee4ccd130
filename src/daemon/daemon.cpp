#include "daemon/daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "cluster/membership.h"
#include "daemon/alert_sender.h"
#include "daemon/metrics_forwarder.h"
#include "daemon/outbox.h"
#include "daemon/run_context.h"
#include "daemon/scheduler.h"
#include "daemon/self_metrics.h"
#include "daemon/settings.h"
#include "daemon/worker.h"
#include "log/log.h"
#include "store/store.h"

namespace talmer {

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

// The parsed configuration with its overrides; nullopt when the process
// ends here (the help text, a command-line error, a configuration that cannot
// be used), with its exit status in `status`.
std::optional<Json> read_configuration(int argc, char* argv[], int& status) {
  CommandLine cl = parse_command_line(argc, argv);
  if (cl.action == CommandLine::Action::help) {
    std::fputs(help_text().c_str(), stdout);
    status = 0;
    return std::nullopt;
  }
  if (cl.action == CommandLine::Action::usage_error) {
    std::fprintf(stderr, "%s\ntalmerd: error: %s\n", usage_line().c_str(), cl.error.c_str());
    status = 2;
    return std::nullopt;
  }
  try {
    Json daemon_config = load_config_file(cl.config_path);
    apply_env_overrides(daemon_config, [](const char* name) { return std::getenv(name); });
    validate_config(daemon_config);
    return daemon_config;
  } catch (const ConfigError& e) {
    std::fprintf(stderr, "talmerd: error: %s\n", e.what());
    status = 1;
    return std::nullopt;
  }
}

RunContext::Options run_context_options(const Json& daemon_config,
                                        std::shared_ptr<spdlog::logger> logger) {
  RunContext::Options opts;
  opts.logger = std::move(logger);
  opts.check_store = check_store_settings(daemon_config);
  opts.state_store = state_store_settings(daemon_config);
  opts.daemon_config = daemon_config;
  opts.scale = scale_tuning(daemon_config);
  opts.stop_drain_secs = stop_drain_secs(daemon_config);
  return opts;
}

// The parts of the run context that only some configurations have: the
// membership among several daemons, the daemon's own figures.
void add_optional_parts(RunContext& config) {
  if (auto cluster =
          cluster_settings(config.daemon_config, host_name() + "-" + std::to_string(getpid()))) {
    Membership::Options mo;
    mo.cluster = *cluster;
    mo.server = config.state_store;
    mo.clock = config.clock;
    mo.logger = config.logger;
    config.membership = std::make_shared<Membership>(mo);
  }
  std::optional<std::string> member;
  if (config.membership) member = config.membership->name();
  config.outbox = outbox_settings(config.daemon_config, config.state_store.prefix, member);
  if (config.outbox && config.membership) {
    const ClusterSettings cluster = *cluster_settings(config.daemon_config, *member);
    config.outbox->members_prefix = cluster.prefix;
    // A lapsed member's outbox is claimed at the latest one expiry after the lapse.
    config.outbox->claim_check_secs = cluster.expire_secs / 2.0;
  }
  if (self_metrics_on(config.daemon_config)) {
    config.self_meter = std::make_shared<SelfMeter>(
        config, host_name(), config.membership ? config.membership->name() : "");
  }
  // The sweep leaves records it cannot read alone, so the daemon can run on;
  // but rules under the state prefix are listed by every sweep.
  if (config.state_store.same_keyspace(config.check_store) &&
      prefixes_overlap(config.state_store.prefix, config.check_store.prefix)) {
    config.logger->warn("State store prefix {} overlaps check store prefix {}",
                        config.state_store.prefix, config.check_store.prefix);
  }
}

// The threads of a running daemon, and its orderly stop.
struct DaemonThreads {
  std::vector<std::jthread> services;  // the heartbeat, the alert sender, the forwarder
  std::vector<std::jthread> workers;

  void start(RunContext& config) {
    if (config.membership) {
      services.emplace_back([m = config.membership] { m->heartbeat_loop(); });
    }
    services.emplace_back(alert_thread, std::ref(config));
    services.emplace_back(metrics_thread, std::ref(config));
    int count = worker_count(config);
    config.logger->info("Starting {} worker threads", count);
    for (int i = 0; i < count; ++i) workers.emplace_back(worker_thread, std::ref(config));
  }

  // Every alert a worker decides is recorded first: what the workers queue
  // until they end is sent, within the drain's time, before the process goes.
  void stop_in_order(RunContext& config) {
    // The others take this daemon's rules at their next cycle.
    if (config.membership) config.membership->leave();
    config.request_exit();
    // A second interrupt while the threads finish ends the process at once.
    std::signal(SIGINT, SIG_DFL);
    set_sigint_blocked(false);
    config.logger->info("Waiting for all threads to exit");
    for (auto& t : workers) t.join();
    if (config.self_meter) config.self_meter->run_ended();
    config.begin_drain();
    for (auto& t : services) t.join();
  }
};

int run(int argc, char* argv[]) {
  // SIGINT stays blocked from here on in every thread, so that an interrupt
  // during start-up waits, pending, for the orderly stop, and only the main
  // thread ever takes it.
  set_sigint_blocked(true);
  std::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  std::optional<Json> daemon_config = read_configuration(argc, argv, status);
  if (!daemon_config) return status;

  auto logger = make_process_logger(debug_requested_by_env());
  RunContext config(run_context_options(*daemon_config, logger));
  add_optional_parts(config);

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

  DaemonThreads threads;
  // Should anything below throw, the threads are told to stop before they
  // are joined.
  struct ExitOnUnwind {
    RunContext& config;
    ~ExitOnUnwind() {
      if (config.membership) config.membership->stop_heartbeat();
      config.request_exit();
      if (!config.draining()) config.begin_drain();
    }
  } exit_on_unwind{config};
  threads.start(config);
  scheduling_loop(config, *check_store, stop);
  threads.stop_in_order(config);
  logger->info("Daemon shutting down");
  return 0;
}

}  // namespace

}  // namespace talmer
