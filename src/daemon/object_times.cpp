/*
 * Keeps a time and a mark per object id in an open-addressing hash table with linear probing. The
 * id bytes lie packed in one shared buffer, and each slot refers to its own by offset and length,
 * so removals leave dead bytes there until a rebuild packs them anew. Lookups, insertions and
 * single removals find their slot through the same probe, which relies on a power-of-two capacity
 * and at least one empty slot. The shared variant spreads ids over shards by hash and holds one
 * shard's lock for each table operation.
 */
#include "daemon/object_times.h"

#include <limits>
#include <stdexcept>

namespace talmer {

namespace {

constexpr std::size_t FIRST_CAPACITY = 16;

// The table grows once it would be more than three quarters full: linear
// probes stay short, and a slot costs at most twice what it holds.
bool crowded(std::size_t size, std::size_t capacity) {
  // With 16 slots, 12 entries still fit (48 > 48 is false); the 13th (52 > 48) makes the table
  // grow to 32.
  return size * 4 > capacity * 3;
}

}  // namespace

std::uint64_t ObjectTimes::hash(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// Returns the slot that holds the id, or else the empty slot where it would go; callers tell them
// apart by the length. The table must not be empty, or the mask would wrap around.
std::size_t ObjectTimes::locate(std::string_view id, std::uint32_t h) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(h);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    // Comparing hashes first spares most reads of the id bytes; the bytes still decide, since
    // different ids can share 32 bits.
    if (s.length == EMPTY || (s.hash == h && id_of(s) == id)) return i;
  }
}

std::optional<ObjectTimes::Entry> ObjectTimes::find(std::string_view id, std::uint64_t h) const {
  if (slots_.empty()) return std::nullopt;
  const Slot& s = slots_[locate(id, static_cast<std::uint32_t>(h))];
  if (s.length == EMPTY) return std::nullopt;
  return Entry{s.time, s.mark};
}

void ObjectTimes::set(std::string_view id, std::uint64_t h, Entry entry) {
  Slot& s = place(id, h);
  s.time = entry.time;
  s.mark = entry.mark;
}

void ObjectTimes::set_time(std::string_view id, std::uint64_t h, double time,
                           std::uint32_t new_mark) {
  const std::size_t before = size_;
  Slot& s = place(id, h);
  // A grown size means the id was new. A known id keeps its mark and only its time changes.
  if (size_ != before) s.mark = new_mark;
  s.time = time;
}

// The reference returned holds only until the next insertion or removal, which may move slots.
ObjectTimes::Slot& ObjectTimes::place(std::string_view id, std::uint64_t h) {
  const auto h32 = static_cast<std::uint32_t>(h);
  if (!slots_.empty()) {
    Slot& s = slots_[locate(id, h32)];
    if (s.length != EMPTY) return s;
  }
  if (slots_.empty() || crowded(size_ + 1, slots_.size()))
    rebuild(slots_.empty() ? FIRST_CAPACITY : slots_.size() * 2);
  // Offsets are 32 bits wide, so the buffer may not outgrow them. Dead bytes are reclaimed first
  // if there are enough, and the throw comes before any slot is taken.
  if (ids_.size() + id.size() > std::numeric_limits<std::uint32_t>::max()) {
    compact_ids_if_wasteful();
    if (ids_.size() + id.size() > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("too many object ids in one table");
  }
  // Probed again, because a rebuild above may have moved every slot.
  Slot& s = slots_[locate(id, h32)];
  s.offset = static_cast<std::uint32_t>(ids_.size());
  s.length = static_cast<std::uint32_t>(id.size());
  s.hash = h32;
  ids_.insert(ids_.end(), id.begin(), id.end());
  ++size_;
  return s;
}

bool ObjectTimes::erase(std::string_view id) {
  if (slots_.empty()) return false;
  std::size_t i = locate(id, static_cast<std::uint32_t>(hash(id)));
  if (slots_[i].length == EMPTY) return false;
  remove_slot(i);
  compact_ids_if_wasteful();
  return true;
}

// Empties slot i and shifts back the entries of the probe run after it that
// may sit there, so that no lookup stops early at the hole.
void ObjectTimes::remove_slot(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  dead_bytes_ += slots_[i].length;
  --size_;
  for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    Slot& next = slots_[j];
    if (next.length == EMPTY) break;
    // `next` may move into the hole unless its home lies cyclically in (i, j].
    const std::size_t from_home = (j - home(next.hash)) & mask;
    // With the hole at 3 and an entry at 5, home 4 gives 1 < 2 and it stays; home 3 gives 2 < 2,
    // false, so it moves to 3 and the hole becomes 5.
    if (from_home < ((j - i) & mask)) continue;
    slots_[i] = next;
    i = j;
  }
  slots_[i] = Slot{};
}

