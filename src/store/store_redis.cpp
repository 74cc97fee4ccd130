/*
 * Turns store operations into Redis commands and their replies back into values. A name becomes a
 * key through layout_, a value becomes bytes through serializer_, and conn_ sends the result;
 * listings run the other way and cut keys back to names. The batched calls build their whole
 * command list first, pipeline it, and then match reply i to input i, so an error reply for one
 * key leaves the others' results intact. Single operations mostly let failures throw, while
 * set_if_holds reports them as an outcome.
 */
#include "store/store_redis.h"

#include "base/errors.h"

namespace talmer {

namespace {

// Keeps only the connection part of the store's options. A username or password that is present
// but empty becomes unset, so it counts as no credential.
RedisOptions conn_args(const RedisStoreOptions& opts) {
  RedisOptions args = opts;
  if (args.username && args.username->empty()) args.username.reset();
  if (args.password && args.password->empty()) args.password.reset();
  return args;
}

}  // namespace

RedisStore::RedisStore(RedisStoreOptions opts)
    : layout_(opts.prefix),
      serializer_(opts.serializer ? opts.serializer : default_serializer()),
      conn_(conn_args(opts)) {}

void RedisStore::set(std::string_view name, const Json& value) {
  conn_.set(layout_.key(name), serializer_->encode(value));
}

Json RedisStore::get(std::string_view name) {
  RedisReply reply;
  try {
    reply = conn_.get(layout_.key(name));
  } catch (const RedisWrongTypeError& e) {
    // A key holding another Redis type, such as a list, is reported as the store's own error, so
    // callers of the interface need not catch Redis types.
    throw StoreWrongKindError(e.what());
  }
  // Tested before decoding because zero bytes are not JSON, and the JSON serializer would throw on
  // them.
  if (reply.is_nil() || reply.str.empty()) return Json();
  return serializer_->decode(reply.str);
}

std::vector<BatchRead> RedisStore::get_many(const std::vector<std::string>& names,
                                            const Serializer* decoder) {
  const Serializer& decode = decoder ? *decoder : *serializer_;
  std::vector<std::vector<std::string>> commands;
  commands.reserve(names.size());
  for (const auto& name : names) {
    std::vector<std::string>& argv = commands.emplace_back();
    argv.reserve(2);
    argv.emplace_back("GET");
    argv.push_back(layout_.key(name));
  }
  std::vector<std::optional<RedisReply>> replies;
  conn_.pipeline_by_key(commands, replies);  // a connection failure throws
  std::vector<BatchRead> out(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const RedisReply& reply = *replies[i];
    BatchRead& read = out[i];
    // Each read ends in one of four ways. A missing or zero-length value leaves it as constructed.
    // Bytes the decoder refuses, or a key of the wrong type, give an error with unreadable true.
    // Another error reply sets the error alone, since it says nothing about the stored bytes.
    try {
      if (reply.is_error()) throw_reply_error(reply.str);
      if (!reply.is_nil() && !reply.str.empty()) {
        read.unreadable = true;  // unless the decoder takes it
        read.value = decode.decode(reply.str);
        read.unreadable = false;
      }
    } catch (const RedisWrongTypeError& e) {
      read.error = e.what();
      read.unreadable = true;
    } catch (const std::exception& e) {
      read.error = e.what();
    }
  }
  return out;
}

std::vector<WriteOutcome> RedisStore::set_many(const std::vector<BatchWrite>& writes) {
  std::vector<std::vector<std::string>> commands;
  commands.reserve(writes.size());
  for (const auto& w : writes) {
    // Built in place: a list of strings would copy the record's text.
    std::vector<std::string>& argv = commands.emplace_back();
    argv.reserve(4);
    argv.emplace_back("SET");
    argv.push_back(layout_.key(w.name));
    // Ready text is sent as it stands, without looking at w.value. Encoding happens before the
    // pipeline starts, so a value that fails to encode throws while nothing has been sent.
    argv.push_back(w.text ? *w.text : serializer_->encode(w.value));
    if (w.when == BatchWrite::When::absent) argv.emplace_back("NX");
    if (w.when == BatchWrite::When::present) argv.emplace_back("XX");
  }
  std::vector<std::optional<RedisReply>> replies;
  std::string lost;
  try {
    conn_.pipeline_by_key(commands, replies);
  } catch (const RedisConnectionError& e) {
    lost = e.what();  // the writes without a reply are not confirmed
  }
  std::vector<WriteOutcome> out(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // Example: of three writes the first is answered and then the connection fails. The first
    // keeps its real outcome, and the other two are failed with the text in lost and the flag
    // true. A nil reply means that NX or XX did not hold.
    if (!replies[i])
      out[i] = {WriteOutcome::failed, lost, true};
    else if (replies[i]->is_error())
      out[i] = {WriteOutcome::failed, replies[i]->str, false};
    else if (replies[i]->is_nil())
      out[i] = {WriteOutcome::not_written, "", false};
    else
      out[i] = {WriteOutcome::written, "", false};
  }
  return out;
}

WriteOutcome RedisStore::set_if_holds(std::string_view name, std::string_view expected,
                                      const Json& value) {
  // GET of a key of another type fails the script, and so the write.
  static const std::string COMPARE_AND_SET =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then "
      "redis.call('SET', KEYS[1], ARGV[2]) return 1 end return 0";
  try {
    // The "1" says that one key follows; the rest are arguments. The comparison is on stored
    // bytes, so expected must be the encoded text, not an equal value formatted differently. A
    // missing key reads as false in the script, equals no string, and ends as not_written.
    RedisReply reply = conn_.execute({"EVAL", COMPARE_AND_SET, "1", layout_.key(name),
                                      std::string(expected), serializer_->encode(value)});
    return {reply.integer == 1 ? WriteOutcome::written : WriteOutcome::not_written, "", false};
  } catch (const RedisConnectionError& e) {
    return {WriteOutcome::failed, e.what(), true};
  } catch (const std::exception& e) {
    return {WriteOutcome::failed, e.what(), false};
  }
}

bool RedisStore::delete_if_holds(std::string_view name, std::string_view expected) {
  // As in set_if_holds, a key of another type fails the script.
  static const std::string COMPARE_AND_DELETE =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then "
      "return redis.call('DEL', KEYS[1]) end return 0";
  try {
    // DEL returns 1 when it removed the key; a missing key or a different value gives 0, hence
    // false. Errors other than a wrong type pass to the caller.
    return conn_
               .execute({"EVAL", COMPARE_AND_DELETE, "1", layout_.key(name), std::string(expected)})
               .integer == 1;
  } catch (const RedisWrongTypeError& e) {
    throw StoreWrongKindError(e.what());
  }
}

bool RedisStore::exists(std::string_view name) {
  return conn_.exists(layout_.key(name)).integer != 0;
}

long long RedisStore::del(std::string_view name) {
  return conn_.del(layout_.key(name)).integer;
}

bool RedisStore::for_each_key_page(const NamePageVisit& visit,
                                   std::optional<std::string_view> name) {
  return conn_.scan_keys(layout_.list_needle(name) + "*", [&](std::vector<std::string>& page) {
    // Keys are overwritten with their names in the page itself, so the visitor gets names and its
    // answer goes back to scan_keys unchanged.
    for (auto& key : page) key = layout_.cut(key);
    return visit(page);
  });
}

std::vector<std::string> RedisStore::keys(std::optional<std::string_view> name) {
  RedisReply reply = conn_.keys(layout_.list_needle(name) + "*");
  std::vector<std::string> names;
  names.reserve(reply.elements.size());
  for (const auto& key : reply.elements) names.push_back(layout_.cut(key.str));
  return names;
}

std::string JsonSerializer::encode(const Json& value) const {
  // dump throws on a string that is not valid UTF-8, so encoding can fail before any command is
  // sent.
  return value.dump();
}

Json JsonSerializer::decode(std::string_view bytes) const {
  return parse_json(bytes);
}

std::shared_ptr<const Serializer> default_serializer() {
  return std::make_shared<JsonSerializer>();
}

std::shared_ptr<const Serializer> json_serializer() {
  return std::make_shared<JsonSerializer>();
}

}  // namespace talmer
