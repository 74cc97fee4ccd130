/*
 * Turns the alerting configuration into stream keys and limits, then stores, reads back and hands
 * over alert events in Redis streams. validate_outbox_keys is the strict half and throws;
 * outbox_settings reads the same keys leniently, so it relies on validation having run before it.
 * Outbox holds no state but its connection: add() sends its commands as one pipeline, and the
 * other methods go through execute(), where an error reply becomes an exception. outbox_holdings
 * builds its summary from the index, length() and read().
 */
#include "daemon/outbox.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

#include "base/errors.h"

namespace talmer {

std::string outbox_family(std::string_view state_prefix) {
  // Doubled braces print as single ones in fmt, so a prefix of "p" gives "{p.outbox}". The braces
  // are the Redis Cluster hash tag and have to stay in the key.
  return fmt::format("{{{}.outbox}}", state_prefix);
}

std::string outbox_stream_key(std::string_view family, const std::optional<std::string>& chain) {
  if (!chain) return std::string(family);
  // A chain "b:a" of the family "{p.outbox}" gives "{p.outbox}:b:a". The sender gets the chain
  // back by cutting off the family's length plus one, so the separator must stay a single
  // character.
  return fmt::format("{}:{}", family, *chain);
}

std::string outbox_index_key(std::string_view family) {
  return fmt::format("{}/members", family);
}

void validate_outbox_keys(const Json& alerting) {
  if (auto v = alerting.find("outbox"); v != alerting.end() && !v->is_boolean())
    throw ConfigError("configuration: alerting.outbox must be true or false");
  // The kind is tested before the value is read, so a string or a fraction ends in the ConfigError
  // below and not in an exception from the JSON library.
  if (auto v = alerting.find("outbox_max");
      v != alerting.end() && (!v->is_number_integer() || v->get<std::int64_t>() < 1 ||
                              v->get<std::int64_t>() > std::int64_t(OUTBOX_MAX_LIMIT))) {
    throw ConfigError("configuration: alerting.outbox_max must be a whole number from 1 to " +
                      std::to_string(OUTBOX_MAX_LIMIT));
  }
  // The negated >= also refuses a NaN, for which a plain < would be false.
  if (auto v = alerting.find("outbox_max_age_secs");
      v != alerting.end() && (!v->is_number() || !(v->get<double>() >= OUTBOX_MAX_AGE_MIN) ||
                              v->get<double>() > OUTBOX_MAX_AGE_MAX)) {
    throw ConfigError(fmt::format(
        "configuration: alerting.outbox_max_age_secs must be a number of seconds from {} to {}",
        OUTBOX_MAX_AGE_MIN, OUTBOX_MAX_AGE_MAX));
  }
}

std::optional<OutboxSettings> outbox_settings(const Json& config, std::string_view state_prefix,
                                              const std::optional<std::string>& member) {
  auto a = config.find("alerting");
  if (a == config.end() || !a->is_object()) return std::nullopt;
  auto on = a->find("outbox");
  if (on == a->end() || !on->is_boolean() || !on->get<bool>()) return std::nullopt;
  OutboxSettings s;
  // Raised to at least 1 before the cast, since a negative number would wrap to a huge size_t and
  // lift the limit.
  if (auto v = a->find("outbox_max"); v != a->end() && v->is_number_integer())
    s.max = static_cast<std::size_t>(std::max<std::int64_t>(1, v->get<std::int64_t>()));
  if (auto v = a->find("outbox_max_age_secs"); v != a->end() && v->is_number())
    s.max_age_secs = v->get<double>();
  // members_prefix and claim_check_secs keep their defaults here. Claims build the names of
  // membership records from members_prefix, so it has to be filled in before a sender with a
  // member name runs.
  s.family = outbox_family(state_prefix);
  s.member = member;
  s.key = outbox_stream_key(s.family, member);
  return s;
}

namespace {

constexpr const char* FIELD_EVENT = "event";
constexpr const char* FIELD_RUN = "run";
constexpr const char* FIELD_AT = "at";
constexpr const char* FIELD_RULE = "rule";

// An entry as XRANGE gives it: [id, [field, value, ...]].
OutboxEntry entry_of(const RedisReply& r) {
  OutboxEntry e;
  if (r.elements.size() != 2) return e;
  e.id = r.elements[0].str;
  const auto& fields = r.elements[1].elements;
  // Fields and values alternate; the i + 1 bound leaves out a trailing name without a value, and
  // unknown names are skipped.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& name = fields[i].str;
    const std::string& value = fields[i + 1].str;
    if (name == FIELD_EVENT) {
      e.packet = value;
    } else if (name == FIELD_RUN) {
      e.run = value;
    } else if (name == FIELD_AT) {
      // Text that is no number leaves the time at 0.
      std::from_chars(value.data(), value.data() + value.size(), e.at);
    } else if (name == FIELD_RULE) {
      e.rule = value;
    }
  }
  return e;
}

}  // namespace

Outbox::Outbox(const StoreSettings& server) : conn_(redis_options(server)) {}

RedisReply Outbox::execute(const std::vector<std::string>& argv) {
  return conn_.execute(argv);  // an error reply is thrown there
}

