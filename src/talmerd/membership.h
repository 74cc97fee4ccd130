// Several daemons share the rules of one check store. Each keeps a membership
// record "<prefix>:<name>" on the state store's server, written with an expiry
// and refreshed by a heartbeat thread of its own; the live members are the
// records that have not lapsed. Every rule has one owner among the live
// members, chosen by rendezvous hashing, so a member that comes or goes moves
// only the rules it takes or owned. Redis is the only coordinator.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "json.h"
#include "talmerd/config.h"

class RedisClusterWrapper;

/// FNV-1a, 64 bits, of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

/// How much `member` wants `rule` (the rule's name as listed,
/// "metricquery:cpu_load"): FNV-1a 64 of the member name, one 0x00 byte and
/// the rule name.
std::uint64_t ownership_score(std::string_view member, std::string_view rule);

/// The member that owns `rule`: the highest score, on a tie the smaller name.
/// `members` must not be empty.
const std::string& rule_owner(const std::vector<std::string>& members, std::string_view rule);
