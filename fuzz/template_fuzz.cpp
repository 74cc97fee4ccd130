// Fuzz target for template filling: any template text against a fixed map of
// every value kind, and any format against each value. Filling may fail with
// TemplateError, never otherwise, and a compiled Template fills exactly as
// fill_template does, to the text of its error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "fuzz_entry.h"
#include "rule/template.h"

namespace {

struct Outcome {
  bool error = false;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

template <typename Fill>
Outcome outcome_of(Fill&& fill) {
  try {
    return {false, fill()};
  } catch (const talmer::TemplateError& e) {
    return {true, e.what()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const talmer::Json values = {{"obj", "disk0"},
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
  const Outcome wrapped = outcome_of([&] { return talmer::fill_template(text, values); });
  const talmer::Template compiled(text);
  const Outcome direct = outcome_of([&] { return compiled.fill(values); });
  if (!(direct == wrapped) || compiled.text() != text) {
    std::fprintf(stderr, "Template(text).fill: %s '%s'\nfill_template: %s '%s'\n",
                 direct.error ? "error" : "text", direct.text.c_str(),
                 wrapped.error ? "error" : "text", wrapped.text.c_str());
    std::abort();
  }
  for (const auto& [key, value] : values.items()) {
    try {
      talmer::format_value(value, text);
    } catch (const talmer::TemplateError&) {
    }
  }
  return 0;
}
