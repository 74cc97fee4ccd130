/*
 * Turns the add, list and expire requests into reads and writes of silence records in the check
 * store. Adding and expiring both build a whole record and hand it to one conditional write, whose
 * yes or no tells them whether the key was in the state they counted on. A bad request throws
 * before anything is written. A record that cannot be read is printed and gives status 1, while a
 * failing store ends the command with an exception.
 */
#include "commands/silence_commands.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>

#include "base/time_text.h"
#include "commands/store_unusable.h"
#include "daemon/silence_listing.h"
#include "rule/check_store_keys.h"
#include "rule/silences.h"

namespace talmer {

namespace {

// An empty string counts as missing. The reference points into the caller's optional, so it lasts
// only as long as the request does.
const std::string& required(const std::optional<std::string>& value, const char* option) {
  if (!value || value->empty()) throw SilenceUsageError(std::string(option) + " is required");
  return *value;
}

// The end of the silence the request asks for.
double requested_end(const SilenceAddRequest& r, double now) {
  // Equal answers mean that both options were given or neither was.
  if (r.for_text.has_value() == r.until_text.has_value())
    throw SilenceUsageError("one of --for and --until is required");
  if (r.for_text) {
    std::optional<double> secs = parse_duration(*r.for_text);
    if (!secs) throw SilenceUsageError("--for: not a duration like 90m, 2h or 1d: " + *r.for_text);
    return now + *secs;
  }
  std::optional<double> until = parse_time(*r.until_text);
  if (!until) throw SilenceUsageError("--until: not an ISO 8601 time: " + *r.until_text);
  if (*until <= now) throw SilenceUsageError("--until: the time has passed: " + *r.until_text);
  return *until;
}

// SET with a condition ("NX" or "XX") and the key expiry one day after the
// silence's end. True when written.
bool write_silence(RedisStore& store, const AlertSilence& s, const char* condition, double now) {
  // For a silence ending at 6400 written at 1000.4, this gives 5399.6 + 86400, rounded up to 91800
  // seconds. The floor of 1 is there because Redis refuses an expiry of zero or less.
  const long long keep =
      std::max(1LL, static_cast<long long>(std::ceil(s.ends - now + SILENCE_KEEP_SECS)));
  RedisReply reply = on_store("check store", [&] {
    return store.connection().execute({"SET", store.layout().key(silence_listed_name(s.id)),
                                       s.to_json().dump(), condition, "EX", std::to_string(keep)});
  });
  // An error reply is a returned value, not an exception, so on_store does not turn it into one. A
  // nil reply means that the NX or XX condition did not hold and nothing was written.
  if (reply.is_error()) throw StoreUnusable("cannot use the check store: " + reply.str);
  return !reply.is_nil();
}

}  // namespace

std::string login_name() {
  char name[256];
  if (getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return name;
  const uid_t uid = getuid();
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, so `found` must be tested too.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string new_silence_id() {
  std::random_device random;
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

int silence_add(RedisStore& check_store, const SilenceAddRequest& request, double now,
                std::ostream& out, const std::function<std::string()>& make_id) {
  AlertSilence s;
  s.host = required(request.host, "--host");
  s.object = required(request.object, "--object");
  s.comment = required(request.comment, "--comment");
  if (request.rule) s.rule = std::string(rule_short_name(required(request.rule, "--rule")));
  s.starts = std::floor(now);
  s.ends = std::floor(requested_end(request, now));
  s.created_by = request.by ? *request.by : login_name();
  // Two ids alike out of 2^64 is a broken random source, not bad luck; a
  // few more tries cost nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    s.id = make_id();
    // NX makes a taken id fail here instead of overwriting another silence.
    if (write_silence(check_store, s, "NX", now)) {
      out << s.id << '\n';
      return 0;
    }
  }
  throw StoreUnusable("cannot use the check store: every new silence id was taken");
}

int silence_list(Store& check_store, double now, std::ostream& out) {
  int status = 0;
  std::shared_ptr<const SilenceList> list = on_store("check store", [&] {
    return read_silences(check_store, [&](const std::string& name, const std::string& why) {
      out << name << ": " << why << '\n';
      status = 1;
    });
  });
  // These pointers stay valid because `list` owns the silences until the function returns.
  std::vector<const AlertSilence*> shown;
  for (const AlertSilence& s : list->all()) {
    if (s.ends > now && s.starts < s.ends) shown.push_back(&s);
  }
  // Silences with equal starts keep the order of list->all(), so the sort must stay stable.
  std::stable_sort(shown.begin(), shown.end(), [](const AlertSilence* a, const AlertSilence* b) {
    return a->starts < b->starts;
  });
  for (const AlertSilence* s : shown) {
    out << s->id << ' ' << s->host << ' ' << s->object << ' ' << s->rule.value_or("*") << ' '
        << format_time(s->starts) << ' ' << format_time(s->ends) << ' '
        << format_left(s->ends - now) << ' ' << s->created_by << ": " << s->comment << '\n';
  }
  return status;
}

int silence_expire(RedisStore& check_store, const std::string& id, double now, std::ostream& out) {
  const std::string name = silence_listed_name(id);
  BatchRead read = on_store("check store", [&] { return check_store.get_many({name}); }).at(0);
  if (read.error) {
    out << name << ": " << *read.error << '\n';
    return 1;
  }
  if (read.value.is_null()) {
    out << id << ": no such silence\n";
    return 1;
  }
  AlertSilence s;
  try {
    s = AlertSilence::from_json(id, read.value);
  } catch (const SilenceError& e) {
    out << name << ": " << e.what() << '\n';
    return 1;
  }
  if (s.ends > now) {
    // Rounding down puts the end at or before `now`, so the silence stops at once: 1000.7 becomes
    // 1000.
    s.ends = std::floor(now);
    // The key may vanish between the read and this write; XX keeps the write from creating it
    // anew.
    if (!write_silence(check_store, s, "XX", now)) {
      out << id << ": no such silence\n";
      return 1;
    }
  }
  out << id << " expired\n";
  return 0;
}

}  // namespace talmer
