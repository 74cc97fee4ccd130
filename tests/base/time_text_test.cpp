// The times and durations of the silence commands, as operators type them.
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace talmer {

namespace {

// Runs with TZ set to a POSIX zone (which needs no zone database), by
// default one hour east of UTC without summer time, and puts TZ back after.
struct ZoneOneHourEast {
  explicit ZoneOneHourEast(const char* zone = "XXX-1") {
    if (const char* tz = std::getenv("TZ")) old = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneOneHourEast() {
    if (old.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old.c_str(), 1);
    }
    tzset();
  }
  std::string old;
};

}  // namespace

TEST(TimeText, Durations) {
  struct Case {
    const char* text;
    std::optional<double> secs;
  } cases[] = {
      {"90m", 5400},           {"2h", 7200},          {"1d", 86400},          {"45s", 45},
      {"1h30m", 5400},         {"1d2h3m4s", 93784},   {"0h5m", 300},          {"", std::nullopt},
      {"0m", std::nullopt},    {"90", std::nullopt},  {"m", std::nullopt},    {"2x", std::nullopt},
      {"30m1h", std::nullopt},  // largest first
      {"1h1h", std::nullopt},  {"-5m", std::nullopt}, {"1.5h", std::nullopt}, {"2h ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.secs) << c.text;
}

TEST(TimeText, IsoTimes) {
  ZoneOneHourEast zone;
  const double noon_utc = 1797508800;  // 2026-12-17T12:00:00Z
  struct Case {
    const char* text;
    std::optional<double> t;
  } cases[] = {
      {"2026-12-17T12:00:00Z", noon_utc},
      {"2026-12-17T12:00Z", noon_utc},
      {"2026-12-17 12:00:00Z", noon_utc},
      {"2026-12-17T14:30:00+02:30", noon_utc},
      {"2026-12-17T14:30:00+0230", noon_utc},
      {"2026-12-17T10:00:00-02", noon_utc},
      {"2026-12-17T13:00:00", noon_utc},  // local: one hour east
      {"2026-12-17T13:00", noon_utc},
      {"2024-02-29T01:00:00", 1709164800},
      {"2026-02-29T01:00:00", std::nullopt},
      {"2026-13-01T00:00:00", std::nullopt},
      {"2026-12-17T24:00:00", std::nullopt},
      {"2026-12-17T12:60", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"2026-12-17T12", std::nullopt},
      {"2026-12-17T12:00:00+25:00", std::nullopt},
      {"2026-12-17T12:00:00 UTC", std::nullopt},
      {"17.12.2026 12:00", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2026-12-17T12:00Zjunk", std::nullopt},
      {"2026-12-17T12:00:00+01:00:30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.t) << c.text;
  EXPECT_EQ(format_time(noon_utc + 0.9), "2026-12-17T13:00:00+01:00");
  EXPECT_EQ(parse_time(format_time(noon_utc)), noon_utc);
}

// A local time the change to summer time skips, or the change back repeats,
// is refused; with an offset it is read.
TEST(TimeText, LocalTimesAtChangesOfSummerTime) {
  ZoneOneHourEast zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* text;
    std::optional<double> t;
  } cases[] = {
      {"2026-07-01T12:00", 1782900000},  // summer time, two hours east
      {"2026-03-29T01:30", 1774744200},       {"2026-03-29T02:30", std::nullopt},  // skipped
      {"2026-10-25T02:30", std::nullopt},                                          // repeated
      {"2026-10-25T02:30+01:00", 1792891800},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_time(c.text), c.t) << c.text;
}

TEST(TimeText, TimeLeft) {
  struct Case {
    double secs;
    const char* text;
  } cases[] = {
      {0, "0s"},      {-5, "0s"},      {40.9, "40s"},   {60, "1m"},
      {330, "5m30s"}, {3600, "1h"},    {4800, "1h20m"}, {4859, "1h20m"},
      {86400, "1d"},  {97200, "1d3h"}, {90061, "1d1h"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_left(c.secs), c.text) << c.secs;
}

}  // namespace talmer
