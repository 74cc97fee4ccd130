// The compact table of object times: it agrees with a plain map through
// growth, removals and packing of its ids, and its shared form stays whole
// under workers that write, read and remove at once.
#include "daemon/object_times.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talmer {

namespace {

std::map<std::string, ObjectTimes::Entry> contents(const ObjectTimes& t) {
  std::map<std::string, ObjectTimes::Entry> out;
  t.for_each([&](std::string_view id, const ObjectTimes::Entry& e) {
    EXPECT_TRUE(out.emplace(std::string(id), e).second) << "listed twice: " << id;
  });
  return out;
}

void expect_same(const ObjectTimes& t, const std::map<std::string, ObjectTimes::Entry>& model) {
  ASSERT_EQ(t.size(), model.size());
  auto seen = contents(t);
  ASSERT_EQ(seen.size(), model.size());
  for (const auto& [id, e] : model) {
    auto found = t.find(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->time, e.time) << id;
    EXPECT_EQ(found->mark, e.mark) << id;
  }
}

}  // namespace

// Random sets, removals and sweeps over ids that share long prefixes, differ
// only at the end, are empty or long: every step agrees with std::map.
TEST(ObjectTimes, AgreesWithAMapThroughGrowthRemovalsAndPacking) {
  std::mt19937 rng(7);
  auto id_of = [](unsigned n) {
    if (n % 97 == 0) return std::string();
    std::string id = "web" + std::to_string(n % 50) + ":/var/lib/disk" + std::to_string(n);
    if (n % 13 == 0) id += std::string(300, 'x');
    return id;
  };
  ObjectTimes t;
  std::map<std::string, ObjectTimes::Entry> model;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5000; ++i) {
      const std::string id = id_of(rng() % 4000);
      if (rng() % 4 == 0) {
        EXPECT_EQ(t.erase(id), model.erase(id) == 1) << id;
      } else {
        ObjectTimes::Entry e{static_cast<double>(rng()) / 7, static_cast<std::uint32_t>(rng())};
        t.set(id, e);
        model[id] = e;
      }
    }
    expect_same(t, model);
    const std::uint32_t cut = static_cast<std::uint32_t>(rng());
    auto pick = [cut](std::string_view, const ObjectTimes::Entry& e) { return e.mark < cut; };
    std::size_t expected =
        std::erase_if(model, [&](const auto& kv) { return pick({}, kv.second); });
    EXPECT_EQ(t.erase_if(pick), expected);
    expect_same(t, model);
  }
  EXPECT_EQ(t.erase_if([](std::string_view, const ObjectTimes::Entry&) { return true; }),
            model.size());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.find("web1:/var/lib/disk1"));
  t.set("again", {1, 2});
  EXPECT_EQ(t.find("again")->mark, 2u);
}

// Workers set, read and remove their own objects while a sweep removes and
// visits everything at once: each worker's last word holds (a thread
// sanitizer run checks the locking).
TEST(SharedObjectTimes, WorkersAndASweepAtOnceKeepEveryWorkersObjects) {
  SharedObjectTimes shared;
  constexpr int WORKERS = 4;
  constexpr int OBJECTS = 3000;
  auto id = [](int w, int i) { return "w" + std::to_string(w) + ":obj" + std::to_string(i); };
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done.load()) {
      std::size_t n = 0;
      shared.erase_if([&](std::string_view id, const SharedObjectTimes::Entry&) {
        ++n;
        return id.starts_with("gone:");
      });
      EXPECT_LE(n, static_cast<std::size_t>(WORKERS * OBJECTS * 2));
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < WORKERS; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < OBJECTS; ++i) {
        shared.set_time(id(w, i), i, 5);
        shared.set("gone:" + id(w, i), {1, 1});
        if (i % 3 == 0) shared.erase(id(w, i));
        if (i % 3 == 1) shared.find_and_mark(id(w, i), 9);
      }
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  sweeper.join();
  for (int w = 0; w < WORKERS; ++w) {
    for (int i = 0; i < OBJECTS; ++i) {
      auto e = shared.find(id(w, i));
      if (i % 3 == 0) {
        EXPECT_FALSE(e) << id(w, i);
        continue;
      }
      ASSERT_TRUE(e) << id(w, i);
      EXPECT_EQ(e->time, i);
      EXPECT_EQ(e->mark, i % 3 == 1 ? 9u : 5u);
    }
  }
  shared.set_time(id(0, 1), 77, 3);
  EXPECT_EQ(shared.find(id(0, 1))->mark, 9u) << "set_time keeps a known object's mark";
}

}  // namespace talmer
