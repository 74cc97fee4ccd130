#include "event/quenvar.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/errors.h"

namespace talmer {

namespace {

constexpr std::int64_t UINT32_LIMIT = 4294967295;

/// The first `n` code points of UTF-8 text (bytes after a cut stay whole).
std::string cut_code_points(const std::string& s, std::size_t n) {
  std::size_t starts = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++starts > n) return s.substr(0, i);
  }
  return s;
}

/// Well-formed UTF-8: no stray continuation bytes, truncated sequences,
/// overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

void put_be(std::uint8_t* out, std::uint64_t v, int width) {
  for (int k = width - 1; k >= 0; --k) {
    out[k] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

std::string local_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- QuenvarEvent

QuenvarEvent::QuenvarEvent(const Options& opts)
    : flags_(opts.flags.value_or(0)),
      rc_(opts.rc.value_or(0)),
      timestamp_(static_cast<std::int64_t>(std::time(nullptr))),
      hostname_(opts.hostname ? cut_code_points(*opts.hostname, 64) : local_host_name()),
      objectname_(opts.object ? cut_code_points(*opts.object, 64) : std::string()),
      data_(opts.data ? cut_code_points(*opts.data, 256) : std::string()) {
  datalen_ = static_cast<std::uint32_t>(std::min<std::size_t>(data_.size(), 256));
  // A cut can drop the bytes that make a text invalid: judge the texts as given.
  for (const auto* text : {&opts.hostname, &opts.object, &opts.data}) {
    if (*text && !valid_utf8(**text)) texts_valid_ = false;
  }
}

std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> QuenvarEvent::serialize() const {
  if (flags_ < 0 || flags_ > UINT32_LIMIT) {
    throw Error("event flags out of range: " + std::to_string(flags_));
  }
  if (rc_ < 0 || rc_ > UINT32_LIMIT) throw Error("event rc out of range: " + std::to_string(rc_));
  if (!texts_valid_) throw Error("event text is not valid UTF-8");
  for (const std::string* text : {&hostname_, &objectname_, &data_}) {
    if (!valid_utf8(*text)) throw Error("event text is not valid UTF-8");
  }

  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> p{};
  put_be(&p[0], static_cast<std::uint64_t>(flags_), 4);
  put_be(&p[4], static_cast<std::uint64_t>(rc_), 4);
  put_be(&p[8], static_cast<std::uint64_t>(timestamp_), 8);
  put_be(&p[16], datalen_, 4);
  auto copy = [&p](const std::string& text, std::size_t offset, std::size_t width) {
    std::memcpy(&p[offset], text.data(), std::min(text.size(), width));
  };
  copy(hostname_, 20, 64);
  copy(objectname_, 84, 64);
  copy(data_, 148, 256);
  put_be(&p[404], 0, 4);
  return p;
}

// --------------------------------------------------------------- QuenvarClient

QuenvarClient::QuenvarClient(Options opts) : opts_(std::move(opts)) {
  _reconnect();
}

QuenvarClient::~QuenvarClient() = default;

void QuenvarClient::_recreate_ssl_context() {
  if (!opts_.cert || opts_.cert->empty()) throw TlsError("no client certificate file given");
  TlsClientOptions tls;
  tls.ca_file = opts_.cacert;
  tls.cert_file = opts_.cert;
  tls.key_file = opts_.key;
  ctx_ = std::make_shared<TlsClientContext>(tls);
}

void QuenvarClient::close() {
  if (!connected()) return;
  stream_->shutdown_write();
  stream_.reset();
}

void QuenvarClient::_reconnect() {
  close();
  if (!ctx_) _recreate_ssl_context();
  if (!opts_.host || opts_.host->empty())
    throw TlsError("no TLS server name: host is missing or empty");

  ClientStream::Options so;
  so.host = *opts_.host;
  so.port = opts_.port;
  so.timeout = opts_.timeout;
  so.tls = ctx_;
  so.ipv4_only = true;
  // The check may be set after the connection was made: ask it through the
  // client, which owns the stream.
  so.abort = [this] { return abort_check_ && abort_check_(); };
  try {
    stream_ = std::make_unique<ClientStream>(std::move(so));
    ++connections_;
  } catch (const StreamError&) {
    // The client stays disconnected without a word.
  }
}

bool QuenvarClient::write_packets(std::string_view packets) {
  if (!connected() || packets.empty()) return false;
  try {
    stream_->write_all(packets);
  } catch (const Error&) {
    return false;
  }
  return true;
}

bool QuenvarClient::send_event(const QuenvarEvent& ev) {
  std::array<std::uint8_t, QUENVAR_EVENT_PACKET_SIZE> packet;
  std::string_view bytes;
  try {
    packet = ev.serialize();
    bytes = std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size());
  } catch (const Error&) {
    // Sent as nothing, which fails like a failed write: a reconnect, the
    // retry, and the lost event's line.
  }
  return send_packets(bytes);
}

bool QuenvarClient::connect_if_needed() {
  if (!connected() || stream_->idle() == ClientStream::Idle::closed) _reconnect();
  return connected();
}

bool QuenvarClient::deliver(std::string_view packets) {
  if (write_packets(packets)) return true;
  close();
  return false;
}

bool QuenvarClient::send_packets(std::string_view packets) {
  // A write to a connection the service has closed still succeeds locally
  // and the events are lost without an error, so look first at what has
  // arrived (anything but the end is dropped).
  if (!connected() || stream_->idle() == ClientStream::Idle::closed) _reconnect();
  if (write_packets(packets)) return true;
  try {
    _reconnect();
    if (write_packets(packets)) return true;
  } catch (const std::exception&) {
    // Reported below like any other lost event.
  }
  std::fputs("ERROR QuenvarClient reconnect attempt failed", stderr);
  return false;
}

}  // namespace talmer
