// Fuzz target for the silence record and the silence commands' times; see
// silence_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "silence_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(talmer::fuzzcheck::check_silence(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
