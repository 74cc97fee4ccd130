// A step the tracker's tests take over StateTracker's public operations: a
// fresh record over whatever an object's key holds, the way the batched
// tracking replaces a record it cannot read. Header only: the tests that
// include it link the tracker already.
#pragma once

#include <string>
#include <string_view>

#include "tracker/statetracker.h"

namespace talmer {

/// Removes what the key of `objid` holds (a record, an unreadable value, or
/// nothing), then adds `objid` anew with `state` and `data`: a record as add
/// writes it, its times all now.
inline void track_afresh(StateTracker& tracker, std::string_view objid, const std::string& state,
                         const Json& data = nullptr) {
  if (tracker.exists(objid)) tracker.remove(objid);
  tracker.add(objid, state, data);
}

}  // namespace talmer
