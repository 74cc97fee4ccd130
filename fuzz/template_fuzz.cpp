// Fuzz target for template filling: any template text against a fixed map of
// every value kind, and any format against each value. Filling may fail with
// TemplateError, never otherwise.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "rule/template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Json values = {{"obj", "disk0"},
                              {"measure", 93.25},
                              {"critical", 95},
                              {"big", 1e300},
                              {"neg", -0.0},
                              {"u", 18446744073709551615ull},
                              {"i", -9223372036854775807ll - 1},
                              {"t", true},
                              {"n", nullptr},
                              {"a", {1, 2}}};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    fill_template(text, values);
  } catch (const TemplateError&) {
  }
  for (const auto& [key, value] : values.items()) {
    try {
      format_value(value, text);
    } catch (const TemplateError&) {
    }
  }
  return 0;
}
