// The metrics forwarder's cost per result line: the measurement given as
// JSON objects (as the forwarder gave it before) against the same point given
// as tags and fields without JSON. Nothing is sent: flushing is off and the
// buffer, bounded, lets its oldest lines go as new ones come.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "influx/influxclient.h"

namespace {

using talmer::InfluxdbClient;
using talmer::Json;

InfluxdbClient quiet_client() {
  InfluxdbClient client(Json{{"hostname", "127.0.0.1"},
                             {"port", 9},
                             {"dbname", "talmerd"},
                             {"buffer_max", 4096},
                             {"tags", {{"site", "eu-west"}}}});
  client.set_auto_flush(false);
  return client;
}

const std::string HOST = "web-0042.example.net";
const std::string OBJECT = "/var/lib/data";
const std::string MESSAGE = "disk usage at 93.5% of 2 TB";

void BM_JsonMeasurement(benchmark::State& state) {
  InfluxdbClient client = quiet_client();
  std::int64_t t = 1'800'000'000'000'000;
  for (auto _ : state) {
    Json tags = Json::object();
    tags["rule"] = "disk usage";
    tags["host"] = HOST;
    tags["object"] = OBJECT;
    Json fields = Json::object();
    fields["rc"] = 2;
    fields["message"] = MESSAGE;
    client.submit_measurement("talmerd_check", fields, tags, ++t);
  }
}
BENCHMARK(BM_JsonMeasurement);

void BM_Point(benchmark::State& state) {
  InfluxdbClient client = quiet_client();
  std::int64_t t = 1'800'000'000'000'000;
  for (auto _ : state) {
    const talmer::LineTag tags[] = {{"rule", "disk usage"}, {"host", HOST}, {"object", OBJECT}};
    const talmer::LineField fields[] = {{"rc", std::int64_t{2}}, {"message", MESSAGE}};
    client.submit_point("talmerd_check", tags, fields, ++t);
  }
}
BENCHMARK(BM_Point);

}  // namespace
