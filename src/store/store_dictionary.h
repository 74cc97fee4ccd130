// DictionaryStore: the store interface over an in-memory map that keeps its
// keys in the order they were first added. Values are held unencoded. For a
// tracker without a Redis backend, and for tests. Belongs to one thread.
#pragma once

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/store.h"

namespace talmer {

class DictionaryStore : public Store {
 public:
  explicit DictionaryStore(std::string prefix = "store");

  /// Replaces an earlier value in place: the key keeps its listing position.
  void set(std::string_view name, const Json& value) override;
  /// Throws NotFoundError when nothing is held under the name.
  Json get(std::string_view name) override;
  bool exists(std::string_view name) override;
  /// Returns 1; throws NotFoundError when nothing is held under the name.
  long long del(std::string_view name) override;
  /// Every held key that contains prefix ":" name ":" (or prefix ":") at any
  /// position, cut by the prefix's component count, in order of addition.
  std::vector<std::string> keys(std::optional<std::string_view> name = std::nullopt) override;

 private:
  using Entries = std::list<std::pair<std::string, Json>>;

  KeyLayout layout_;
  Entries entries_;
  std::unordered_map<std::string, Entries::iterator> index_;
};

}  // namespace talmer
