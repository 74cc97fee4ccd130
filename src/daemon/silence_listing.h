// The listing of the alert silences from the check store, once per cycle by
// the scheduling loop and once per command by talmer-rules: the silence
// itself, and what it holds, are the rule's (rule/silences.h); reading them is
// the store's business.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "rule/silences.h"
#include "store/store.h"

namespace talmer {

/// Silences are read from the check store this many at a time.
inline constexpr std::size_t SILENCE_READ_BATCH = 500;

/// Lists the silences of the check store (SCAN, then batched reads) into a
/// list. A record that cannot be read holds nothing: `unreadable` gets its
/// listed name and why. Throws what the store throws for its own failures.
std::shared_ptr<const SilenceList> read_silences(
    Store& check_store,
    const std::function<void(const std::string& name, const std::string& why)>& unreadable);

}  // namespace talmer
