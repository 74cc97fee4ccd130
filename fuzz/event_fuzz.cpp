// Fuzz target for the event encoder; see event_check.h.
#include <cstddef>
#include <cstdint>

#include "event_check.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(
      talmer::fuzzcheck::check_event(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
