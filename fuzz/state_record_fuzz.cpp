// Fuzz target for the state-record reader; see state_record_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "state_record_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(talmer::fuzzcheck::check_state_record(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
