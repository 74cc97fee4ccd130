// Fuzz target for the configuration reader and its checks; see settings_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "settings_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(talmer::fuzzcheck::check_settings(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
