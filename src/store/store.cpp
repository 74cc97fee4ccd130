/*
 * Builds and cuts prefixed keys, and gives the store interface default batched, conditional and
 * paged operations composed from the concrete store's own get, set, exists, del and keys. The
 * conditional defaults read and then write in separate calls, so a store that needs one atomic
 * step has to override them. In the batched calls an entry's own failure becomes its result, while
 * an unreachable store ends the batch.
 */
#include "store/store.h"

#include <algorithm>

#include "base/errors.h"
#include "base/slices.h"

namespace talmer {

// The count reads the member prefix, not the moved-from argument, so prefix must stay declared
// before prefix_len. "a:b" gives 2, an empty prefix 1.
KeyLayout::KeyLayout(std::string prefix_text)
    : prefix(std::move(prefix_text)),
      prefix_len(static_cast<std::size_t>(std::count(prefix.begin(), prefix.end(), SEP)) + 1) {}

std::string KeyLayout::key(std::string_view name) const {
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix).push_back(SEP);
  k.append(name);
  return k;
}

std::string KeyLayout::list_needle(std::optional<std::string_view> name) const {
  std::string n = prefix + SEP;
  if (name) {
    n.append(*name);
    n.push_back(SEP);
  }
  return n;
}

bool prefixes_overlap(std::string_view a, std::string_view b) {
  // With the shorter prefix in a, b[a.size()] is read only when b is longer.
  if (a.size() > b.size()) std::swap(a, b);
  return b.substr(0, a.size()) == a && (b.size() == a.size() || b[a.size()] == KeyLayout::SEP);
}

std::string KeyLayout::cut(std::string_view key) const {
  std::size_t pos = 0;
  // Passes one separator per prefix component: with prefix "a:b", the key "a:b:x:y" leaves "x:y",
  // so separators inside the name survive. A key with too few gives an empty string.
  for (std::size_t i = 0; i < prefix_len; ++i) {
    std::size_t next = key.find(SEP, pos);
    if (next == std::string_view::npos) return std::string();
    pos = next + 1;
  }
  return std::string(key.substr(pos));
}

std::vector<BatchRead> Store::get_many(const std::vector<std::string>& names,
                                       const Serializer* decoder) {
  std::vector<BatchRead> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    try {
      Json value = get(name);
      if (decoder && !value.is_null()) {
        try {
          value = decoder->decode(value.dump());
        } catch (const std::exception& e) {
          out.push_back({Json(), e.what(), true});
          continue;
        }
      }
      out.push_back({std::move(value), std::nullopt});
    } catch (const NotFoundError&) {
      out.push_back({});
    } catch (const StoreUnreachableError&) {
      // Has to stand before the std::exception handler, which would turn a lost store into one
      // error per name.
      throw;
    } catch (const StoreWrongKindError& e) {
      out.push_back({Json(), e.what(), true});
    } catch (const std::exception& e) {
      out.push_back({Json(), e.what()});
    }
  }
  return out;
}

WriteOutcome Store::set_if_holds(std::string_view name, std::string_view expected,
                                 const Json& value) {
  try {
    // Stays null when get() throws NotFoundError, so a missing name and a null value both end as
    // not_written.
    Json held;
    try {
      held = get(name);
    } catch (const NotFoundError&) {
    }
    // The bytes a decoder is handed here: the value as JSON text.
    if (held.is_null() || held.dump() != expected) return {WriteOutcome::not_written, "", false};
    set(name, value);
    return {WriteOutcome::written, "", false};
  } catch (const StoreUnreachableError& e) {
    return {WriteOutcome::failed, e.what(), true};
  } catch (const std::exception& e) {
    return {WriteOutcome::failed, e.what(), false};
  }
}

bool Store::for_each_key_page(const NamePageVisit& visit, std::optional<std::string_view> name) {
  constexpr std::size_t PAGE = 1000;  // as a page of SCAN
  // The listing is complete before the first visit, so this default holds all the names at once.
  std::vector<std::string> names = keys(name);
  return for_each_slice(names, PAGE, visit);
}

bool Store::delete_if_holds(std::string_view name, std::string_view expected) {
  Json held;
  try {
    held = get(name);
  } catch (const NotFoundError&) {
    return false;
  }
  if (held.is_null() || held.dump() != expected) return false;
  del(name);
  return true;
}

std::vector<WriteOutcome> Store::set_many(const std::vector<BatchWrite>& writes) {
  std::vector<WriteOutcome> out(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const BatchWrite& w = writes[i];
    try {
      bool there = w.when == BatchWrite::When::always || exists(w.name);
      // From here `there` means that the condition holds, not that a value exists.
      if (w.when == BatchWrite::When::absent) there = !there;
      if (!there) {
        out[i].status = WriteOutcome::not_written;
        continue;
      }
      set(w.name, w.text ? parse_json(*w.text) : w.value);
      out[i].status = WriteOutcome::written;
    } catch (const StoreUnreachableError& e) {
      // Outcomes before i stand; this write and the untried ones fail together. Losing the store
      // at index 1 of 3 fails entries 1 and 2.
      for (std::size_t j = i; j < writes.size(); ++j)
        out[j] = {WriteOutcome::failed, e.what(), true};
      break;
    } catch (const std::exception& e) {
      out[i] = {WriteOutcome::failed, e.what(), false};
    }
  }
  return out;
}

}  // namespace talmer
