// RedisStore: the store interface over a RedisClusterWrapper (redisc.h). Each
// single operation is one Redis command that follows a cluster redirect. The
// batched read and write pipeline their GETs and SETs, on a cluster grouped by
// the master of each key; the listing SCANs a page at a time (on a cluster,
// every master). Values are kept as the serializer's bytes. Belongs to one
// thread; errors of the connection and error replies reach the caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "store/redisc.h"
#include "store/store.h"

namespace talmer {

/// The server's connection options (credentials passed on only when
/// non-empty), and the store's key prefix and serializer.
struct RedisStoreOptions : RedisOptions {
  std::string prefix = "store";
  std::shared_ptr<const Serializer> serializer;  ///< null: the default serializer
};

class RedisStore : public Store {
 public:
  /// Opens nothing yet: the first operation connects.
  explicit RedisStore(RedisStoreOptions opts);

  void set(std::string_view name, const Json& value) override;
  /// Null for a missing key and for a zero-length value.
  Json get(std::string_view name) override;
  bool exists(std::string_view name) override;
  long long del(std::string_view name) override;
  /// Pipelined GETs (RedisClusterWrapper::pipeline_by_key): on a cluster,
  /// each key is read from the master of its slot, and a key whose slot has
  /// moved is read again on its own from the node named.
  std::vector<BatchRead> get_many(const std::vector<std::string>& names,
                                  const Serializer* decoder = nullptr) override;
  /// Pipelined SETs (NX or XX for a condition), sent like get_many's GETs. An
  /// error reply fails its write alone; after a connection failure the writes
  /// without a reply are failed with connection_lost.
  std::vector<WriteOutcome> set_many(const std::vector<BatchWrite>& writes) override;
  /// A one-key script: compares and sets in one step on the server.
  WriteOutcome set_if_holds(std::string_view name, std::string_view expected,
                            const Json& value) override;
  /// A one-key script too: compares and deletes in one step on the server.
  bool delete_if_holds(std::string_view name, std::string_view expected) override;
  std::vector<std::string> keys(std::optional<std::string_view> name = std::nullopt) override;
  bool for_each_key_page(const NamePageVisit& visit,
                         std::optional<std::string_view> name = std::nullopt) override;

  /// The store's own connection and key layout. Not used by the daemon, which
  /// goes through the store interface; for the tests and benchmarks that look
  /// beneath the store (where its connection went, the raw keys it wrote),
  /// and for talmer-rules's silence writes, which need a key expiry.
  RedisClusterWrapper& connection() { return conn_; }
  const KeyLayout& layout() const { return layout_; }

 private:
  KeyLayout layout_;
  std::shared_ptr<const Serializer> serializer_;
  RedisClusterWrapper conn_;
};

/// JSON text in UTF-8, for the check store's records. decode throws
/// nlohmann::json::parse_error for bytes that are not JSON.
class JsonSerializer : public Serializer {
 public:
  std::string encode(const Json& value) const override;
  Json decode(std::string_view bytes) const override;
};

/// The default serializer: JSON text too (keys in record order, floats that
/// read back exactly, null and nested records kept).
std::shared_ptr<const Serializer> default_serializer();
std::shared_ptr<const Serializer> json_serializer();

}  // namespace talmer
