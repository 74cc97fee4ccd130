/*
 * Keeps values in memory as a sequence of key and value pairs, with an index from full key to the
 * pair's iterator. Lookups use the index and listings walk the pairs, so both must change
 * together. Overwriting a value leaves its pair in place.
 */
#include "store/store_dictionary.h"

#include "base/errors.h"

namespace talmer {

DictionaryStore::DictionaryStore(std::string prefix) : layout_(std::move(prefix)) {}

void DictionaryStore::set(std::string_view name, const Json& value) {
  std::string key = layout_.key(name);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = value;
    return;
  }
  entries_.emplace_back(key, value);
  // The key is moved only now, after the pair took its copy; the iterator names the pair just
  // appended.
  index_.emplace(std::move(key), std::prev(entries_.end()));
}

Json DictionaryStore::get(std::string_view name) {
  std::string key = layout_.key(name);
  auto it = index_.find(key);
  if (it == index_.end()) throw NotFoundError(key);
  return it->second->second;
}

bool DictionaryStore::exists(std::string_view name) {
  return index_.contains(layout_.key(name));
}

long long DictionaryStore::del(std::string_view name) {
  std::string key = layout_.key(name);
  auto it = index_.find(key);
  if (it == index_.end()) throw NotFoundError(key);
  // The pair goes first, because its iterator is read from the index entry erased next.
  entries_.erase(it->second);
  index_.erase(it);
  return 1;
}

std::vector<std::string> DictionaryStore::keys(std::optional<std::string_view> name) {
  std::string needle = layout_.list_needle(name);
  std::vector<std::string> names;
  for (const auto& [key, value] : entries_)
    if (key.find(needle) != std::string::npos) names.push_back(layout_.cut(key));
  return names;
}

}  // namespace talmer
