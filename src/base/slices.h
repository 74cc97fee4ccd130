// Large listings are worked through a slice at a time, so that one batched
// round trip carries a bounded number of keys and memory does not grow with
// the store.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace talmer {

/// Moves `items` out, oldest first, `size` at a time (at least 1), into one
/// reused slice and calls `visit(slice)` on each; `visit` may change or move
/// from the slice. Stops as soon as `visit` returns false. True when every
/// slice was visited. `items` is left with its elements moved from.
template <class T, class Visit>
bool for_each_slice(std::vector<T>& items, std::size_t size, Visit&& visit) {
  size = std::max<std::size_t>(size, 1);
  std::vector<T> slice;
  for (std::size_t start = 0; start < items.size(); start += size) {
    const std::size_t end = std::min(items.size(), start + size);
    slice.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                 std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
    if (!visit(slice)) return false;
  }
  return true;
}

}  // namespace talmer
