// Where the tests find the built programs and the source tree.
#pragma once

#include <string>

namespace talmer {

inline std::string build_path(const std::string& rel) {
  return std::string(TALMERD_BUILD_DIR) + "/" + rel;
}
inline std::string source_path(const std::string& rel) {
  return std::string(TALMERD_SOURCE_DIR) + "/" + rel;
}

}  // namespace talmer
