/*
 * Tries the links of a configuration one after another and describes a failure together with the
 * settings to look at. check_links reads the settings and hands one check per link to timed, which
 * turns the text a check returns, or an exception it lets out, into a LinkReport. The helpers for
 * the stores, the cluster, InfluxDB and alerting mostly sort errors by kind, since the hint
 * depends on the kind. No state is shared between the checks, so a failed link leaves the later
 * ones unaffected.
 */
#include "commands/link_check.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "daemon/alert_sender.h"
#include "daemon/settings.h"
#include "influx/influxclient.h"
#include "net/client_stream.h"
#include "store/redisc.h"
#include "store/store_settings.h"

namespace talmer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Runs one check, timing it: the check returns its problem, empty when fine.
template <class Check>
LinkReport timed(const char* name, Check check) {
  LinkReport r;
  r.name = name;
  const auto start = SteadyClock::now();
  try {
    // An exception that a check does not handle itself ends here as the problem text, so the links
    // after this one are still tried.
    r.problem = check();
  } catch (const std::exception& e) {
    r.problem = e.what();
  }
  // Taken after the catch, so a failed check carries its time too, although line() prints it for a
  // good one only.
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  r.ok = r.problem.empty();
  return r;
}

// `section` serves the hints alone; the connection is described by `s`. The first matching handler
// wins, so a handler for a derived error type has to stay ahead of the one for its base. Error
// types not listed here pass on to timed, which reports their bare text.
std::string store_problem(const char* section, const StoreSettings& s) {
  try {
    ping_store(s);
    return "";
  } catch (const RedisCertificateError& e) {
    return fmt::format(
        "{}: the server's certificate did not verify ({}): check {}.tls_ca_file (without "
        "it the system trust store is used) and {}.tls_server_name",
        s.address(), e.what(), section, section);
  } catch (const RedisAuthError& e) {
    return fmt::format("{}: {}: check the user and password of {}.url or {}.password_file",
                       s.address(), e.what(), section, section);
  } catch (const RedisDbOnClusterError& e) {
    return fmt::format("{}: {}: a cluster has only db 0; drop the db from {}.url", s.address(),
                       e.what(), section);
  } catch (const RedisConnectionError& e) {
    return fmt::format("{}: {}: check the host and port of {}", s.address(), e.what(), section);
  } catch (const RedisReplyError& e) {
    return fmt::format("{}: {}", s.address(), e.what());
  }
}

// The member index is read through the state store's connection settings, which is why a
// connection error points at the state_store section. SMEMBERS changes nothing, and Redis answers
// an absent key with an empty set, so a cluster without members passes.
std::string cluster_problem(const StoreSettings& state, const std::string& index_key) {
  try {
    RedisClusterWrapper redis(redis_options(state));
    RedisReply r = redis.execute({"SMEMBERS", index_key});
    // An error can come back as a reply or be thrown as RedisReplyError; both paths give the same
    // text. A key of another type, for example, makes Redis answer SMEMBERS with an error.
    if (r.is_error()) {
      return fmt::format("the member index {} cannot be read: {}", index_key, r.str);
    }
    return "";
  } catch (const RedisConnectionError& e) {
    return fmt::format("{}: {}: check the state_store section", state.address(), e.what());
  } catch (const RedisReplyError& e) {
    return fmt::format("the member index {} cannot be read: {}", index_key, e.what());
  }
}

// The hint for a link to InfluxDB that did not work; `section` is the
// configuration's section of the link.
std::string influx_problem(const LinkCheck& c, const char* section, const InfluxdbClient& client,
                           bool write) {
  using O = LinkCheck::Outcome;
  const std::string where = fmt::format("{}:{}", client.hostname(), client.port());
  // The separator is part of `detail`, so the formats below put {} right after a word and read
  // well without one: "HTTP 404" or "HTTP 404: some text".
  const std::string detail = c.detail.empty() ? "" : ": " + c.detail;
  switch (c.outcome) {
    case O::ok:
      return "";
    case O::http_status:
      if (c.status == 401 || c.status == 403) {
        return fmt::format(
            "InfluxDB refused the credentials (HTTP {}){}: check {}.username and password (or "
            "token); for InfluxDB 1.x try \"auth\": \"basic\"",
            c.status, detail, section);
      }
      // Status 400 has this meaning for the empty write alone; a query answered with 400 falls
      // through to the general HTTP line below.
      if (write && c.status == 400) {
        return fmt::format(
            "InfluxDB answered the empty write with HTTP 400{}: InfluxDB 2.0 before 2.0.9 "
            "answers every empty write so, and then the link works; otherwise check {}.dbname",
            detail, section);
      }
      if (c.status == 404) {
        return fmt::format("HTTP 404{}: check {}.dbname (InfluxDB 2/3: its database mapping)",
                           detail, section);
      }
      return fmt::format("InfluxDB answered HTTP {}{}", c.status, detail);
    case O::database_not_found:
      return fmt::format(
          "database not found{}: check {}.dbname (InfluxDB 2/3: the database mapping or bucket)",
          detail, section);
    case O::query_error:
      return fmt::format("the query failed{}", detail);
    case O::connection_refused:
      return fmt::format("connection to {} refused{}: check the host and port of {}", where, detail,
                         section);
    case O::timed_out:
      return fmt::format("connection to {} timed out{}: check the host and port of {}", where,
                         detail, section);
    case O::host_not_found:
      return fmt::format("host of {} not found{}: check the host of {}", where, detail, section);
    case O::certificate:
      return fmt::format(
          "the server's certificate did not verify{}: check {}.ca_file (without it the system "
          "trust store is used)",
          detail, section);
    case O::transport:
      break;
  }
  return fmt::format("cannot reach {}{}", where, detail);
}

