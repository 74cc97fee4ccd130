// Fuzz target for the worker's walk of a query answer; see worker_check.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.h"
#include "worker_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(talmer::fuzzcheck::check_worker_answer(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
