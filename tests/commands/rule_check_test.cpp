// The rule checks and the dry run, against a real redis-server holding the
// check store and the state store.
#include "commands/rule_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "base/errors.h"
#include "commands/dry_run.h"
#include "daemon/run_context.h"
#include "support/demo_rules.h"
#include "support/log_capture.h"
#include "support/shared_redis.h"
#include "support/worker_units.h"

namespace talmer {

namespace {

// Fixture for the tests of the check, list and dry-run commands. Each test seeds raw keys in a
// shared Redis server, runs a command on stores opened over it, and compares the printed text and
// exit status. The dry-run tests also compare key dumps and the alerts of a real worker, so that
// prediction and actual behaviour are held to the same answer.
class RuleCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both stores live on one server and differ in key prefix and serializer setting, so a
    // FLUSHALL or an unrestricted dump covers the two together. Tests that need one alone must
    // pass a pattern such as "state:*".
    check_ = open_store(settings("checks", true));
    state_ = open_store(settings("state", false));
  }
  StoreSettings settings(const std::string& prefix, bool json) {
    StoreSettings s;
    s.host = redis_->host();
    s.port = redis_->port();
    s.prefix = prefix;
    s.json_serializer = json;
    return s;
  }
  // Writes straight to Redis instead of going through a Store, so a test can plant text that no
  // serializer would produce, such as cut-off JSON. The caller must spell out the full key, prefix
  // included.
  void set(const std::string& key, const std::string& text) { redis_->command({"SET", key, text}); }
  void set_rule(const std::string& name, const std::string& text) {
    set("checks:metricquery:" + name, text);
  }
  // check_command's output and exit status.
  std::pair<std::string, int> check(const std::vector<std::string>& names = {}) {
    std::ostringstream out;
    int status = check_command(*check_, names, out);
    return {out.str(), status};
  }

  // Every key of the server with its value, to show that nothing was written.
  std::string dump(const std::string& pattern = "*") {
    // KEYS gives no order, so the names are sorted before they are joined; two dumps of equal data
    // then compare equal as strings. Splitting at line ends relies on key names without a newline.
    // Expiry times are not part of the text, so a changed one would not show up in a comparison.
    std::string all;
    std::string keys = redis_->command({"KEYS", pattern});
    std::istringstream in(keys);
    std::vector<std::string> sorted;
    for (std::string k; std::getline(in, k);) sorted.push_back(k);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& k : sorted) {
      // GET fails on a key that is not a string, and some tests plant a hash. For those DUMP gives
      // Redis's serialized form, which is enough to notice a change.
      bool text = redis_->command({"TYPE", k}) == "string";
      all += k + "=" + (text ? redis_->command({"GET", k}) : redis_->command({"DUMP", k})) + "\n";
    }
    return all;
  }

  // What the real worker alerts on the same stores, answer and time, as
  // "host:object rc".
  std::vector<std::string> worker_alerts(const std::string& item_name, const std::string& rule,
                                         QueryRunner runner, double now) {
    // Declared before the context that receives its logger, so it is destroyed after it.
    LogCapture log;
    RunContext::Options o;
    o.logger = log.logger();
    // One clock, fixed at the caller's time, serves both the context and the tracker. Ages
    // computed from the records are therefore the same as in a dry run that was given the same
    // now.
    auto clock = std::make_shared<ManualClock>(now);
    o.clock = clock;
    RunContext config(o);
    StateTracker tracker(StateTracker::Options{state_.get(), clock});
    WorkerUnits worker(config, *check_, *state_, tracker);
    // The work item is built from the rule text passed in, not from the record in the check store.
    // The silence test depends on this: by the time it runs the worker, its stored rule has been
    // replaced by a broken one.
    auto item = make_work_item(item_name, Json::parse(rule));
    worker.evaluator.process(item, runner, [] { return QueryRunner(); });
    std::vector<std::string> alerted;
    // A zero wait makes take return empty as soon as the queue is drained, which ends the loop.
    // This works because process has already returned, so no alert is still on its way.
    while (auto a = config.alert_queue.take(std::chrono::milliseconds(0))) {
      // The number is the state's code: the expected lists below use 0 for normal, 1 for warning
      // and 2 for critical. Alerts keep their queue order, so a comparison checks the order too.
      alerted.push_back(a->result.alert_hostname + ":" + a->result.alert_object + " " +
                        std::to_string(a->result.rc));
    }
    return alerted;
  }

  // Initialised when the fixture is constructed, which is before SetUp reads the host and port.
  // GoogleTest builds a new fixture for each test, so every test starts from this call. The
  // pointer does not own the server.
  RedisServer* redis_ = &clean_shared_redis();  ///< running and empty
  // Owned here and lent to the commands, the tracker and the worker by reference or raw pointer.
  // Those users are locals of a test or helper, so they are gone before the stores are released.
  std::unique_ptr<Store> check_, state_;
};

// The demo's disk rule with one change: `edit` gets the record to alter.
std::string disk_rule_with(const std::function<void(Json&)>& edit) {
  // Parses the constant anew on each call, so edits do not add up between cases. Whatever edit
  // leaves alone keeps the demo's value: warning 80.0 and critical 90.0 in the expected texts come
  // from there.
  Json rule = Json::parse(DISK_RULE);
  edit(rule);
  return rule.dump();
}

}  // namespace

