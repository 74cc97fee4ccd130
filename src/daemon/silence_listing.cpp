/*
 * Lists the silence names, fetches their values in batches and parses each into one shared
 * read-only list, passing over bad records so that the rest still hold.
 */
#include "daemon/silence_listing.h"

#include <algorithm>
#include <vector>

#include "base/slices.h"
#include "rule/check_store_keys.h"

namespace talmer {

std::shared_ptr<const SilenceList> read_silences(
    Store& check_store,
    const std::function<void(const std::string& name, const std::string& why)>& unreadable) {
  std::vector<std::string> names = check_store.keys(std::string(SILENCE_LISTING));
  // Gives the list and the reports an order that does not depend on the store's.
  std::sort(names.begin(), names.end());
  std::vector<AlertSilence> silences;
  const std::string id_prefix = std::string(SILENCE_LISTING) + ":";
  // For example, 1200 names are read as 500, 500 and 200.
  for_each_slice(names, SILENCE_READ_BATCH, [&](const std::vector<std::string>& batch) {
    std::vector<BatchRead> reads = check_store.get_many(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (reads[i].error) {
        unreadable(batch[i], *reads[i].error);
        continue;
      }
      if (reads[i].value.is_null()) continue;  // expired since the listing
      try {
        // The id is the listed name without its prefix.
        silences.push_back(
            AlertSilence::from_json(batch[i].substr(id_prefix.size()), reads[i].value));
      } catch (const SilenceError& e) {
        unreadable(batch[i], e.what());
      }
    }
    // True moves on to the next batch, even after unreadable records.
    return true;
  });
  return std::make_shared<const SilenceList>(std::move(silences));
}

}  // namespace talmer
