// The queues between the daemon's threads: the scheduling loop hands work
// items to the workers, and the workers hand results to the alert sender and
// the metrics forwarder.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace talmer {

/// How long a consumer waits on its queue before it looks at the flags word.
inline constexpr std::chrono::milliseconds QUEUE_WAIT_DEFAULT{5000};

/// First-in first-out queue, unbounded unless a put says otherwise. put never
/// waits; take waits up to a given time. Safe for any number of producers and
/// consumers; every element is taken by exactly one consumer.
template <class T>
class Queue {
 public:
  /// Appends `item`. With `max` above 0, first drops the oldest elements
  /// until fewer than `max` are left, and returns how many it dropped.
  std::size_t put(T item, std::size_t max = 0) {
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (; max > 0 && items_.size() >= max; ++dropped) items_.pop_front();
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return dropped;
  }

  /// Appends `items` in order under one lock and one wake-up, as many puts
  /// would (with `max`, the oldest are dropped as each put would drop them);
  /// returns how many were dropped. Leaves `items` empty.
  std::size_t put_many(std::vector<T>& items, std::size_t max = 0) {
    if (items.empty()) return 0;
    std::size_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      for (T& item : items) {
        for (; max > 0 && items_.size() >= max; ++dropped) items_.pop_front();
        items_.push_back(std::move(item));
      }
    }
    items.clear();
    ready_.notify_all();
    return dropped;
  }

  /// The oldest element, or nullopt when `wait` ran out with the queue empty
  /// (at once, once the queue is woken for the stop).
  std::optional<T> take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || woken_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  /// Up to `max` of the oldest elements, oldest first, waiting as take does
  /// for the first only: empty when `wait` ran out with the queue empty.
  std::vector<T> take_many(std::chrono::milliseconds wait, std::size_t max) {
    std::vector<T> taken;
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [&] { return !items_.empty() || woken_; });
    const std::size_t n = std::min(max, items_.size());
    taken.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    return taken;
  }

  /// Ends every wait on the empty queue now and from now on, so that
  /// consumers look at the flags word without waiting out their time.
  void wake_consumers() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    ready_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  /// Calls `visit` on every waiting element, oldest first, under the queue's
  /// lock: `visit` must be quick and must not touch the queue.
  template <class F>
  void for_each(F visit) const {
    std::lock_guard lock(mu_);
    for (const T& item : items_) visit(item);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool woken_ = false;
};

}  // namespace talmer
