// Property of the event encoder: any flags, result code and texts give either
// the encoder's Error (flags or rc outside 0..4294967295, or a text that is
// not valid UTF-8) or a packet of 408 bytes laid out as the event format says:
// big-endian flags at 0, rc at 4, timestamp at 8 (8 bytes), datalen at 16;
// then the host name at 20 and the object name at 84 (64 bytes each) and the
// data at 148 (256 bytes), each the first bytes of its text's first 64 (or
// 256) code points, zero-filled; datalen the byte length of the kept data, at
// most 256; four zero bytes at 404.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "event/quenvar.h"
#include "fuzz_input.h"

namespace talmer::fuzzcheck {

/// Byte length of the well-formed UTF-8 sequence at the front of `s`, or 0
/// when there is none (the table of well-formed byte sequences of RFC 3629).
inline std::size_t utf8_sequence(std::string_view s) {
  auto at = [&s](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  unsigned b0 = at(0), b1 = at(1), b2 = at(2), b3 = at(3);
  if (s.empty()) return 0;
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(b1, 0x80, 0xBF) ? 2 : 0;
  bool tail2 = in(b2, 0x80, 0xBF);
  if (b0 == 0xE0) return in(b1, 0xA0, 0xBF) && tail2 ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) return in(b1, 0x80, 0xBF) && tail2 ? 3 : 0;
  if (b0 == 0xED) return in(b1, 0x80, 0x9F) && tail2 ? 3 : 0;
  bool tail3 = tail2 && in(b3, 0x80, 0xBF);
  if (b0 == 0xF0) return in(b1, 0x90, 0xBF) && tail3 ? 4 : 0;
  if (in(b0, 0xF1, 0xF3)) return in(b1, 0x80, 0xBF) && tail3 ? 4 : 0;
  if (b0 == 0xF4) return in(b1, 0x80, 0x8F) && tail3 ? 4 : 0;
  return 0;
}

inline bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

/// The first `n` code points of valid UTF-8 text.
inline std::string first_code_points(std::string_view s, std::size_t n) {
  std::size_t bytes = 0;
  for (; n > 0 && bytes < s.size(); --n) bytes += utf8_sequence(s.substr(bytes));
  return std::string(s.substr(0, bytes));
}

inline std::string check_event(std::string_view input) {
  ByteReader r(input);
  auto number = [&r]() -> std::int64_t {
    std::uint8_t shape = r.byte();
    if (shape % 4 == 0) return static_cast<std::int64_t>(r.number(8));
    return static_cast<std::int64_t>(r.number(4));
  };
  auto text = [&r](std::size_t max_len) {
    std::size_t n = r.number(2) % (max_len + 1);
    std::string s;
    for (; n > 0 && !r.empty(); --n) s += static_cast<char>(r.byte());
    return s;
  };
  QuenvarEvent::Options o;
  o.flags = number();
  o.rc = number();
  std::uint8_t present = r.byte();
  o.hostname = text(300);
  if (present & 1) o.object = text(300);
  if (present & 2) o.data = text(1200);

  std::time_t before = std::time(nullptr);
  std::optional<QuenvarEvent> ev;
  try {
    ev.emplace(o);
  } catch (const std::exception& e) {
    return std::string("the event constructor threw: ") + e.what();
  }
  std::time_t after = std::time(nullptr);
  std::string host = *o.hostname, object = o.object.value_or(""), data = o.data.value_or("");

  bool numbers_ok = *o.flags >= 0 && *o.flags <= 4294967295 && *o.rc >= 0 && *o.rc <= 4294967295;
  bool texts_ok = is_utf8(host) && is_utf8(object) && is_utf8(data);
  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> p;
  try {
    p = ev->serialize();
  } catch (const Error& e) {
    if (numbers_ok && texts_ok) return std::string("serialize refused a valid event: ") + e.what();
    return {};
  } catch (const std::exception& e) {
    return std::string("serialize threw something other than Error: ") + e.what();
  }
  if (!numbers_ok) return "serialize accepted flags or rc out of range";
  if (!texts_ok) return "serialize accepted text that is not valid UTF-8";

  auto be = [&p](std::size_t off, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[off + i];
    return v;
  };
  if (be(0, 4) != static_cast<std::uint64_t>(*o.flags)) return "flags differ";
  if (be(4, 4) != static_cast<std::uint64_t>(*o.rc)) return "rc differs";
  auto ts = static_cast<std::int64_t>(be(8, 8));
  if (ts < before || ts > after) return "the timestamp is not the time of construction";
  std::string kept_data = first_code_points(data, 256);
  if (be(16, 4) != std::min<std::size_t>(kept_data.size(), 256)) return "datalen differs";
  auto field = [&p](std::size_t off, std::size_t width, const std::string& kept) {
    for (std::size_t i = 0; i < width; ++i) {
      auto want = i < kept.size() ? static_cast<std::uint8_t>(kept[i]) : std::uint8_t{0};
      if (p[off + i] != want) return false;
    }
    return true;
  };
  if (!field(20, 64, first_code_points(host, 64))) return "the host name field differs";
  if (!field(84, 64, first_code_points(object, 64))) return "the object name field differs";
  if (!field(148, 256, kept_data)) return "the data field differs";
  if (be(404, 4) != 0) return "the reserved bytes are not zero";
  return {};
}

}  // namespace talmer::fuzzcheck
