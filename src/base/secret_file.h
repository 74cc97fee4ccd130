// Secrets kept in files of their own (a password, a token), so that the
// configuration file, which more people read, need not hold them. Pure
// functions of the file system; safe on any thread.
#pragma once

#include <string>

namespace talmer {

/// The first line of the file at `path`, without its line end ("\n" or
/// "\r\n"); the whole text when it has no line end. Throws Error
/// "PATH cannot be read: REASON" when the file cannot be opened or read. The
/// file's text is never part of an error.
std::string read_secret_file(const std::string& path);

/// Throws Error "PATH cannot be read: REASON" unless the file at `path` can be
/// opened for reading (a CA file, say, that a library reads later).
void check_readable_file(const std::string& path);

}  // namespace talmer
