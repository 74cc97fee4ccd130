// The store interface: values filed under names, every name under a key
// prefix. Names are byte strings; a name given as text is its UTF-8 bytes, so
// a std::string serves for both. The key of a name is prefix ":" name.
//
// Two implementations: RedisStore (store_redis.h) and DictionaryStore
// (store_dictionary.h). A store belongs to one thread; nothing is locked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace talmer {

/// A failure of a store. Callers act on the kinds below; any other failure
/// is reported with its text.
struct StoreError : Error {
  using Error::Error;
};

/// The store cannot be reached: it could not be connected, the connection
/// broke, or a command ran out of time. A write not confirmed may or may not
/// have been done.
struct StoreUnreachableError : StoreError {
  using StoreError::StoreError;
};

/// A name's key holds another kind of value than the store keeps (a Redis
/// key of another type): someone else's key, to be left alone.
struct StoreWrongKindError : StoreError {
  using StoreError::StoreError;
};

/// Whether `e` says the store cannot be reached.
inline bool store_unreachable(const std::exception& e) {
  return dynamic_cast<const StoreUnreachableError*>(&e) != nullptr;
}

/// Turns a value into the bytes a RedisStore keeps, and back.
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual std::string encode(const Json& value) const = 0;
  /// Throws when the bytes cannot be decoded.
  virtual Json decode(std::string_view bytes) const = 0;
};

/// One value of a batched read: the decoded value (null when absent), or
/// why that one value could not be read.
struct BatchRead {
  Json value;
  std::optional<std::string> error;
  /// The key holds something that is not a value of this store: bytes the
  /// serializer refused, or a key of another Redis type.
  bool unreadable = false;
};

/// One write of a batched write, optionally on a condition.
struct BatchWrite {
  enum class When { always, absent, present };
  std::string name;
  Json value;
  When when = When::always;  ///< absent: only if nothing is there; present: only if something is
  /// The value already written as JSON text, for a caller that writes its
  /// records itself (cheaper than building `value` for the serializer):
  /// when set, stored as it is and `value` is not read. Only for a store
  /// whose serializer writes JSON text.
  std::optional<std::string> text = std::nullopt;
};

/// What became of one write of a batch.
struct WriteOutcome {
  enum Status { written, not_written, failed };
  Status status = failed;        ///< not_written: its condition did not hold
  std::string error;             ///< for failed
  bool connection_lost = false;  ///< failed because the store went away
};

class Store {
 public:
  virtual ~Store() = default;

  /// Files `value` under `name`, replacing any earlier value.
  virtual void set(std::string_view name, const Json& value) = 0;
  /// The value under `name`. RedisStore gives null for a missing or empty
  /// value; DictionaryStore throws NotFoundError for a missing one.
  virtual Json get(std::string_view name) = 0;
  /// True when a value is filed under `name`.
  virtual bool exists(std::string_view name) = 0;
  /// Removes the value under `name`; returns how many were removed (0 or 1).
  /// DictionaryStore throws NotFoundError for a missing one.
  virtual long long del(std::string_view name) = 0;
  /// get() of many names; a value that cannot be read or decoded gives an
  /// error for its entry alone, and a missing one gives null. Failures of the
  /// store itself throw. RedisStore reads them in few round trips.
  /// `decoder`, when given, decodes the stored bytes instead of the store's
  /// own serializer, for a reader that needs less than the whole value
  /// (DictionaryStore hands it its values as JSON text).
  virtual std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                          const Serializer* decoder = nullptr);
  /// set() of many values, each on its condition, in order. Failures come
  /// back per entry, never thrown: after a connection failure every write
  /// whose success was not confirmed is failed with connection_lost.
  /// RedisStore writes them in few round trips.
  virtual std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes);
  /// Files `value` under `name` only while the name still holds exactly
  /// `expected`: the bytes a get_many with a decoder was handed for it. One
  /// atomic step on a RedisStore. not_written when the value differs or is
  /// gone; a failure is returned, never thrown.
  virtual WriteOutcome set_if_holds(std::string_view name, std::string_view expected,
                                    const Json& value);
  /// Removes the value under `name` only while it still holds exactly
  /// `expected` (bytes as for set_if_holds): a value written since the read is
  /// kept. One atomic step on a RedisStore. True when removed; false when the
  /// value differs or is gone. Failures of the store throw, as del()'s do.
  virtual bool delete_if_holds(std::string_view name, std::string_view expected);
  /// Names whose key starts prefix ":" name ":" (every name under the prefix
  /// when `name` is absent), each cut by the prefix's component count.
  virtual std::vector<std::string> keys(std::optional<std::string_view> name = std::nullopt) = 0;
  /// keys(name) handed to `visit` a page at a time, so that a listing of a
  /// million names never holds them all; a name may come twice. `visit` may
  /// use this store, and returns false to stop. False when it stopped;
  /// failures throw as keys()'s do. RedisStore hands out each page SCAN
  /// returns.
  using NamePageVisit = std::function<bool(std::vector<std::string>& page)>;
  virtual bool for_each_key_page(const NamePageVisit& visit,
                                 std::optional<std::string_view> name = std::nullopt);
};

/// Whether two key prefixes overlap: equal, or one a component-prefix of
/// the other ("a" and "a:b", not "a" and "ab").
bool prefixes_overlap(std::string_view a, std::string_view b);

/// Key layout shared by both stores.
struct KeyLayout {
  explicit KeyLayout(std::string prefix_text = "store");

  static constexpr char SEP = ':';
  std::string prefix;
  std::size_t prefix_len;  ///< components of the prefix: its ':' count plus one

  /// prefix ":" name
  std::string key(std::string_view name) const;
  /// The listing pattern/needle body: prefix ":" name ":" (or prefix ":").
  std::string list_needle(std::optional<std::string_view> name) const;
  /// Drops the first prefix_len ':'-separated components of a found key.
  std::string cut(std::string_view key) const;
};

}  // namespace talmer