// Table test: one rule record per case, checked by name, with the start of the line it must print.
// The expected exit status is worked out from that text instead of being listed.
TEST_F(RuleCheck, EveryBrokenRuleGetsItsLine) {
  // The name serves as the rule's key, as the argument to the check and as the start of the
  // expected output, so it should be unique for a readable trace. The line may stop early where
  // the rest is a parser's or formatter's own message.
  struct Case {
    const char* name;
    std::string record;
    std::string line;  // after "name: "
  };
  // These helpers return edits for disk_rule_with. They capture the key as a pointer, which is
  // fine for the string literals used here but would dangle with a temporary string; the JSON
  // values are captured by copy.
  auto erase = [](const char* key) { return [key](Json& r) { r.erase(key); }; };
  auto put = [](const char* key, Json v) { return [key, v](Json& r) { r[key] = v; }; };
  auto put_field = [](const char* key, Json v) {
    return [key, v](Json& r) { r["fields"][key] = v; };
  };
  auto erase_field = [](const char* key) { return [key](Json& r) { r["fields"].erase(key); }; };
  auto put_message = [](const char* key, Json v) {
    return [key, v](Json& r) { r["messages"][key] = v; };
  };
  // Apart from the two that are not objects, the records are the demo rules or single variations
  // on the disk rule. Keep a new case to one fault, since the loop accepts exactly one output line
  // and a second problem would add another.
  const std::vector<Case> cases = {
      {"array", "[1, 2]", "the record is not a JSON object"},
      {"text", "\"rule\"", "the record is not a JSON object"},
      {"no_name", disk_rule_with(erase("name")), "name is missing"},
      {"name_number", disk_rule_with(put("name", 7)), "name is not a text: 7"},
      {"no_query", disk_rule_with(erase("query")), "query is missing"},
      {"query_array", disk_rule_with(put("query", Json::array())), "query is not a text: []"},
      {"query_field",
       disk_rule_with(put("query", "SELECT * FROM disk WHERE time > now() - {period}")),
       "the query template cannot be filled: "},
      {"query_brace", disk_rule_with(put("query", "SELECT * FROM disk WHERE x = '{'")),
       "the query template cannot be filled: "},
      {"no_interval", disk_rule_with(erase("query_interval")),
       "the query template cannot be filled: "},
      {"no_fields", disk_rule_with(erase("fields")), "fields is missing"},
      {"fields_text", disk_rule_with(put("fields", "web01")),
       "fields is not a JSON object: \"web01\""},
      {"no_value", disk_rule_with(erase_field("value")), "fields.value is missing"},
      {"value_number", disk_rule_with(put_field("value", 1)), "fields.value is not a text: 1"},
      {"value_empty", disk_rule_with(put_field("value", "")), "fields.value is empty"},
      {"no_hostname", disk_rule_with(erase_field("hostname")), "fields.hostname is missing"},
      {"hostname_null", disk_rule_with(put_field("hostname", nullptr)),
       "fields.hostname is not a text: null"},
      {"no_objectname", disk_rule_with(erase_field("objectname")), "fields.objectname is missing"},
      {"objectname_object", disk_rule_with(put_field("objectname", Json::object())),
       "fields.objectname is not a text: {}"},
      {"no_warning", disk_rule_with(erase("warning")), "warning is missing"},
      {"warning_text", disk_rule_with(put("warning", "eighty")),
       "warning is not a number: \"eighty\""},
      {"no_critical", disk_rule_with(erase("critical")), "critical is missing"},
      {"critical_bool", disk_rule_with(put("critical", true)), "critical is not a number: true"},
      {"no_threshold", disk_rule_with(erase("alert_threshold")), "alert_threshold is missing"},
      {"no_duration", disk_rule_with(erase("alert_duration_secs")),
       "alert_duration_secs is missing"},
      {"duration_text", disk_rule_with(put("alert_duration_secs", "2m")),
       "alert_duration_secs is not a number: \"2m\""},
      {"no_messages", disk_rule_with(erase("messages")), "messages is missing"},
      {"messages_text", disk_rule_with(put("messages", "x")),
       "messages is not a JSON object: \"x\""},
      {"no_normal", disk_rule_with([](Json& r) { r["messages"].erase("normal"); }),
       "messages.normal is missing"},
      {"warning_number", disk_rule_with(put_message("warning", 1)),
       "messages.warning is not a text: 1"},
      {"critical_field", disk_rule_with(put_message("critical", "{obj} at {value}")),
       "messages.critical cannot be filled: "},
      {"critical_format", disk_rule_with(put_message("critical", "{measure:d}")),
       "messages.critical cannot be filled: "},
      {"nodata_secs_text", disk_rule_with(put("nodata_secs", "300")),
       "nodata_secs is not a number from 1 to 3599: \"300\""},
      {"nodata_secs_zero", disk_rule_with(put("nodata_secs", 0)),
       "nodata_secs is not a number from 1 to 3599: 0"},
      {"nodata_secs_hour", disk_rule_with(put("nodata_secs", 3600)),
       "nodata_secs is not a number from 1 to 3599: 3600"},
      {"nodata_state_normal",
       disk_rule_with([](Json& r) { r["nodata_secs"] = 300, r["nodata_state"] = "normal"; }),
       "nodata_state is neither \"critical\" nor \"warning\": \"normal\""},
      {"nodata_message_number",
       disk_rule_with([](Json& r) { r["nodata_secs"] = 300, r["messages"]["nodata"] = 5; }),
       "messages.nodata is not a text"},
      {"nodata_message_field", disk_rule_with([](Json& r) {
         // The nodata template knows a different set of names than the stored record does:
         // {last_touched} is refused here, while the valid case further down uses {host}, {obj}
         // and {silent_secs:d}.
         r["nodata_secs"] = 300, r["messages"]["nodata"] = "{obj} quiet since {last_touched}";
       }),
       "messages.nodata cannot be filled: "},
      {"new_normal_text", disk_rule_with(put("alert_new_normal", "false")),
       "alert_new_normal is not true or false: \"false\""},
      {"clear_above", disk_rule_with(put("warning_clear", 85)),
       "warning_clear 85 is above the warning threshold 80.0"},
      {"clear_below", disk_rule_with([](Json& r) {
         // With "below" the clear threshold must not lie under its threshold, and 70 is under the
         // critical 90. Warning is raised to 95 because the demo's 80 would lie beyond critical in
         // this direction and bring a second line, the note that the rule is never warning.
         r["alert_threshold"] = "below", r["warning"] = 95, r["critical_clear"] = 70;
       }),
       "critical_clear 70 is below the critical threshold 90.0"},
      {"clear_text", disk_rule_with(put("critical_clear", "85")),
       "critical_clear is not a number: \"85\""},
      {"clear_unnamed", disk_rule_with(put_message("warning", "{obj} until {warning_clear}")),
       "messages.warning cannot be filled: "},
      {"flapping_upside_down", disk_rule_with(put("flapping", Json{{"low", 40}, {"high", 20}})),
       "flapping is not {\"low\": L, \"high\": H} with numbers 0 <= L < H <= 100: "},
      {"flapping_message", disk_rule_with([](Json& r) {
         // The limits 20 and 40 are valid, so the fault lies in the message alone: {rate} is not a
         // name it can use, whereas {percent:d} is accepted in the good case below.
         r["flapping"] = {{"low", 20}, {"high", 40}};
         r["messages"]["flapping"] = "{obj} flaps {rate}%";
       }),
       "messages.flapping cannot be filled: "},
      // Valid, but likely a mistake: notes, and the exit status stays 0.
      {"over", disk_rule_with(put("alert_threshold", "over")),
       "note: alert_threshold is \"over\", not \"above\" or \"below\": the rule never leaves "
       "normal"},
      {"upside_down", disk_rule_with(put("warning", 95)),
       "note: the warning threshold 95.0 is beyond the critical one 90.0 for \"above\": the rule "
       "is never warning"},
      {"upside_down_below",
       disk_rule_with([](Json& r) { r["alert_threshold"] = "below", r["warning"] = 5; }),
       "note: the warning threshold 5.0 is beyond the critical one 90.0 for \"below\": the rule "
       "is never warning"},
      {"never_alerts", disk_rule_with(put("alert_duration_secs", 0)),
       "note: alert_duration_secs is 0: the rule never alerts"},
      // The demo's good rules.
      {"disk_usage", DISK_RULE, "ok"},
      {"free_memory", MEM_RULE, "ok"},
      {"cpu_load", CPU_RULE, "ok"},
      {"numbers_as_text", disk_rule_with(put("critical", "90")), "ok"},
      {"nodata", disk_rule_with([](Json& r) {
         // A fraction is allowed between the limits 1 and 3599; the next case takes the lower
         // limit itself, and the faulty ones above use 0 and 3600, the first whole numbers
         // outside.
         r["nodata_secs"] = 90.5, r["nodata_state"] = "warning";
         r["messages"]["nodata"] = "{host} has sent nothing for {obj} for {silent_secs:d} s";
       }),
       "ok"},
      {"nodata_defaults", disk_rule_with(put("nodata_secs", 1)), "ok"},
      {"quiet_new_normal", disk_rule_with(put("alert_new_normal", false)), "ok"},
      {"flapping", disk_rule_with([](Json& r) {
         // The widest range that still meets 0 <= L < H <= 100, so both ends count as valid. The
         // doubled use of the percent sign shows that it is plain text in a template.
         r["flapping"] = {{"low", 0}, {"high", 100}};
         r["messages"]["flapping"] = "{host} {obj} flaps {percent:d}% around {warning}";
       }),
       "ok"},
      {"clears", disk_rule_with([](Json& r) {
         // A clear threshold may equal its threshold, as critical_clear 90 does here, or lie on
         // the normal side, as 75 does for warning 80. Setting warning_clear is also what makes
         // {warning_clear} usable in the message; the same placeholder fails in clear_unnamed,
         // where the key is absent.
         r["warning_clear"] = 75, r["critical_clear"] = 90;
         r["messages"]["warning"] = "{obj} until {warning_clear}";
       }),
       "ok"},
      // A rule that crosses nothing ignores them.
      {"clears_unused",
       disk_rule_with([](Json& r) { r["alert_threshold"] = "over", r["warning_clear"] = "x"; }),
       "note: alert_threshold is \"over\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's rule, so a case cannot pass on a record left by another.
    redis_->command({"FLUSHALL"});
    set_rule(c.name, c.record);
    auto [out, status] = check({c.name});
    std::string want = std::string(c.name) + ": " + c.line;
    // Each case holds one fault: one line, starting with the expected text.
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    // The prefix test alone would accept further lines, so the line count catches a case that
    // reports more than its one fault.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // A line counts as a problem unless it is "ok" or starts with "note: ". So "name is missing"
    // expects status 1, while the note about a threshold of "over" expects 0.
    bool problem = c.line != "ok" && c.line.rfind("note: ", 0) != 0;
    EXPECT_EQ(status, problem ? 1 : 0) << out;
  }
}

// A record that cannot be read must cost one line and not end the run: the names after it are
// still checked. The output follows the order of the arguments, since "absent" was given last and
// comes last although it sorts first.
TEST_F(RuleCheck, RecordsTheStoreCannotReadAndMissingNames) {
  set_rule("garbled", "{\"name\": ");
  // A hash under a rule's key makes the read fail in Redis itself, before any JSON is decoded. It
  // is the second way a record can be unreadable, next to the cut-off text above.
  redis_->command({"HSET", "checks:metricquery:hash", "f", "v"});
  auto [out, status] = check({"garbled", "hash", "absent"});
  EXPECT_EQ(status, 1);
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("garbled: the record cannot be read: ", 0), 0u) << out;
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("hash: the record cannot be read: ", 0), 0u) << out;
  std::getline(lines, line);
  EXPECT_EQ(line, "absent: no such rule");
}

