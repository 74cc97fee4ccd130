// Fuzz target for the line-protocol writer; see line_protocol_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "line_protocol_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(talmer::fuzzcheck::check_line_protocol(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
