/*
 * Scores each member against a rule by hash and picks the highest, so daemons with the same member
 * list agree without talking.
 */
#include "talmerd/membership.h"

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t ownership_score(std::string_view member, std::string_view rule) {
  std::string bytes;
  bytes.reserve(member.size() + 1 + rule.size());
  // The zero byte keeps "ab" + "c" and "a" + "bc" from hashing alike.
  bytes.append(member).push_back('\0');
  bytes.append(rule);
  return fnv1a64(bytes);
}

// The result refers into `members` and lives no longer than it.
const std::string& rule_owner(const std::vector<std::string>& members, std::string_view rule) {
  const std::string* best = &members.front();
  std::uint64_t best_score = ownership_score(*best, rule);
  for (std::size_t i = 1; i < members.size(); ++i) {
    std::uint64_t s = ownership_score(members[i], rule);
    if (s > best_score || (s == best_score && members[i] < *best)) {
      best = &members[i];
      best_score = s;
    }
  }
  return *best;
}