// Goes as far as the TLS handshake and then listens, so no alert is sent. The stages are kept
// apart because a certificate that does not load, a host that does not answer and a refused client
// certificate need different hints.
std::string alerting_problem(const Json& config) {
  const QuenvarClient::Options a = alert_client_options(config);
  const std::string where = fmt::format("{}:{}", a.host.value_or(""), a.port);
  TlsClientOptions tls;
  tls.cert_file = a.cert;
  tls.key_file = a.key;
  tls.ca_file = a.cacert;
  tls.server_name = a.host.value_or("");
  std::shared_ptr<const TlsClientContext> context;
  try {
    // Built before connecting, so that a certificate or key that cannot be used is not mistaken
    // for a network failure.
    context = std::make_shared<const TlsClientContext>(tls);
  } catch (const std::exception& e) {
    return fmt::format("{}: check alerting.ssl_cert and alerting.ssl_key", e.what());
  }
  ClientStream::Options o;
  o.host = a.host.value_or("");
  o.port = a.port;
  o.timeout = a.timeout;
  o.tls = context;
  o.ipv4_only = true;
  std::optional<ClientStream> stream;
  try {
    // The optional lets the stream be constructed inside the try block and still be read from
    // after it.
    stream.emplace(o);
  } catch (const TlsVerifyError& e) {
    return fmt::format(
        "{}: the service's certificate did not verify ({}): the daemon trusts the system "
        "trust store (SSL_CERT_FILE)",
        where, e.what());
  } catch (const StreamConnectError& e) {
    return fmt::format("{}: {}: check alerting.host", where, e.what());
  } catch (const StreamError& e) {
    return fmt::format("{}: the TLS handshake failed ({}): check alerting.ssl_cert", where,
                       e.what());
  }
  // A refused client certificate shows only now, as an alert or a close.
  stream->set_timeout(ALERTING_REFUSAL_WAIT);
  try {
    char scratch[512];
    stream->read_some(scratch, sizeof scratch);
  } catch (const StreamTimeoutError&) {
    // Silence is the good outcome here: a service that accepted the certificate waits for a
    // request. A working link therefore takes about the whole ALERTING_REFUSAL_WAIT, and the
    // reported time includes it.
    return "";
  } catch (const StreamError& e) {
    return fmt::format(
        "{}: the service ended the connection after the handshake ({}): it likely refused the "
        "client certificate of alerting.ssl_cert",
        where, e.what());
  }
  return "";  // it spoke first, which is odd but no refusal
}

}  // namespace

std::string LinkReport::line() const {
  if (ok) return fmt::format("{}: ok ({} ms)", name, took.count());
  return fmt::format("{}: problem: {}", name, problem);
}

// Settings read outside the timed calls throw to the caller and end the whole run, while a fault
// inside a lambda becomes that link's report.
std::vector<LinkReport> check_links(const Json& config) {
  std::vector<LinkReport> out;
  const StoreSettings check = check_store_settings(config);
  const StoreSettings state = state_store_settings(config);
  out.push_back(timed("check_store", [&] { return store_problem("check_store", check); }));
  out.push_back(timed("state_store", [&] { return store_problem("state_store", state); }));
  // Without a cluster there is no report for it, so the result has five entries instead of six and
  // has to be searched by name, not by position.
  if (const auto cluster = cluster_settings(config, "talmer-rules")) {
    out.push_back(timed("cluster", [&] { return cluster_problem(state, cluster->prefix); }));
  }
  const Json query_options = config.value("influxdb", Json::object());
  out.push_back(timed("influxdb", [&] {
    // The client is made inside the lambda so that options it rejects count as a problem of this
    // link.
    InfluxdbClient client(query_options);
    return influx_problem(client.check_query_link(), "influxdb", client, false);
  }));
  const Json write_options = metrics_client_options(config);
  out.push_back(timed("metrics", [&] {
    InfluxdbClient client(write_options);
    return influx_problem(client.check_write_link(), "metrics", client, true);
  }));
  out.push_back(timed("alerting", [&] { return alerting_problem(config); }));
  return out;
}

}  // namespace talmer