// With no names given, the check covers all rules first and then the overrides, each group sorted
// by name. An override is judged against the rules that name its host, because their direction
// decides which keys it needs.
TEST_F(RuleCheck, AllRulesAndOverridesInNameOrder) {
  set_rule("disk_usage", DISK_RULE);
  set_rule("free_memory", MEM_RULE);
  set_rule("cpu_load", CPU_RULE);
  set("checks:mhst:web01:sdd1", R"({"upper_warning": 95, "upper_critical": 98})");
  EXPECT_EQ(check(), std::make_pair(std::string("cpu_load: ok\n"
                                                "disk_usage: ok\n"
                                                "free_memory: ok\n"
                                                "mhst:web01:sdd1: ok\n"),
                                    0));

  set("checks:mhst:web01:sde1", R"({"upper_warning": 95})");
  set("checks:mhst:web01:sdf1", R"({"upper_warning": "95", "upper_critical": 98})");
  set("checks:mhst:db01:memory", R"({"upper_warning": 5, "upper_critical": 2})");
  set("checks:mhst:db01:swap", "{}");  // explicitly no override
  set("checks:mhst:web02:sda1", R"({"upper_warning": 95, "upper_critical": 98})");
  set("checks:mhst:web01:x:y", "not json");
  // Fine with the rule's floating-point thresholds, not with the override's
  // integers.
  set_rule("precise", disk_rule_with([](Json& r) {
             // The host web03 keeps this rule away from the overrides of web01, which would
             // otherwise be tried with its message too. The precision in {critical:.2} suits 90.0
             // but not the integer 98.
             r["fields"]["hostname"] = "web03";
             r["messages"]["critical"] = "{obj} above {critical:.2}";
           }));
  set("checks:mhst:web03:sda1", R"({"upper_warning": 95, "upper_critical": 98})");
  // One run over every kind of override: complete, incomplete, wrongly typed, for the other
  // direction, empty, unreadable, without a rule and unfit for a message. The problems set status
  // 1 even though other lines are "ok" or notes.
  auto [out, status] = check();
  EXPECT_EQ(status, 1);
  const std::vector<std::string> want = {
      "cpu_load: ok",
      "disk_usage: ok",
      "free_memory: ok",
      "precise: ok",
      "mhst:db01:memory: the override has no \"lower_warning\" (a rule with \"below\" names its "
      "host)",
      "mhst:db01:swap: ok",
      "mhst:web01:sdd1: ok",
      "mhst:web01:sde1: the override has no \"upper_critical\" (a rule with \"above\" names its "
      "host)",
      "mhst:web01:sdf1: the override holds a value that is not a number (a rule with \"above\" "
      "names its host)",
      "mhst:web01:x:y: the record cannot be read: ",  // the decoder's text follows
      "mhst:web02:sda1: note: no rule names its host",
      "mhst:web03:sda1: with rule precise: ",  // the template's text follows
  };
  std::istringstream lines(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Must stop the test on a mismatch, as the loop below indexes got with the positions of want.
  ASSERT_EQ(got.size(), want.size()) << out;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // An expected text that ends in a space marks a line whose tail comes from a library, so it is
    // compared as a prefix. The others must match in full; a new entry must not end in a space by
    // accident.
    if (want[i].back() == ' ') {
      EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }

  // Overrides are checked only with the whole store.
  EXPECT_EQ(check({"disk_usage"}), std::make_pair(std::string("disk_usage: ok\n"), 0));
}

// The list gives one line per rule, sorted by name, and returns 0 even when rules have problems. A
// rule that merely earns a note, like upside_down, is shown as "ok".
TEST_F(RuleCheck, ListGivesStateAndFirstProblem) {
  set_rule("disk_usage", DISK_RULE);
  set_rule("cpu_load", CPU_RULE);
  // Two keys are missing but the list shows the first problem alone, the warning. The numeric 0
  // for enabled counts as disabled; the array record, which can hold no such key, is listed as
  // disabled as well.
  set_rule("broken", disk_rule_with([](Json& r) {
             r.erase("warning");
             r.erase("messages");
             r["enabled"] = 0;
           }));
  set_rule("upside_down", disk_rule_with([](Json& r) { r["warning"] = 95; }));
  set_rule("array", "[]");
  std::ostringstream out;
  EXPECT_EQ(list_command(*check_, out), 0);
  EXPECT_EQ(out.str(),
            "array disabled the record is not a JSON object\n"
            "broken disabled warning is missing\n"
            "cpu_load disabled ok\n"
            "disk_usage enabled ok\n"
            "upside_down enabled ok\n");
}

// For a rule with "above", an override's clear threshold may not exceed the override's own
// threshold. So 90 under 95 passes, 99 over 98 is refused, and the text "90" is refused for its
// type whatever its value.
TEST_F(RuleCheck, OverrideClearThresholdsOnTheWrongSide) {
  set_rule("disk_usage", DISK_RULE);
  set("checks:mhst:web01:sda1",
      R"({"upper_warning": 95, "upper_critical": 98, "upper_warning_clear": 90})");
  set("checks:mhst:web01:sdb1",
      R"({"upper_warning": 95, "upper_critical": 98, "upper_critical_clear": 99})");
  set("checks:mhst:web01:sdc1",
      R"({"upper_warning": 95, "upper_critical": 98, "upper_warning_clear": "90"})");
  EXPECT_EQ(check(), std::make_pair(std::string("disk_usage: ok\n"
                                                "mhst:web01:sda1: ok\n"
                                                "mhst:web01:sdb1: upper_critical_clear 99 is above "
                                                "upper_critical 98 (a rule with \"above\" names "
                                                "its host)\n"
                                                "mhst:web01:sdc1: upper_warning_clear is not a "
                                                "number: \"90\" (a rule with \"above\" names its "
                                                "host)\n"),
                                    1));
}

// A store that cannot be reached is not a finding about a rule: both commands let the error escape
// instead of printing a line and returning 1.
TEST_F(RuleCheck, UnreachableStoreThrows) {
  StoreSettings s = settings("checks", true);
  s.host = "127.0.0.1";
  s.port = 1;
  // Opening stands outside the EXPECT_THROW lines, so it must succeed without a server; the
  // failure is expected at the commands' first use of the store.
  auto gone = open_store(s);
  std::ostringstream out;
  EXPECT_THROW(check_command(*gone, {}, out), Error);
  EXPECT_THROW(list_command(*gone, out), Error);
}

namespace {

// Builds one series in InfluxDB's JSON form with two rows. The first holds a fixed 1 and the
// second the wanted value, so the value= figures in the tests also show that the last row is the
// one that counts. The rows are spelled as Json::array because a braced pair starting with a
// string would be read as an object member.
Json series(const std::string& device, Json value) {
  return {{"name", "disk"},
          {"tags", {{"device", device}}},
          {"columns", {"time", "value"}},
          {"values", Json::array({Json::array({"2026-01-01T00:00:00Z", 1}),
                                  Json::array({"2026-01-01T00:01:00Z", value})})}};
}

// Wraps the series as the sole result of a query answer. The argument is expected to be an array
// of series.
std::string answer(Json all_series) {
  return Json{{"results", {{{"statement_id", 0}, {"series", all_series}}}}}.dump();
}

}  // namespace

// The dry run decides as the worker then does: same thresholds, states and
// alerts, while it writes nothing itself.
TEST_F(RuleCheck, TestDecidesAsTheWorkerWithoutWriting) {
  // The demo's disk rule has thresholds 80 and 90 and needs a problem to last 120 s before it
  // alerts. The records and values below put one object into each situation that the decision
  // tells apart.
  set_rule("disk_usage", DISK_RULE);
  set("checks:mhst:web01:sdd1", R"({"upper_warning": 95, "upper_critical": 98})");
  // A fixed time, given to the dry run and to the worker's clock alike, makes the printed ages
  // exact: a last_change of now - 150 prints as for=150s.
  const double now = 1'800'000'000.0;
  // The argument since is the age of the current state in seconds. The pending key is left out
  // unless asked for, so the other records show how a record without it is handled.
  auto record = [&](const std::string& state, double since, bool pending = false) {
    Json r = {{"id", "x"},
              {"track_start", now - 4000},
              {"last_change", now - since},
              {"last_touched", now - 60},
              {"state", state},
              {"data", nullptr}};
    if (pending) r["pending"] = true;
    return r.dump();
  };
  set("state:web01:sdb1", record("warning", 150));         // warning long enough: alert
  set("state:web01:sdc1", record("critical", 300));        // past 2 x 120 s: quiet
  set("state:web01:sda1", record("critical", 30));         // back to normal: alert
  set("state:web01:sdd1", record("normal", 500));          // normal by its override
  set("state:web01:sdh1", record("critical", 300, true));  // past 2 x 120 s, never alerted
  // Differs from the plain critical record solely by sent = 0. After 30 s a critical state is too
  // young for the 120 s duration, so the alert expected for sdi1 comes from this key.
  Json held = Json::parse(record("critical", 30));
  held["sent"] = 0;
  set("state:web01:sdi1", held.dump());  // a silence held it, gone now: released
  // The value 92 for sdd1 would be critical by the rule, but its override of 95 and 98 makes it
  // normal. The objects sde1, sdf1 and sdg1 have no record: the first and last are new, and the
  // text "full" spoils the middle one without stopping the rest.
  const std::string body = answer({series("sda1", 50.5), series("sdb1", 85), series("sdc1", 95),
                                   series("sdd1", 92), series("sde1", 10), series("sdf1", "full"),
                                   series("sdg1", 96), series("sdh1", 95), series("sdi1", 95)});
  std::string asked;
  // Keeps the query text, so the test can also check the filled template, while the answer is the
  // same whatever is asked.
  auto run_query = [&](const std::string& q) {
    asked = q;
    return body;
  };
  // Taken after all seeding and right before the command, so any difference later is the command's
  // doing.
  std::string before = dump();
  std::ostringstream out;
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", run_query, now, out), 0);
  EXPECT_EQ(asked,
            "SELECT last(\"used_percent\") AS value FROM \"disk\" WHERE \"host\" = 'web01' AND "
            "time > now() - 2m GROUP BY \"device\"");
  // Objects appear in the order of the answer's series. Thresholds from the rule print as 80.0,
  // those of an override in the form they were stored, here as 95.
  EXPECT_EQ(out.str(),
            "web01:sda1 value=50.5 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=critical for=30s alert\n"
            "web01:sdb1 value=85.0 warning=80.0 critical=90.0 thresholds=rule state=warning "
            "tracked=warning for=150s alert\n"
            "web01:sdc1 value=95.0 warning=80.0 critical=90.0 thresholds=rule state=critical "
            "tracked=critical for=300s no-alert\n"
            "web01:sdd1 value=92.0 warning=95 critical=98 thresholds=override state=normal "
            "tracked=normal for=500s no-alert\n"
            "web01:sde1 value=10.0 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=new alert\n"
            "series {\"device\":\"sdf1\"} spoiled: the value is not a number: \"full\"\n"
            "web01:sdg1 value=96.0 warning=80.0 critical=90.0 thresholds=rule state=critical "
            "tracked=new alert\n"
            "web01:sdh1 value=95.0 warning=80.0 critical=90.0 thresholds=rule state=critical "
            "tracked=critical for=300s alert\n"
            "web01:sdi1 value=95.0 warning=80.0 critical=90.0 thresholds=rule state=critical "
            "tracked=critical for=30s alert\n");
  // This has to come before worker_alerts, because the real worker runs on the same stores and is
  // free to change them.
  EXPECT_EQ(dump(), before) << "the dry run wrote to a store";

  // The worker on the same stores, answer and time alerts exactly those.
  EXPECT_EQ(worker_alerts("metricquery:disk_usage", DISK_RULE, run_query, now),
            (std::vector<std::string>{"web01:sda1 0", "web01:sdb1 1", "web01:sde1 0",
                                      "web01:sdg1 2", "web01:sdh1 2", "web01:sdi1 2"}));
}

// The dry run shows the clear thresholds in force and the state they hold,
// as the worker then decides it.
TEST_F(RuleCheck, TestShowsClearThresholdsInForce) {
  // A clear threshold holds a state until the value has passed it. The sda1 value 78 is under the
  // warning 80 but not yet under 75, so warning stays; sdb1 at 66 is under its critical 70 but not
  // under 65, so critical stays.
  const std::string rule = disk_rule_with([](Json& r) { r["warning_clear"] = 75; });
  set_rule("disk_usage", rule);
  set("checks:mhst:web01:sdb1",
      R"({"upper_warning": 60, "upper_critical": 70, "upper_critical_clear": 65})");
  const double now = 1'800'000'000.0;
  // A last_change 60 s ago is short of the 120 s duration, so a state that is held gives no alert,
  // whereas a return to normal would.
  auto record = [&](const std::string& state) {
    return Json{{"id", "x"},
                {"track_start", now - 600},
                {"last_change", now - 60},
                {"last_touched", now - 60},
                {"state", state},
                {"data", nullptr}}
        .dump();
  };
  set("state:web01:sda1", record("warning"));
  set("state:web01:sdb1", record("critical"));
  auto run_query = [&](const std::string&) {
    return answer({series("sda1", 78), series("sdb1", 66)});
  };
  std::ostringstream out;
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", run_query, now, out), 0);
  // For sdb1 the rule's warning_clear is not shown: an override replaces the whole set of
  // thresholds, and what it does not name itself is not filled in from the rule.
  EXPECT_EQ(out.str(),
            "web01:sda1 value=78.0 warning=80.0 critical=90.0 warning_clear=75.0 thresholds=rule "
            "state=warning tracked=warning for=60s no-alert\n"
            "web01:sdb1 value=66.0 warning=60 critical=70 critical_clear=65 thresholds=override "
            "state=critical tracked=critical for=60s no-alert\n");
  EXPECT_TRUE(worker_alerts("metricquery:disk_usage", rule, run_query, now).empty());
  // The empty alert list alone could hide a quiet change of state, so the records are read back
  // after the worker's run to show that both states were kept.
  EXPECT_NE(redis_->command({"GET", "state:web01:sda1"}).find(R"("state":"warning")"),
            std::string::npos);
  EXPECT_NE(redis_->command({"GET", "state:web01:sdb1"}).find(R"("state":"critical")"),
            std::string::npos);
}

// For a rule that watches for flapping the dry run shows the percent state
// change after this evaluation and whether the object then flaps.
TEST_F(RuleCheck, TestShowsTheFlappingPercentage) {
  // Flapping begins above the high limit of 40, measured on the recorded history plus the state
  // found now.
  const std::string rule = disk_rule_with([](Json& r) {
    r["flapping"] = {{"low", 20}, {"high", 40}};
  });
  set_rule("disk_usage", rule);
  const double now = 1'800'000'000.0;
  // The history is a string with one letter per past state; its last letter matches the stored
  // state, warning. The records differ in nothing else, so the length of the history explains the
  // different results.
  auto record = [&](const std::string& history) {
    return Json{{"id", "x"},
                {"track_start", now - 6000},
                {"last_change", now - 60},
                {"last_touched", now - 60},
                {"state", "warning"},
                {"data", {{"rc", 1}}},
                {"history", history},
                {"sent", 0}}
        .dump();
  };
  set("state:web01:sda1", record("nwnwnwnwnw"));  // the 11th state starts it
  set("state:web01:sdb1", record("nwnw"));
  // A value of 50 is normal for all three objects. For sda1 that makes 11 alternating states, thus
  // 10 changes out of 10 possible, or 100%. For sdb1 it makes 5 states, too few for a percentage,
  // and sdc1 has no history, so both print "change=-".
  auto run_query = [&](const std::string&) {
    return answer({series("sda1", 50), series("sdb1", 50), series("sdc1", 50)});
  };
  std::ostringstream out;
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", run_query, now, out), 0);
  EXPECT_EQ(out.str(),
            "web01:sda1 value=50.0 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=warning for=60s change=100% flapping alert\n"
            "web01:sdb1 value=50.0 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=warning for=60s change=- alert\n"
            "web01:sdc1 value=50.0 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=new change=- alert\n");
}

// A failure at any stage gives status 1 and a line naming the stage: preparing the query, running
// it or processing the answer. The checks share one stream, which is emptied before each new run
// so that leftover text does not spoil the comparison.
TEST_F(RuleCheck, TestReportsTheDaemonsTextForAFailure) {
  set_rule("disk_usage", DISK_RULE);
  set_rule("no_interval", disk_rule_with([](Json& r) { r.erase("query_interval"); }));
  std::ostringstream out;
  // Throws in place of the database; the command must catch it and print its text instead of
  // letting it through.
  auto failing = [](const std::string&) -> std::string {
    throw InfluxError("Failed to query InfluxDB! rc=500");
  };
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", failing, 0, out), 1);
  EXPECT_EQ(out.str(),
            "disk_usage: An error occurred while executing the query: Failed to query InfluxDB! "
            "rc=500\n");

  // A result without series is an error for a rule that does not watch for silence. The test on
  // silent objects shows the opposite for a rule that does.
  auto empty = [](const std::string&) { return std::string(R"({"results":[{}]})"); };
  out.str("");
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", empty, 0, out), 1);
  EXPECT_EQ(out.str(),
            "disk_usage: An error occurred while processing the answer for rule "
            "metricquery:disk_usage: the answer's first result has no series\n");

  out.str("");
  // The runner would give an answer without series, yet the text names the preparation: the
  // unfilled template ends the run before the answer matters.
  EXPECT_EQ(test_command(*check_, *state_, "no_interval", empty, 0, out), 1);
  EXPECT_EQ(out.str().rfind("no_interval: An error occurred while preparing the query of rule "
                            "metricquery:no_interval: ",
                            0),
            0u)
      << out.str();

  // A disabled rule runs all the same, with a note first.
  set_rule("cpu_load", CPU_RULE);
  out.str("");
  // The status 1 comes from the answer without series, not from the rule being disabled, which is
  // a note.
  EXPECT_EQ(test_command(*check_, *state_, "cpu_load", empty, 0, out), 1);
  EXPECT_EQ(out.str(),
            "cpu_load: note: the rule is disabled: the daemon skips it\n"
            "cpu_load: An error occurred while processing the answer for rule "
            "metricquery:cpu_load: the answer's first result has no series\n");

  out.str("");
  EXPECT_EQ(test_command(*check_, *state_, "absent", empty, 0, out), 1);
  EXPECT_EQ(out.str(), "absent: no such rule\n");
}

// For a rule that watches for silence the dry run also lists the objects the
// worker would mark: those whose record names the rule, not marked yet, last
// touched more than nodata_secs ago and named by no series (a spoiled one
// included). An empty answer is then an answer, with every object absent.
TEST_F(RuleCheck, TestListsTheObjectsTheWorkerWouldMarkSilent) {
  const double now = 1'800'000'000.0;
  // Shared by the stored rule and the rule later handed to the worker, so both decide by the same
  // 300 s and the same warning state.
  auto watching = [](Json& r) { r["nodata_secs"] = 300, r["nodata_state"] = "warning"; };
  set_rule("disk_usage", disk_rule_with(watching));
  // The argument touched_ago sets the age of last_touched, which decides silence; last_change
  // stays at 1000 s throughout. A marked record carries the nodata flag together with the state
  // that the mark gave it.
  auto record = [&](double touched_ago, const std::string& rule, bool marked = false) {
    Json j = {{"id", "x"},
              {"track_start", now - 4000},
              {"last_change", now - 1000},
              {"last_touched", now - touched_ago},
              {"state", marked ? "warning" : "normal"},
              {"data", nullptr},
              {"rule", rule}};
    if (marked) j["nodata"] = true;
    return j.dump();
  };
  // Records name their rule with the "metricquery:" part included, so the bare name passed to the
  // command would not match them.
  const std::string ours = "metricquery:disk_usage";
  set("state:web01:sda1", record(1000, ours));                       // in the answer
  set("state:web01:sdb1", record(400.7, ours));                      // silent
  set("state:web01:sdc1", record(200, ours));                        // not long enough
  set("state:web01:sdd1", record(1000, "metricquery:free_memory"));  // another rule's
  set("state:web01:sde1", record(1000, ours, true));                 // marked already
  set("state:web01:sdf1", record(1000, ours));                       // in a spoiled series
  set("state:web01:sdg1", "not json");
  // Neither this hash nor the broken text above may stop the listing; the expected output simply
  // has no line for them.
  redis_->command({"HSET", "state:web01:sdh1", "f", "v"});
  const std::string body = answer({series("sda1", 50.5), series("sdf1", "full")});
  auto run_query = [&](const std::string&) { return body; };
  auto empty = [](const std::string&) {
    return std::string(R"({"results":[{"statement_id":0}]})");
  };

  // Two snapshots are needed because the test rewrites the rule further down. From then on the
  // full dump differs for that reason, and the state keys alone can show whether the dry run
  // wrote.
  const std::string before = dump();
  const std::string state_before = dump("state:*");
  std::ostringstream out;
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", run_query, now, out), 0);
  // The silent objects follow the series. For sdb1 the 400.7 s are cut to 400, not rounded, and
  // the state is the rule's nodata_state.
  EXPECT_EQ(out.str(),
            "web01:sda1 value=50.5 warning=80.0 critical=90.0 thresholds=rule state=normal "
            "tracked=normal for=1000s no-alert\n"
            "series {\"device\":\"sdf1\"} spoiled: the value is not a number: \"full\"\n"
            "web01:sdb1 silent 400 warning alert\n");
  EXPECT_EQ(dump(), before) << "the dry run wrote to a store";

  // The default state, and no alert without an alert duration.
  set_rule("disk_usage",
           disk_rule_with([](Json& r) { r["nodata_secs"] = 300, r["alert_duration_secs"] = 0; }));
  out.str("");
  // No series at all makes sda1 and sdf1 silent as well, since their records are 1000 s old. The
  // object sdc1 stays out at 200 s, and sde1 because it is marked already.
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", empty, now, out), 0);
  EXPECT_EQ(out.str(),
            "web01:sda1 silent 1000 critical no-alert\n"
            "web01:sdb1 silent 400 critical no-alert\n"
            "web01:sdf1 silent 1000 critical no-alert\n");
  EXPECT_EQ(dump("state:*"), state_before) << "the dry run wrote to the state store";

  // A bad key stops the dry run where it stops the worker.
  set_rule("disk_usage", disk_rule_with([](Json& r) { r["nodata_secs"] = "5m"; }));
  out.str("");
  // The same empty answer succeeded just before, so the failure is due to the key: it is checked
  // while the query is being prepared, and no object is listed.
  EXPECT_EQ(test_command(*check_, *state_, "disk_usage", empty, now, out), 1);
  EXPECT_EQ(out.str(),
            "disk_usage: An error occurred while preparing the query of rule "
            "metricquery:disk_usage: nodata_secs is not a number from 1 to 3599: \"5m\"\n");

  // The worker on the same stores, answer and time marks and alerts that one.
  EXPECT_EQ(worker_alerts(ours, disk_rule_with(watching), run_query, now),
            (std::vector<std::string>{"web01:sdb1 1"}));
}

}  // namespace talmer
