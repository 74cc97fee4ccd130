// Fuzz target for the reading of query answers; see answer_check.h.
#include <cstddef>
#include <cstdint>

#include "answer_check.h"
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talmer::fuzzcheck::abort_on_violation(
      talmer::fuzzcheck::check_answer(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
