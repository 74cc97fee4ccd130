// talmer-rules: checks talmerd's rules and overrides, dry-runs a rule, tries
// every link the configuration names, and adds, lists and expires alert
// silences.
// This file holds the command line (options, help texts, exit statuses) and
// opens what a command needs; the checks are in commands/rule_check, the dry
// run in commands/dry_run, the silences in commands/silence_commands.

#include <getopt.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "commands/dry_run.h"
#include "commands/link_check.h"
#include "commands/rule_check.h"
#include "commands/silence_commands.h"
#include "commands/store_unusable.h"
#include "daemon/outbox.h"
#include "daemon/settings.h"
#include "influx/influxclient.h"
#include "rule/evaluation.h"
#include "store/store_redis.h"
#include "store/store_settings.h"

namespace talmer {

namespace {

// Runs one operator command per call and turns its outcome into an exit status. rules_main lets
// parse_arguments collect options and operands, refuses bad combinations, and only then reads the
// configuration and opens the stores the command needs. The parser accepts the silence options
// with any command; Arguments::silence_option lets them be refused afterwards where they don't
// belong. Command line problems travel as text into usage_error, while ConfigError, StoreUnusable
// and SilenceUsageError are caught at the end of rules_main and give status 2. A new command needs
// a text in command_help, which also decides which names are known.
const char* const USAGE =
    "usage: talmer-rules [-h] [--config CONFIG] {list,check,test,ping,silence,outbox} [NAME ...]";

// Printed straight after USAGE, which ends without a newline: the first of the two newlines ends
// that line, the second leaves a blank one.
const char* const HELP =
    "\n\n"
    "Checks the rules and overrides in talmerd's check store, and dry-runs a rule.\n"
    "\n"
    "commands:\n"
    "  list             one line per rule: NAME enabled|disabled ok|PROBLEM\n"
    "  check [NAME...]  every finding of the named rules (all rules and overrides\n"
    "                   without a NAME); exit status 1 when a problem was found\n"
    "  test NAME        runs the rule once against InfluxDB, writing nothing\n"
    "  ping             tries every link of the configuration: NAME: ok|problem\n"
    "  silence add|list|expire\n"
    "                   adds, lists and ends alert silences (the only writes:\n"
    "                   silence records of the check store)\n"
    "  outbox           the alerts waiting in the outboxes: MEMBER ENTRIES OLDEST_AGE\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit (after a command: its help)\n"
    "  --config CONFIG  (Optional)Configuration file to use (default=talmerd.conf).\n"
    "\n"
    "Exit status: 0 fine, 1 a problem found, 2 could not run.\n";

const char* const SILENCE_HELP =
    "usage: talmer-rules [--config CONFIG] silence add --host GLOB --object GLOB\n"
    "           [--rule NAME] (--for DURATION | --until TIME) --comment TEXT [--by NAME]\n"
    "       talmer-rules [--config CONFIG] silence list\n"
    "       talmer-rules [--config CONFIG] silence expire ID\n"
    "\n"
    "Alert silences keep the alerts of the objects they hold quiet; the objects\n"
    "are still evaluated, recorded and their results written.\n"
    "  add     holds the objects whose host and object match the globs (fnmatch:\n"
    "          * ? [...] [!...]; * matches : and / too), of the rule NAME only when\n"
    "          given, from now for DURATION (90m, 2h, 1d, 1h30m) or until TIME\n"
    "          (ISO 8601, local time without an offset); --by defaults to the\n"
    "          login name. Prints the new silence's ID.\n"
    "  list    one line per silence that holds now or will:\n"
    "          ID HOST OBJECT RULE STARTS ENDS LEFT BY: COMMENT\n"
    "          (RULE * for any rule), and silence:ID: PROBLEM for a record that\n"
    "          cannot be read.\n"
    "  expire  ends the silence ID now.\n"
    "These are the only commands that write, and they write only silence records,\n"
    "each kept one day after its end.\n"
    "Exit status 0 when done, 1 when a silence record cannot be read or ID names\n"
    "no silence, 2 when the command line, the configuration or the check store\n"
    "cannot be used.\n";

// Returns null for an unknown command. rules_main uses that twice: with -h to fall back to the
// general help, and otherwise to refuse the command.
const char* command_help(const std::string& command) {
  if (command == "list") {
    return "usage: talmer-rules [--config CONFIG] list\n"
           "\n"
           "Prints one line per rule of the check store, in name order:\n"
           "  NAME enabled|disabled ok\n"
           "  NAME enabled|disabled PROBLEM   (the first problem `check` finds, in full)\n"
           "Exit status 0, or 2 when the configuration or the check store cannot be used.\n";
  }
  if (command == "check") {
    return "usage: talmer-rules [--config CONFIG] check [NAME ...]\n"
           "\n"
           "Checks each named rule (every rule and every override when no NAME is given)\n"
           "as the workers will use it, and prints one line per finding:\n"
           "  NAME: PROBLEM        the worker will fail on the record\n"
           "  NAME: note: TEXT     valid, but likely a mistake\n"
           "  NAME: ok             nothing found\n"
           "Overrides are named mhst:HOST:OBJECT.\n"
           "Exit status 0 without a problem, 1 with one, 2 when the configuration or the\n"
           "check store cannot be used.\n";
  }
  if (command == "test") {
    return "usage: talmer-rules [--config CONFIG] test NAME\n"
           "\n"
           "Runs the rule's query against InfluxDB once, as a worker would, and prints one\n"
           "line per series:\n"
           "  HOST:OBJECT value=V warning=W critical=C [warning_clear=WC] [critical_clear=CC]\n"
           "    thresholds=rule|override\n"
           "    state=STATE tracked=STATE for=SECONDSs|tracked=new\n"
           "    [change=P%|change=- [flapping]] alert|no-alert [silenced ID]\n"
           "  series TAGS spoiled: REASON\n"
           "and, for a rule with nodata_secs, one line per object it would mark silent,\n"
           "in object order (SECONDS since the object was last evaluated):\n"
           "  HOST:OBJECT silent SECONDS STATE alert|no-alert\n"
           "silenced ID names the alert silence that holds the object.\n"
           "Writes nothing to either store, sends no alert and writes no result.\n"
           "Exit status 0 when the query ran, 1 when the rule or the query failed, 2 when\n"
           "the configuration or a store cannot be used.\n";
  }
  if (command == "ping") {
    return "usage: talmer-rules [--config CONFIG] ping\n"
           "\n"
           "Tries every link the configuration names, in this order, and prints one line\n"
           "each: check_store, state_store, cluster (only with a cluster section),\n"
           "influxdb, metrics, alerting.\n"
           "  NAME: ok (N ms)\n"
           "  NAME: problem: TEXT   (what failed and what to look at)\n"
           "The stores: connect, authenticate, select the db, PING; cluster: read the\n"
           "member index; influxdb: SHOW RETENTION POLICIES on its database; metrics: an\n"
           "empty write; alerting: a TLS handshake with the client certificate, then up\n"
           "to 1 s for the service to refuse it. Sends no alert and writes no data.\n"
           "Exit status 0 when every link works, 1 when one has a problem, 2 when the\n"
           "configuration cannot be used.\n";
  }
  if (command == "silence") return SILENCE_HELP;
  if (command == "outbox") {
    return "usage: talmer-rules [--config CONFIG] outbox\n"
           "\n"
           "Prints one line per outbox of the state store's server that holds alerts:\n"
           "  MEMBER ENTRIES OLDEST_AGE\n"
           "MEMBER is the daemon's member name (- without a cluster section), ENTRIES the\n"
           "alerts waiting, OLDEST_AGE the age of the oldest in whole seconds (120s).\n"
           "Prints \"no alerts wait in any outbox\" when none does. Writes nothing.\n"
           "Exit status 0, or 2 when the configuration or the state store cannot be used.\n";
  }
  return nullptr;
}

// Every link of the configuration, one line each.
int ping_command(const Json& config, std::ostream& out) {
  int status = 0;
  // A link with a problem sets the status but does not end the loop, so the remaining links are
  // still printed.
  for (const LinkReport& r : check_links(config)) {
    out << r.line() << '\n' << std::flush;
    if (!r.ok) status = 1;
  }
  return status;
}

// The alerts waiting in the outboxes of the state store's server.
int outbox_command(const Json& config, std::ostream& out) {
  const StoreSettings state = state_store_settings(config);
  Outbox outbox(state);
  const std::vector<OutboxHolding> holdings =
      on_store("state store", [&] { return outbox_holdings(outbox, outbox_family(state.prefix)); });
  if (holdings.empty()) out << "no alerts wait in any outbox\n";
  // Taken once, after the holdings were read, so that the ages in all lines refer to the same
  // moment.
  const double now = SystemClock().now();
  for (const OutboxHolding& h : holdings) {
    // An entry stamped ahead of this machine's clock would have a negative age; with oldest_at 3 s
    // in the future, max makes it 0.
    out << h.member << ' ' << h.entries << ' ' << whole_seconds(std::max(0.0, now - h.oldest_at))
        << "s\n";
  }
  // Waiting alerts are information and not a problem found, so the status is 0 with or without
  // them.
  return 0;
}

// The result of parse_arguments. When `error` is set, parsing stopped at that point and the other
// fields may be incomplete, so callers look at it first.
struct Arguments {
  bool help = false;
  std::string config_path = CONFIG_FILE_DEFAULT;
  std::vector<std::string> operands;          ///< the command first
  SilenceAddRequest silence;                  ///< the options of `silence add`
  std::optional<std::string> silence_option;  ///< the first of them given
  std::string error;                          ///< a usage error
};

// The options of `silence add`, by their getopt value.
std::optional<std::string>* silence_field(SilenceAddRequest& r, int c) {
  // The result points into `r` and is valid as long as the request is; null means that the value
  // is no silence option. The letters must agree with long_options in parse_arguments.
  switch (c) {
    case 'H':
      return &r.host;
    case 'O':
      return &r.object;
    case 'R':
      return &r.rule;
    case 'F':
      return &r.for_text;
    case 'U':
      return &r.until_text;
    case 'M':
      return &r.comment;
    case 'B':
      return &r.by;
    default:
      return nullptr;
  }
}

Arguments parse_arguments(int argc, char* argv[]) {
  // Upper-case values keep the silence options apart from the others: --host is 'H' while --help
  // is 'h'. They are not short options, since the string ":h" names h alone, so -H is refused.
  static const option long_options[] = {
      {"config", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'},
      {"host", required_argument, nullptr, 'H'},   {"object", required_argument, nullptr, 'O'},
      {"rule", required_argument, nullptr, 'R'},   {"for", required_argument, nullptr, 'F'},
      {"until", required_argument, nullptr, 'U'},  {"comment", required_argument, nullptr, 'M'},
      {"by", required_argument, nullptr, 'B'},     {nullptr, 0, nullptr, 0},
  };
  // Finds the long name for a message from the value getopt reports: 'F' gives --for.
  auto option_name = [&](int c) {
    for (const option& o : long_options)
      if (o.name && o.val == c) return std::string("--") + o.name;
    return std::string("--config");
  };
  Arguments a;
  // Options may come before and after the command: getopt moves the
  // operands to the end.
  optind = 0;
  // Turns off getopt's own messages; errors go back in `error` and are printed by usage_error in
  // one form.
  opterr = 0;
  for (;;) {
    // The leading colon makes getopt return ':' for a missing value instead of '?', so that the
    // two cases below can be told apart.
    int c = getopt_long(argc, argv, ":h", long_options, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'h':
        a.help = true;
        break;
      case ':':
        // optopt holds the value of the option that lacks its argument: --until as the last word
        // gives "argument --until: expected one argument".
        a.error = "argument " + option_name(optopt) + ": expected one argument";
        return a;
      case '?':
        // For an unknown short option optopt is its letter. For an unknown long one it is 0, and
        // the text is taken from the argv entry getopt has just passed.
        a.error = optopt != 0 ? std::string("unrecognized arguments: -") + char(optopt)
                              : std::string("unrecognized arguments: ") + argv[optind - 1];
        return a;
      default:
        // A value that looks like an option is one forgotten (--config
        // --help); a comment may start with a dash only as --comment=-x.
        if (optarg == argv[optind - 1] && optarg[0] == '-') {
          // The test above compares pointers, not text: optarg is the start of the previous argv
          // entry only when the value is a word of its own. In --comment=-x it points behind the
          // equals sign, so that value is let through.
          a.error = "argument " + option_name(c) + ": expected one argument";
          return a;
        }
        // --config is handled first because silence_field does not know it. Given twice, an option
        // keeps its last value, while silence_option keeps the first name seen.
        if (c == 'c') {
          a.config_path = optarg;
        } else if (std::optional<std::string>* field = silence_field(a.silence, c)) {
          *field = optarg;
          if (!a.silence_option) a.silence_option = option_name(c);
        }
        break;
    }
  }
  // getopt has moved the options to the front, so the operands start at optind: `check --config x
  // cpu` leaves check and cpu.
  for (int i = optind; i < argc; ++i) a.operands.emplace_back(argv[i]);
  return a;
}

// Returns the exit status for a usage error, so that a caller can report and return in one
// statement.
int usage_error(std::ostream& err, const std::string& text) {
  err << USAGE << "\ntalmer-rules: error: " << text << '\n';
  return 2;
}

// What is wrong with the operands and options of a silence command; empty
// when nothing is.
std::string silence_usage_problem(const std::vector<std::string>& operands, const Arguments& a) {
  // The operands here start after the word silence, so the first one is the subcommand.
  if (operands.empty()) return "silence needs add, list or expire";
  const std::string& what = operands.front();
  if (what != "add" && what != "list" && what != "expire")
    return "unknown silence command '" + what + "'";
  // The options belong to add alone: `silence list --host x` is answered with "unrecognized
  // arguments: --host".
  if (what != "add" && a.silence_option) return "unrecognized arguments: " + *a.silence_option;
  // The count includes the subcommand word: expire and its ID make 2, add and list make 1. For
  // `silence list x` there are 2 operands against 1, and operands[1], the x, is reported.
  const std::size_t wanted = what == "expire" ? 2 : 1;
  if (operands.size() > wanted) return "unrecognized arguments: " + operands[wanted];
  // Only expire can get here: an empty list has returned above, so too few operands means 1 where
  // 2 are wanted.
  if (operands.size() < wanted) return "silence expire needs an ID";
  return "";
}

// The silence command named by `operands` on the check store.
int silence_command(const Json& config, const std::vector<std::string>& operands,
                    const SilenceAddRequest& request, std::ostream& out) {
  // The operands must have passed silence_usage_problem, since front() and operands[1] are used
  // below without another check.
  std::unique_ptr<Store> opened = open_store(check_store_settings(config));
  // The silence functions are given the Redis store itself, not the general Store. A cast to a
  // reference throws std::bad_cast for another kind of store; `opened` stays the owner.
  auto& check_store = dynamic_cast<RedisStore&>(*opened);
  const double now = SystemClock().now();
  if (operands.front() == "add") return silence_add(check_store, request, now, out);
  if (operands.front() == "list") return silence_list(check_store, now, out);
  return silence_expire(check_store, operands[1], now, out);
}

}  // namespace

/// The program: command line, configuration, stores, then the command.
/// Exit status 0, 1 or 2; errors go to `err` as "talmer-rules: error: ...".
int rules_main(int argc, char* argv[], std::ostream& out, std::ostream& err) {
  // Writing to a pipe or connection whose other end has closed then fails with an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments a = parse_arguments(argc, argv);
  // Comes before the help, so an unknown option next to -h still gives the usage error and status
  // 2.
  if (!a.error.empty()) return usage_error(err, a.error);
  std::string command = a.operands.empty() ? "" : a.operands.front();
  // Answered before the command is checked and the configuration is read, so -h works without a
  // command and without a configuration file. With an unknown command it prints the general help
  // and still returns 0.
  if (a.help) {
    const char* help = command_help(command);
    out << (help ? help : std::string(USAGE) + HELP);
    return 0;
  }
  if (command.empty()) {
    return usage_error(err, "a command is required: list, check, test, ping, silence or outbox");
  }
  if (!command_help(command)) return usage_error(err, "unknown command '" + command + "'");
  // An empty operand list gives an empty command, which was refused above, so begin() + 1 is valid
  // here.
  std::vector<std::string> names(a.operands.begin() + 1, a.operands.end());
  if (command == "silence") {
    std::string problem = silence_usage_problem(names, a);
    if (!problem.empty()) return usage_error(err, problem);
  } else if (a.silence_option) {
    // Without this, `check --rule x` would run and silently ignore the option, because the parser
    // accepts it with any command.
    return usage_error(err, "unrecognized arguments: " + *a.silence_option);
  }
  // check is left out because it takes any number of names, and none at all means everything. The
  // operands of silence were checked above.
  if ((command == "list" || command == "ping" || command == "outbox") && !names.empty()) {
    return usage_error(err, "unrecognized arguments: " + names.front());
  }
  // The size here is 0 or at least 2, so names[1] exists whenever the second message is built.
  if (command == "test" && names.size() != 1) {
    return usage_error(
        err, names.empty() ? "test needs a rule NAME" : "unrecognized arguments: " + names[1]);
  }

  try {
    // The environment overrides go in before the validation, so that they are checked like the
    // values from the file.
    Json config = load_config_file(a.config_path);
    apply_env_overrides(config, [](const char* name) { return std::getenv(name); });
    validate_config(config);
    // ping has to come before the open_store calls below: a store that cannot be reached is a
    // result for it to print, not a reason to stop. silence and outbox open the store they use by
    // themselves.
    if (command == "ping") return ping_command(config, out);
    if (command == "silence") return silence_command(config, names, a.silence, out);
    if (command == "outbox") return outbox_command(config, out);
    std::unique_ptr<Store> check_store = open_store(check_store_settings(config));
    // list and check return before the state store is opened, so they work while that store is
    // down.
    if (command == "list") return list_command(*check_store, out);
    if (command == "check") return check_command(*check_store, names, out);

    std::unique_ptr<Store> state_store = open_store(state_store_settings(config));
    std::unique_ptr<InfluxdbClient> client;
    try {
      // Any standard exception from building the client becomes a ConfigError, so that it is
      // reported as an error message with status 2 by the handler below.
      client = std::make_unique<InfluxdbClient>(config.value("influxdb", Json()));
    } catch (const std::exception& e) {
      throw ConfigError(std::string("cannot build the InfluxDB client: ") + e.what());
    }
    // Gives test_command a plain function from query text to response body. It holds `client` by
    // reference, which stays alive until the command has returned.
    auto run_query = [&](const std::string& q) { return client->execute_query(q).body; };
    return test_command(*check_store, *state_store, names.front(), run_query, SystemClock().now(),
                        out);
  } catch (const ConfigError& e) {
    err << "talmer-rules: error: " << e.what() << '\n';
    return 2;
  } catch (const StoreUnusable& e) {
    err << "talmer-rules: error: " << e.what() << '\n';
    return 2;
  } catch (const SilenceUsageError& e) {
    // This one goes through usage_error and so repeats the usage line, because the fault is in the
    // options given; the two handlers above print the message alone.
    return usage_error(err, std::string("silence add: ") + e.what());
  }
}

}  // namespace talmer

int main(int argc, char* argv[]) {
  return talmer::rules_main(argc, argv, std::cout, std::cerr);
}
