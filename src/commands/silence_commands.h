// The `silence` commands of talmer-rules: add, list and expire alert
// silences (silences.h) in the check store. The only writes of talmer-rules,
// and only of silence records: a new one with SET NX, an expired one with
// SET XX, each with a key expiry SILENCE_KEEP_SECS after its end, so that an
// ended silence still tells the workers, for a day, that it held an object.
//
// Runs on the calling thread; nothing here logs: the findings are printed.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "base/errors.h"
#include "store/store_redis.h"

namespace talmer {

/// A silence's key is kept this long after the silence ends.
inline constexpr double SILENCE_KEEP_SECS = 86400;

/// A command line that does not make a silence; the text says why.
struct SilenceUsageError : Error {
  using Error::Error;
};

/// What `silence add` was given, as typed.
struct SilenceAddRequest {
  std::optional<std::string> host, object, rule;
  std::optional<std::string> for_text;    ///< --for DURATION
  std::optional<std::string> until_text;  ///< --until TIME
  std::optional<std::string> comment;
  std::optional<std::string> by;  ///< none: the login name
};

/// The login name of the user running the program (getlogin_r, else the
/// password entry of the real user id, else the uid as a number).
std::string login_name();

/// 16 hex digits from the system's random source.
std::string new_silence_id();

/// Writes a silence from now to the end the request gives, under a new id,
/// and prints the id. Throws SilenceUsageError for a request that makes no
/// silence (a missing field, a bad duration or time, an end not after now);
/// store failures throw StoreUnusable. Returns 0.
int silence_add(RedisStore& check_store, const SilenceAddRequest& request, double now,
                std::ostream& out, const std::function<std::string()>& make_id = new_silence_id);

/// One line per silence that holds at `now` or will, by start then id:
///   ID HOST OBJECT RULE STARTS ENDS LEFT BY: COMMENT
/// (RULE "*" for any rule; times by format_time, LEFT by format_left) and
/// one line per record that cannot be read: "silence:ID: PROBLEM". Returns 1
/// when such a record was found, else 0.
int silence_list(Store& check_store, double now, std::ostream& out);

/// Ends the silence `id` at `now` (an ended one is left as it is) and prints
/// "ID expired". Returns 1, saying why, for no such silence or a record that
/// cannot be read, else 0.
int silence_expire(RedisStore& check_store, const std::string& id, double now, std::ostream& out);

}  // namespace talmer
