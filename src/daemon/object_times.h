// A time and a small mark per object id, for a million objects in a few tens
// of bytes each: what the sweep and the no-data watch remember of every
// tracked object. The ids are kept back to back in one buffer and the table
// is open addressing over 24-byte slots, so an object of a 20-byte id costs
// about 60 bytes where a node-based map would take some 150.
//
// ObjectTimes is not thread-safe; SharedObjectTimes spreads the ids over
// shards, each under its own lock, for the workers of a process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talmer {

class ObjectTimes {
 public:
  struct Entry {
    double time = 0;
    std::uint32_t mark = 0;
  };
  /// Called with each id and its entry; returns true to remove it.
  using Pick = std::function<bool(std::string_view id, const Entry& entry)>;

  std::size_t size() const { return size_; }
  std::optional<Entry> find(std::string_view id) const { return find(id, hash(id)); }
  /// Sets the entry of `id`, inserting it when absent.
  void set(std::string_view id, Entry entry) { set(id, hash(id), entry); }
  /// Removes `id`; false when it was absent.
  bool erase(std::string_view id);
  /// Removes every entry `pick` returns true for; returns how many.
  std::size_t erase_if(const Pick& pick);
  /// Calls `visit` with every id and entry, in no particular order.
  void for_each(const std::function<void(std::string_view id, const Entry& entry)>& visit) const;

  /// The id bytes are split over shards by the top bits of this hash, and
  /// over slots by its low bits.
  static std::uint64_t hash(std::string_view id);
  /// find() and set() with the hash of `id` already known.
  std::optional<Entry> find(std::string_view id, std::uint64_t h) const;
  void set(std::string_view id, std::uint64_t h, Entry entry);
  /// Sets the time of `id`, keeping its mark; a new id gets `new_mark`. One
  /// probe where find() then set() would take two.
  void set_time(std::string_view id, std::uint64_t h, double time, std::uint32_t new_mark);

 private:
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t length = EMPTY;
    std::uint32_t hash = 0;  ///< the low bits of the id's hash
    std::uint32_t mark = 0;
    double time = 0;
  };
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;

  std::string_view id_of(const Slot& s) const { return {ids_.data() + s.offset, s.length}; }
  std::size_t home(std::uint32_t h) const { return h & (slots_.size() - 1); }
  /// The slot of `id`, or the empty slot where it would go.
  std::size_t locate(std::string_view id, std::uint32_t h) const;
  /// The slot of `id`, inserted (with a new mark and time left to the
  /// caller) when absent.
  Slot& place(std::string_view id, std::uint64_t h);
  void remove_slot(std::size_t i);
  void rebuild(std::size_t capacity);
  void compact_ids_if_wasteful();

  std::vector<Slot> slots_;  ///< a power of two in size, or empty
  std::vector<char> ids_;    ///< the ids back to back
  std::size_t size_ = 0;
  std::size_t dead_bytes_ = 0;  ///< bytes of ids_ no slot refers to
};

/// ObjectTimes in shards, each under its own lock; safe on any thread. No
/// lock is held while a caller's code runs but for the visits of erase_if,
/// which hold one shard's lock at a time.
class SharedObjectTimes {
 public:
  using Entry = ObjectTimes::Entry;

  /// Sets the time of `id`, keeping its mark; a new id gets `new_mark`.
  void set_time(std::string_view id, double time, std::uint32_t new_mark);
  void set(std::string_view id, Entry entry);
  std::optional<Entry> find(std::string_view id) const;
  /// Sets the mark of `id` when known, and returns its entry.
  std::optional<Entry> find_and_mark(std::string_view id, std::uint32_t mark);
  bool erase(std::string_view id);
  std::size_t erase_if(const ObjectTimes::Pick& pick);

 private:
  static constexpr std::size_t SHARDS = 64;
  struct Shard {
    mutable std::mutex mu;
    ObjectTimes times;
  };
  Shard& shard_of(std::uint64_t h) { return shards_[h >> 58]; }
  const Shard& shard_of(std::uint64_t h) const { return shards_[h >> 58]; }

  std::array<Shard, SHARDS> shards_;
};

}  // namespace talmer
