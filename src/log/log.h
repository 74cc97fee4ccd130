// The process log: one spdlog logger named "talmerd" that every thread shares.
// Lines look like
//   2026-12-16 09:41:07,042 [WARNING] talmerd - message
// in local time, and a line is always written whole. Lines below WARNING
// reach standard error in batches, within LOG_BATCH_DELAY; a WARNING or ERROR
// line is written at once, after every line before it.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <chrono>
#include <memory>
#include <string_view>

namespace talmer {

/// Appends `text` with every byte below 0x20 and the byte 0x7f escaped ("\n",
/// "\r", "\t", else "\xNN" in lower-case hex), so that no text from outside
/// can start a log line of its own. Every message of the process log goes
/// through it.
void escape_log_text(std::string_view text, spdlog::memory_buf_t& out);

/// The report of a step that failed: `sentence` (an "An error occurred while
/// ..." sentence), then "The exception was related to <cause>", both at `level`.
void report_pair(spdlog::logger& log, spdlog::level::level_enum level, std::string_view sentence,
                 std::string_view cause);

/// report_pair at WARNING: a step that failed and was skipped.
inline void warn_pair(spdlog::logger& log, std::string_view sentence, std::string_view cause) {
  report_pair(log, spdlog::level::warn, sentence, cause);
}

/// True when the environment variable DEBUG is set to a non-empty value.
bool debug_requested_by_env();

/// How long a line below WARNING may wait to be written with others.
inline constexpr std::chrono::milliseconds LOG_BATCH_DELAY{100};

/// A sink that writes the lines it is given to `fd` in batches: at once for a
/// flush (make_logger's loggers flush on every WARNING line), for 64 KiB
/// gathered and at its end; otherwise within `delay`, from a thread of its
/// own. Thread-safe.
spdlog::sink_ptr make_batched_sink(int fd, std::chrono::milliseconds delay);

/// The process log on standard error, at DEBUG or INFO.
std::shared_ptr<spdlog::logger> make_process_logger(bool debug);

/// A logger in the process log's format writing to `sink` (tests use this).
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, bool debug);

}  // namespace talmer