std::size_t ObjectTimes::erase_if(const Pick& pick) {
  std::size_t removed = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    if (s.length != EMPTY && pick(id_of(s), Entry{s.time, s.mark})) {
      dead_bytes_ += s.length;
      slots_[i].length = EMPTY;
      ++removed;
    }
  }
  if (removed == 0) return 0;
  size_ -= removed;
  // The holes break probe runs: every entry is placed again.
  std::size_t capacity = slots_.size();
  while (capacity > FIRST_CAPACITY && !crowded(size_, capacity / 2)) capacity /= 2;
  // From 64 slots, 10 entries left shrink the table to 16, but 13 only to 32. With none left, both
  // buffers are released.
  rebuild(size_ == 0 ? 0 : capacity);
  return removed;
}

// Visits in slot order, which is arbitrary to callers; the visitor must not change the table.
void ObjectTimes::for_each(
    const std::function<void(std::string_view id, const Entry& entry)>& visit) const {
  for (const Slot& s : slots_) {
    if (s.length != EMPTY) visit(id_of(s), Entry{s.time, s.mark});
  }
}

// Places every entry again in a table of `capacity` slots, with the ids
// packed anew.
void ObjectTimes::rebuild(std::size_t capacity) {
  std::vector<Slot> old;
  old.swap(slots_);
  std::vector<char> old_ids;
  old_ids.swap(ids_);
  dead_bytes_ = 0;
  if (capacity == 0) return;
  slots_.assign(capacity, Slot{});
  ids_.reserve(old_ids.size());
  for (const Slot& s : old) {
    if (s.length == EMPTY) continue;
    std::size_t i = home(s.hash);
    while (slots_[i].length != EMPTY) i = (i + 1) & (capacity - 1);
    // Ids are already distinct, so the first free slot will do without comparing bytes; only the
    // offset changes.
    slots_[i] = s;
    slots_[i].offset = static_cast<std::uint32_t>(ids_.size());
    ids_.insert(ids_.end(), old_ids.begin() + s.offset, old_ids.begin() + s.offset + s.length);
  }
}

void ObjectTimes::compact_ids_if_wasteful() {
  // 5001 dead bytes of 10000 trigger a rebuild at the same capacity; 3000 of 4000 do not, being
  // too few to repay the copying.
  if (dead_bytes_ > 4096 && dead_bytes_ * 2 > ids_.size()) rebuild(slots_.size());
}

void SharedObjectTimes::set_time(std::string_view id, double time, std::uint32_t new_mark) {
  const std::uint64_t h = ObjectTimes::hash(id);
  Shard& shard = shard_of(h);
  std::lock_guard lock(shard.mu);
  shard.times.set_time(id, h, time, new_mark);
}

void SharedObjectTimes::set(std::string_view id, Entry entry) {
  const std::uint64_t h = ObjectTimes::hash(id);
  Shard& shard = shard_of(h);
  std::lock_guard lock(shard.mu);
  shard.times.set(id, h, entry);
}

std::optional<SharedObjectTimes::Entry> SharedObjectTimes::find(std::string_view id) const {
  const std::uint64_t h = ObjectTimes::hash(id);
  const Shard& shard = shard_of(h);
  std::lock_guard lock(shard.mu);
  return shard.times.find(id, h);
}

// Returns the entry as it was before the new mark. Reading and marking under one lock keeps
// another thread's update from slipping in between; an unknown id is not added.
std::optional<SharedObjectTimes::Entry> SharedObjectTimes::find_and_mark(std::string_view id,
                                                                         std::uint32_t mark) {
  const std::uint64_t h = ObjectTimes::hash(id);
  Shard& shard = shard_of(h);
  std::lock_guard lock(shard.mu);
  std::optional<Entry> known = shard.times.find(id, h);
  if (known) shard.times.set(id, h, Entry{known->time, mark});
  return known;
}

bool SharedObjectTimes::erase(std::string_view id) {
  Shard& shard = shard_of(ObjectTimes::hash(id));
  std::lock_guard lock(shard.mu);
  return shard.times.erase(id);
}

// Locks one shard at a time, so the others stay usable meanwhile. `pick` runs under a shard's lock
// and must not call back into this object.
std::size_t SharedObjectTimes::erase_if(const ObjectTimes::Pick& pick) {
  std::size_t removed = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    removed += shard.times.erase_if(pick);
  }
  return removed;
}

}  // namespace talmer
