#include "talmerd/config.h"

#include <spdlog/spdlog.h>

#include "store_redis.h"

Json CheckResult::to_json() const {
  Json j = Json::object();
  j["alert_hostname"] = alert_hostname;
  j["alert_object"] = alert_object;
  j["rc"] = rc;
  j["rc_text"] = rc_text;
  return j;
}

CheckResult CheckResult::from_json(const Json& j) {
  CheckResult r;
  r.alert_hostname = j.at("alert_hostname").get<std::string>();
  r.alert_object = j.at("alert_object").get<std::string>();
  r.rc = j.at("rc").get<int>();
  r.rc_text = j.at("rc_text").get<std::string>();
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
      queue_wait(opts.queue_wait) {}

std::unique_ptr<Store> open_store(const StoreSettings& settings) {
  RedisStoreOptions o;
  o.host = settings.host;
  o.port = settings.port;
  o.prefix = settings.prefix;
  o.serializer = settings.json_serializer ? json_serializer() : default_serializer();
  o.timeout = settings.timeout;
  return std::make_unique<RedisStore>(std::move(o));
}
