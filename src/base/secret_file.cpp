/*
 * Reads the first line of a file, or only probes that a read works, and turns a failure of either
 * into an Error built from the path and the errno text, never from the file's content.
 */
#include "base/secret_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/errors.h"

namespace talmer {

namespace {

[[noreturn]] void fail_to_read(const std::string& path, int error) {
  // A stream can fail without setting errno; EIO then stands in, since strerror(0) would describe
  // a success.
  throw Error(path + " cannot be read: " + std::strerror(error != 0 ? error : EIO));
}

std::ifstream open_for_reading(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail_to_read(path, errno);
  return in;
}

}  // namespace

std::string read_secret_file(const std::string& path) {
  std::ifstream in = open_for_reading(path);
  std::string line;
  // Cleared again so that a failed read is not reported with an error left over from opening.
  errno = 0;
  std::getline(in, line);
  // A folder opens but cannot be read; an empty file is only at its end.
  if (in.bad() || (in.fail() && !in.eof())) fail_to_read(path, errno);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void check_readable_file(const std::string& path) {
  std::ifstream in = open_for_reading(path);
  errno = 0;
  in.peek();
  if (in.bad()) fail_to_read(path, errno);
}

}  // namespace talmer