void Outbox::add(const std::string& key, std::vector<OutboxEntry*>& entries) {
  if (entries.empty()) return;
  std::vector<std::vector<std::string>> commands;
  commands.reserve(entries.size());
  for (const OutboxEntry* e : entries) {
    // With "*" the server assigns increasing ids, so the order of the commands becomes the order
    // of the stream. The time is printed in the shortest form that reads back as the same double.
    commands.push_back({"XADD", key, "*", FIELD_EVENT, e->packet, FIELD_RUN, e->run, FIELD_AT,
                        fmt::format("{}", e->at), FIELD_RULE, e->rule});
  }
  std::vector<std::optional<RedisReply>> replies;
  // The ids of the entries added are set even when the batch fails, so that
  // the caller can take them back.
  auto file_ids = [&] {
    // Reply i belongs to entry i. If the second of three commands is refused, the first and third
    // still get their ids, and only then is the error thrown.
    for (std::size_t i = 0; i < entries.size() && i < replies.size(); ++i)
      if (replies[i] && replies[i]->type == RedisReply::Type::string)
        entries[i]->id = replies[i]->str;
  };
  try {
    conn_.pipeline_by_key(commands, replies);
  } catch (...) {
    file_ids();
    throw;
  }
  file_ids();
  for (const auto& r : replies)
    if (r->is_error()) throw_reply_error(r->str);
}

void Outbox::remove(const std::string& key, const std::vector<std::string>& ids) {
  // XDEL without an id is an error in Redis.
  if (ids.empty()) return;
  std::vector<std::string> argv{"XDEL", key};
  argv.insert(argv.end(), ids.begin(), ids.end());
  execute(argv);
}

std::vector<OutboxEntry> Outbox::read(const std::string& key, const std::string& after,
                                      std::size_t count) {
  // "(" makes the start exclusive: after "5-0" the range begins at "(5-0", so a page doesn't
  // repeat the last entry of the one before. "-" is already the lowest bound and takes no bracket.
  const std::string start = after == "-" ? after : "(" + after;
  RedisReply r = execute({"XRANGE", key, start, "+", "COUNT", std::to_string(count)});
  std::vector<OutboxEntry> out;
  out.reserve(r.elements.size());
  for (const RedisReply& e : r.elements) out.push_back(entry_of(e));
  return out;
}

std::size_t Outbox::length(const std::string& key) {
  return static_cast<std::size_t>(execute({"XLEN", key}).integer);
}

void Outbox::drop_if_empty(const std::string& key) {
  // One step on the server, so that an entry added meanwhile is never lost.
  static const std::string script =
      "if redis.call('XLEN', KEYS[1]) == 0 then return redis.call('DEL', KEYS[1]) end return 0";
  // Redis keeps a stream whose entries were all deleted, so without this exists() would go on
  // reporting the key.
  execute({"EVAL", script, "1", key});
}

std::vector<std::string> Outbox::chains(const std::string& family) {
  RedisReply r = execute({"SMEMBERS", outbox_index_key(family)});
  std::vector<std::string> out;
  for (const RedisReply& e : r.elements) out.push_back(e.str);
  return out;
}

void Outbox::index_add(const std::string& family, const std::string& chain) {
  execute({"SADD", outbox_index_key(family), chain});
}

void Outbox::index_remove(const std::string& family, const std::string& chain) {
  execute({"SREM", outbox_index_key(family), chain});
}

bool Outbox::claim(const std::string& from, const std::string& to) {
  try {
    // RENAMENX answers 0 when `to` exists, but reports a missing `from` as an error, which is why
    // that case is caught below.
    return execute({"RENAMENX", from, to}).integer == 1;
  } catch (const RedisReplyError& e) {
    // Claimed by another member a moment ago.
    if (std::string_view(e.what()).find("no such key") != std::string_view::npos) return false;
    throw;
  }
}

bool Outbox::exists(const std::string& key) {
  return execute({"EXISTS", key}).integer > 0;
}

std::vector<OutboxHolding> outbox_holdings(Outbox& outbox, const std::string& family) {
  std::map<std::string, OutboxHolding> by_member;
  auto count = [&](const std::string& key, const std::string& member) {
    const std::size_t n = outbox.length(key);
    if (n == 0) return;
    // The stream may be emptied between the two calls; the oldest time is then taken as 0.
    const std::vector<OutboxEntry> first = outbox.read(key, "-", 1);
    OutboxHolding& h = by_member[member];
    const double oldest = first.empty() ? 0 : first.front().at;
    // The first stream sets the time and later ones can only lower it. With 3 entries from 500 in
    // "b" and 2 from 400 in "b:a", member b holds 5, the oldest from 400.
    h.oldest_at = h.entries == 0 ? oldest : std::min(h.oldest_at, oldest);
    h.member = member;
    h.entries += n;
  };
  std::vector<OutboxHolding> out;
  count(outbox_stream_key(family, std::nullopt), "");
  // Without a colon find() gives npos and substr keeps the whole chain, which is then the member
  // name itself.
  for (const std::string& chain : outbox.chains(family))
    count(outbox_stream_key(family, chain), chain.substr(0, chain.find(':')));
  for (auto& [member, h] : by_member) {
    // The empty name sorts first in the map, which puts this stream at the head of the list; "-"
    // replaces it only for the result.
    if (member.empty()) h.member = "-";
    out.push_back(h);
  }
  return out;
}

}  // namespace talmer
