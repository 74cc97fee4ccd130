// A temporary folder for files a test hands to the code under test (secret
// files, CA files), removed with everything in it when the object goes.
#pragma once

#include <string>

namespace talmer {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& dir() const { return dir_; }
  /// The path of `name` in the folder, whether or not it exists.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  /// Writes `text` to `name` (mode 0600) and returns its path.
  std::string write(const std::string& name, const std::string& text) const;

 private:
  std::string dir_;
};

}  // namespace talmer
