/*
 * Holds template filling to rows taken from Python's own formatting, to error texts written by
 * hand and to a large recorded set of generated cases. The rows come from two .inc files, each
 * included more than once with its row macros redefined, so that one pass keeps one kind of row.
 * The corpus test rebuilds each case from its index, fills it by up to two ways that must agree,
 * and digests inputs and outcomes apart, which tells a changed generator from changed filling. The
 * disabled recorder walks the cases with the same helpers in the same order, and the two must stay
 * in step. The last tests cover compiled templates: which fault is raised first, and copies that
 * outlive their source.
 */
#include "rule/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "template_corpus.h"

namespace talmer {

namespace {

// The table in template_cases.inc is written by template_cases.py from
// python3's own format(), repr() and str.format_map().
struct FormatCase {
  // JSON text, or one of the special words value_of knows; not the value itself.
  const char* value;
  const char* format_str;
  const char* expected;
  // When set, the row just has to throw, and expected is not compared.
  bool error;
};
struct ReprCase {
  const char* value;
  const char* expected;
};
struct TemplateCase {
  const char* tmpl;
  // The text of a JSON object whose members are the fields.
  const char* values;
  const char* expected;
  bool error;
};

// The first pass keeps the format rows: the other two macros expand to nothing, and the comma in
// this one separates the array elements.
#define FORMAT_CASE(value, format_str, expected, error) {value, format_str, expected, error},
#define REPR_CASE(value, expected)
#define TEMPLATE_CASE(tmpl, values, expected, error)
const FormatCase FORMAT_CASES[] = {
#include "template_cases.inc"
};
#undef FORMAT_CASE
#undef REPR_CASE
// A macro must be undefined before it gets a different body. TEMPLATE_CASE is still empty from the
// first pass, so it is left alone here.
#define FORMAT_CASE(value, format_str, expected, error)
#define REPR_CASE(value, expected) {value, expected},
const ReprCase REPR_CASES[] = {
#include "template_cases.inc"
};
#undef REPR_CASE
#undef TEMPLATE_CASE
// FORMAT_CASE is still the empty one of the second pass, so the template rows are all that remain.
#define REPR_CASE(value, expected)
#define TEMPLATE_CASE(tmpl, values, expected, error) {tmpl, values, expected, error},
const TemplateCase TEMPLATE_CASES[] = {
#include "template_cases.inc"
};
#undef FORMAT_CASE
#undef REPR_CASE
#undef TEMPLATE_CASE

// JSON text keeps the number kind (90 against 90.0); the doubles JSON cannot
// write come as inf, -inf, nan and -nan.
Json value_of(const std::string& text) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return inf;
  if (text == "-inf") return -inf;
  if (text == "nan") return nan;
  // Negating flips the sign bit of the NaN, so formatting meets a NaN that carries a minus sign.
  if (text == "-nan") return -nan;
  return Json::parse(text);
}

TEST(FormatValue, MatchesPythonFormat) {
  // A loop over no rows would pass without checking anything.
  ASSERT_GT(std::size(FORMAT_CASES), 0u);
  for (const auto& c : FORMAT_CASES) {
    Json value = value_of(c.value);
    if (c.error) {
      EXPECT_THROW(format_value(value, c.format_str), TemplateError)
          << "format(" << c.value << ", '" << c.format_str << "')";
      continue;
    }
    // Catching here turns an unexpected throw into a failure of this row, with its message, and
    // lets the remaining rows run.
    try {
      EXPECT_EQ(format_value(value, c.format_str), c.expected)
          << "format(" << c.value << ", '" << c.format_str << "')";
    } catch (const TemplateError& e) {
      ADD_FAILURE() << "format(" << c.value << ", '" << c.format_str << "') threw: " << e.what();
    }
  }
}

// float_repr itself is tested in tests/number_text_test.cpp against the same rows.
TEST(ValueText, FloatsMatchPythonRepr) {
  ASSERT_GT(std::size(REPR_CASES), 0u);
  for (const auto& c : REPR_CASES) {
    Json value = value_of(c.value);
    // A row written without a point or exponent would parse as an integer, and value_text would
    // then be tested on the wrong kind of number.
    ASSERT_TRUE(value.is_number_float()) << c.value;
    EXPECT_EQ(value_text(value), c.expected) << c.value;
  }
}

TEST(FillTemplate, MatchesPythonFormatMap) {
  ASSERT_GT(std::size(TEMPLATE_CASES), 0u);
  for (const auto& c : TEMPLATE_CASES) {
    Json values = Json::parse(c.values);
    if (c.error) {
      EXPECT_THROW(fill_template(c.tmpl, values), TemplateError) << c.tmpl;
      continue;
    }
    try {
      EXPECT_EQ(fill_template(c.tmpl, values), c.expected) << c.tmpl;
    } catch (const TemplateError& e) {
      ADD_FAILURE() << c.tmpl << " threw: " << e.what();
    }
  }
}

TEST(FillTemplate, NumberKindShowsInText) {
  // Values as read from JSON records: 80 stays an integer, 80.0 and 1e3 are
  // floating-point.
  Json values = Json::parse(R"({"i": 80, "f": 80.0, "e": 1e3, "u": 18446744073709551615})");
  // The last value is 2^64 - 1, beyond the signed range; held as a double it would lose its final
  // digits.
  EXPECT_EQ(fill_template("{i} {f} {e} {u}", values), "80 80.0 1000.0 18446744073709551615");
}

// Gives the message of the failure, or "no error" when filling succeeds, so that a template
// wrongly accepted shows up plainly in the failed match.
std::string error_of(std::string_view tmpl, const Json& values) {
  try {
    fill_template(tmpl, values);
  } catch (const TemplateError& e) {
    return e.what();
  }
  return "no error";
}

TEST(FillTemplate, ErrorsSayWhatIsWrong) {
  Json values = Json::parse(R"({"obj": "disk0", "measure": 93.25, "n": 5})");
  using testing::AllOf;
  using testing::HasSubstr;
  EXPECT_THAT(error_of("{obj} at {measur}", values), HasSubstr("Missing key 'measur'"));
  EXPECT_THAT(error_of("a {} b", values), HasSubstr("Empty field name"));
  EXPECT_THAT(error_of("{0}", values), HasSubstr("Numeric field name '0'"));
  // Offsets count from 0: the x is at 0, the space at 1 and the brace at 2.
  EXPECT_THAT(error_of("x } y", values), HasSubstr("Single '}' at offset 2"));
  EXPECT_THAT(error_of("x {obj", values), HasSubstr("Unpaired '{' at offset 2"));
  // The message must name both the field and the complaint, since a template may hold several
  // fields.
  EXPECT_THAT(
      error_of("{measure:d}", values),
      AllOf(HasSubstr("'measure'"), HasSubstr("Unknown format code 'd' for a float value")));
  EXPECT_THAT(error_of("{obj:+}", values),
              HasSubstr("Sign not allowed in string format specifier"));
  EXPECT_THAT(error_of("{n:.2}", values),
              HasSubstr("Precision not allowed in integer format specifier"));
  EXPECT_THAT(error_of("{measure:.2fx}", values), HasSubstr("Invalid format specifier '.2fx'"));
  EXPECT_THAT(error_of("{measure:.f}", values), HasSubstr("missing precision"));
  EXPECT_THAT(error_of("{n:,_}", values), HasSubstr("Cannot specify both ',' and '_'"));
  EXPECT_THAT(error_of("{obj:,}", values), HasSubstr("Cannot specify ',' with 's'"));
  // A width of a million is refused as an error instead of producing that much padding.
  EXPECT_THAT(error_of("{n:1000000}", values), HasSubstr("width exceeds the limit"));
  // A failing field leaves no partial text behind: the caller gets no result.
  EXPECT_THAT(error_of("{obj} {measure:c}", values), HasSubstr("'measure'"));
}

// Python would take {a!r}, {a[0]} and {a:>{w}} with these values. Here a field is a key and a flat
// format, and the keys a, b and w are present so that a missing key is not what makes these fail.
TEST(FillTemplate, RejectsFieldFeaturesBeyondKeyAndSpec) {
  Json values = Json::parse(R"({"a": "text", "w": 5, "b": {"c": 1}})");
  for (const char* tmpl : {"{a!r}", "{a!s:>5}", "{b.c}", "{a[0]}", "{a:>{w}}", "{a{b}}"}) {
    EXPECT_THROW(fill_template(tmpl, values), TemplateError) << tmpl;
  }
  // An array has no keys to look up, so even a well-formed field fails.
  EXPECT_THROW(fill_template("{a}", Json::array({"x"})), TemplateError);
}

TEST(FillTemplate, OtherJsonValuesShowAsCompactJson) {
  Json values =
      Json::parse(R"({"t": true, "f": false, "z": null, "l": [1, 2.5, "x"], "o": {"k": 1}})");
  EXPECT_EQ(fill_template("{t} {f} {z} {l} {o}", values), R"(true false null [1,2.5,"x"] {"k":1})");
  // Such a value is laid out as its JSON text by the rules for texts: the precision cuts null to
  // "nu", and the width of 8 then leaves three spaces on each side.
  EXPECT_EQ(fill_template("[{t:>6}] [{z:^8.2}]", values), "[  true] [   nu   ]");
  // Python counts True as an integer and would print 1; here a boolean is not a number.
  EXPECT_THROW(fill_template("{t:d}", values), TemplateError);
}

// ---------------------------------------------------------------------------
// The corpus of template_corpus.h against what filling gave when it was
// recorded: a digest of every chunk of cases, and some cases verbatim.

struct CorpusChunk {
  // The number of the chunk, not of its first case: chunk 2 covers cases 2000 to 2999.
  size_t index;
  // Digest of the templates and values themselves, kept apart from that of their outcomes so a
  // mismatch can be put down to one or the other.
  uint64_t inputs;
  uint64_t results;
};
struct CorpusCase {
  // The place in the whole set. FillsAsRecorded walks these rows in step with its cases, so they
  // must be in ascending order.
  size_t index;
  std::string_view tmpl;
  bool error;
  std::string_view text;
};
#define CORPUS_CHUNK(index, inputs, results) {index, inputs, results},
#define CORPUS_CASE(index, tmpl, error, text)
const CorpusChunk CORPUS_CHUNKS[] = {
#include "template_corpus.inc"
};
#undef CORPUS_CHUNK
#undef CORPUS_CASE
// The texts may hold a NUL ({v:c} of 0), so their length comes from the literal.
#define CORPUS_CHUNK(index, inputs, results)
// Both arguments must be string literals: sizeof then counts their bytes and the closing NUL,
// which the - 1 drops. On a pointer it would give the size of the pointer.
#define CORPUS_CASE(index, tmpl, error, text)              \
  {index, std::string_view(tmpl, sizeof(tmpl) - 1), error, \
   std::string_view(text, sizeof(text) - 1)},
const CorpusCase CORPUS_CASES[] = {
#include "template_corpus.inc"
};
#undef CORPUS_CHUNK
#undef CORPUS_CASE

// Serves the texts of a JSON object as views, the way the workers serve an
// evaluation's fields, and its other members as JSON.
class TextViewValues final : public TemplateValues {
 public:
  // Holds a reference, so the JSON must outlive this object and whatever find has returned.
  explicit TextViewValues(const Json& values) : values_(values) {}
  std::optional<TemplateValue> find(std::string_view key) const override {
    // About one in a hundred random cases has an array or null for its values; there every key is
    // simply missing.
    if (!values_.is_object()) return std::nullopt;
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    // A view of the string inside the JSON, and below a reference to the member: neither copies
    // the value.
    if (it->is_string()) return std::string_view(it->get_ref<const std::string&>());
    return std::cref(*it);
  }

 private:
  const Json& values_;
};

// Runs a fill and makes its text or the message of its TemplateError an Outcome, so that failures
// are compared and recorded like results. Other exceptions pass through and fail the test.
template <typename Fill>
template_corpus::Outcome outcome_of(Fill&& fill) {
  try {
    return {false, fill()};
  } catch (const TemplateError& e) {
    return {true, e.what()};
  }
}

// The corpus holds a text with cut UTF-8, on which a strict dump would throw; replacing the bad
// bytes lets such a case be shown.
std::string describe(size_t index, const template_corpus::Case& c) {
  return "case " + std::to_string(index) + ": template " + template_corpus::literal_of(c.tmpl) +
         " values " + c.values.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const template_corpus::Outcome& o) {
  return std::string(o.error ? "error " : "text ") + template_corpus::literal_of(o.text);
}

// Fills a case from JSON; every fourth case also into the end of a text from
// the same values served as views, and every fourth through fill_template,
// failing when they disagree. Returns what the first gave. Taking the other
// ways on a quarter of the set each keeps it fast enough under ASan.
template_corpus::Outcome fill_every_way(size_t index, const template_corpus::Case& c,
                                        int& disagreements) {
  const Template compiled(c.tmpl);
  auto json = outcome_of([&] { return compiled.fill(c.values); });
  // What the append way should give. The text already in the output must survive, so "x" from JSON
  // becomes "filled: before x"; an error is expected to carry its message alone.
  const template_corpus::Outcome expected_append{
      json.error, json.error ? json.text : "filled: before " + json.text};
  // Starts as the expected outcome, so a case that skips this way counts as agreeing; wrapper
  // below does the same with json.
  template_corpus::Outcome appended = expected_append;
  if (index % 4 == 1) {
    appended = outcome_of([&] {
      std::string out = "before ";
      compiled.fill_into(out, TextViewValues(c.values));
      return out;
    });
    // Added after the fill and to a success alone, to match the form of expected_append.
    if (!appended.error) appended.text.insert(0, "filled: ");
  }
  auto wrapper =
      index % 4 == 3 ? outcome_of([&] { return fill_template(c.tmpl, c.values); }) : json;
  // The counter goes up just when the ways disagree. It belongs to the caller and runs across all
  // cases, so a broad break reports five of them and not thousands.
  if ((appended != expected_append || wrapper != json) && ++disagreements <= 5) {
    ADD_FAILURE() << describe(index, c) << "\n  Template::fill(Json): " << describe(json)
                  << "\n  fill_into from text views: " << describe(appended)
                  << "\n  fill_template: " << describe(wrapper);
  }
  return json;
}

// Goes through every chunk even once some fail: the chunks that fail, and
// the verbatim cases among them, together say where filling changed.
TEST(TemplateCorpus, FillsAsRecorded) {
  namespace tc = template_corpus;
  // 120000 cases in chunks of 1000 make 120 rows. With fewer rows the loop below would pass while
  // leaving cases untested.
  ASSERT_EQ(std::size(CORPUS_CHUNKS), tc::CASE_COUNT / tc::CHUNK_SIZE)
      << "template_corpus.inc is not a record of this set";
  // A cursor that moves through the verbatim rows once, alongside the case index.
  const CorpusCase* verbatim = std::begin(CORPUS_CASES);
  std::vector<size_t> changed_cases, changed_chunks;
  std::vector<std::string> differences;
  int disagreements = 0;
  for (const CorpusChunk& chunk : CORPUS_CHUNKS) {
    tc::Digest inputs, results;
    // Lets the end of the chunk tell whether any verbatim case in it differed.
    const size_t differences_before = differences.size();
    for (size_t i = chunk.index * tc::CHUNK_SIZE; i < (chunk.index + 1) * tc::CHUNK_SIZE; ++i) {
      tc::Case c = tc::make_case(i);
      // The index and the length of the template go into the digest as well as the bytes, so text
      // moving between neighbouring cases changes it.
      tc::add_case(inputs, i, c);
      tc::Outcome o = fill_every_way(i, c, disagreements);
      tc::add_outcome(results, i, o);
      if (verbatim != std::end(CORPUS_CASES) && verbatim->index == i) {
        tc::Outcome recorded{verbatim->error, std::string(verbatim->text)};
        // The template is compared too, which shows a changed generator in readable form.
        if (o != recorded || c.tmpl != verbatim->tmpl) {
          differences.push_back("chunk " + std::to_string(chunk.index) + ", " + describe(i, c) +
                                "\n  recorded: " + describe(recorded) +
                                "\n  now:      " + describe(o));
        }
        // Moves on whether or not the case matched; otherwise one difference would leave the
        // cursor behind and the later rows unchecked.
        ++verbatim;
      }
    }
    // Outcomes of different inputs say nothing about filling, so a chunk whose cases changed is
    // listed as that and its results are not judged.
    if (inputs.value() != chunk.inputs) {
      changed_cases.push_back(chunk.index);
    } else if (results.value() != chunk.results || differences.size() > differences_before) {
      changed_chunks.push_back(chunk.index);
    }
  }
  // A row out of order, or with an index past the last case, would stall the cursor before the
  // end.
  EXPECT_EQ(verbatim, std::end(CORPUS_CASES)) << "a verbatim case beyond the set";
  EXPECT_THAT(changed_cases, testing::IsEmpty())
      << "chunks whose cases are not those recorded: template_corpus.h changed";
  if (!changed_chunks.empty()) {
    std::string shown;
    for (size_t k = 0; k < differences.size() && k < 5; ++k) shown += differences[k] + "\n";
    ADD_FAILURE() << changed_chunks.size() << " of " << std::size(CORPUS_CHUNKS)
                  << " chunks fill otherwise than recorded: "
                  << testing::PrintToString(changed_chunks) << "\nof the " << differences.size()
                  << " differing cases kept verbatim, the first:\n"
                  << shown;
  }
}

// Writes template_corpus.inc from the filling of the day; run it only with a
// filling you trust, with TEMPLATE_CORPUS_OUT=tests/rule/template_corpus.inc
// and --gtest_also_run_disabled_tests --gtest_filter=TemplateCorpus.DISABLED_Record
TEST(TemplateCorpus, DISABLED_Record) {
  namespace tc = template_corpus;
  const char* path = std::getenv("TEMPLATE_CORPUS_OUT");
  // Must come before the stream is opened, since a null path may not be passed to it.
  ASSERT_NE(path, nullptr) << "set TEMPLATE_CORPUS_OUT to the file to write";
  // Binary mode keeps line ends as written on every platform.
  std::ofstream out(path, std::ios::binary);
  out << "// Written by TemplateCorpus.DISABLED_Record (template_test.cpp): what filling\n"
         "// gave for each case of template_corpus.h. Re-record only from a filling\n"
         "// known to be right.\n"
         "// CORPUS_CHUNK(chunk, FNV-1a of its cases, FNV-1a of their outcomes)\n"
         "// CORPUS_CASE(case, template, is_error, text or error message)\n"
         "// clang-format off\n";
  // Case rows are gathered here while chunk rows go straight to the file, so they follow the
  // chunks as one block, in the ascending order the reading test needs.
  std::string cases;
  int disagreements = 0;
  for (size_t chunk = 0; chunk < tc::CASE_COUNT / tc::CHUNK_SIZE; ++chunk) {
    tc::Digest inputs, results;
    for (size_t i = chunk * tc::CHUNK_SIZE; i < (chunk + 1) * tc::CHUNK_SIZE; ++i) {
      tc::Case c = tc::make_case(i);
      tc::add_case(inputs, i, c);
      // Recording compares the ways of filling too, so a disagreement marks this run as failed
      // although the file is still written.
      tc::Outcome o = fill_every_way(i, c, disagreements);
      tc::add_outcome(results, i, o);
      // Takes cases 0, 397, 794 and so on. One with a long text gets no row, which the reader
      // tolerates because it matches rows by index; the digest still covers it.
      if (i % tc::VERBATIM_EVERY == 0 && o.text.size() <= tc::VERBATIM_MAX_TEXT) {
        cases += "CORPUS_CASE(" + std::to_string(i) + ", " + tc::literal_of(c.tmpl) + ", " +
                 (o.error ? "true" : "false") + ", " + tc::literal_of(o.text) + ")\n";
      }
    }
    // Large enough for any chunk number: with 20 digits for it and 16 for each digest the row is
    // 81 characters and a NUL.
    char line[96];
    std::snprintf(line, sizeof line, "CORPUS_CHUNK(%zu, 0x%016llxull, 0x%016llxull)\n", chunk,
                  static_cast<unsigned long long>(inputs.value()),
                  static_cast<unsigned long long>(results.value()));
    out << line;
  }
  out << cases;
  // A path that could not be opened leaves the stream failed through all the writes, and shows
  // here.
  ASSERT_TRUE(out.good());
}

// ---------------------------------------------------------------------------
// Compiled templates

// A compiled template keeps the faults of its text until filling reaches
// them, so the first fault from the left is the one raised, as when every
// fill read the text afresh.
TEST(CompiledTemplate, RaisesTheFirstFaultFromTheLeft) {
  const Json absent = Json::parse(R"({"n": 5, "t": "x", "f": 1.5})");
  const Json present = Json::parse(R"({"missing": 1, "n": 5, "t": "x", "f": 1.5})");
  struct Case {
    const char* tmpl;
    // One row parses its values in place. Brace initialization ties that temporary to this
    // reference and keeps it alive as long as the array.
    const Json& values;
    const char* error;
  };
  // The first two rows share a text. With the key absent the missing key is raised; with it
  // present filling gets past the field, and the lone brace at offset 10 is next. In the same way
  // 1114112, which is 0x110000, fails as a character, while 5 passes and the empty field at offset
  // 6 is raised.
  const Case cases[] = {
      {"{missing} {", absent, "Missing key 'missing' for the template"},
      {"{missing} {", present, "Unpaired '{' at offset 10 of the template"},
      {"{n:.2} }", present,
       "Cannot format the field 'n' with '.2': Precision not allowed in integer format specifier"},
      {"{f:.2} }", present, "Single '}' at offset 7 of the template"},
      {"{n:c} {}", Json::parse(R"({"n": 1114112})"),
       "Cannot format the field 'n' with 'c': %c arg not in range(0x110000)"},
      {"{n:c} {}", present, "Empty field name at offset 6 of the template: fields must name a key"},
      // One format, refused or not by each kind of value.
      {"{t:+.1f}", present,
       "Cannot format the field 't' with '+.1f': Unknown format code 'f' for a text value"},
      {"{n:+.1f}{x}", present, "Missing key 'x' for the template"},
      {"{n:+c}", present,
       "Cannot format the field 'n' with '+c': Sign not allowed with integer format specifier 'c'"},
      {"{f:+c}", present,
       "Cannot format the field 'f' with '+c': Unknown format code 'c' for a float value"},
  };
  for (const Case& c : cases) {
    // Compiling a faulty text does not throw; the error comes out of fill.
    const Template compiled(c.tmpl);
    EXPECT_EQ(outcome_of([&] { return compiled.fill(c.values); }),
              (template_corpus::Outcome{true, c.error}))
        << c.tmpl << " with " << c.values.dump();
  }
}

TEST(CompiledTemplate, FaultIsTheTextsOwn) {
  // The format "xx" earlier in the text is passed over because its refusal depends on a value; the
  // conversion is the first fault the text has by itself.
  EXPECT_EQ(Template("a {b:xx} {c!r} }").fault(),
            "Conversions are not supported in the field 'c!...'");
  EXPECT_EQ(Template("}{").fault(), "Single '}' at offset 0 of the template");
  // No kind of value takes "xx", but that is for the value to find out.
  EXPECT_EQ(Template("{b:xx} {{}}").fault(), std::nullopt);
  EXPECT_EQ(Template().fault(), std::nullopt);
}

// Copies and moves of a template hold no views into the one they came from.
TEST(CompiledTemplate, CopiesOutliveTheOriginal) {
  const char* text = "{{{a:>3}}} {b:+.2f} {c:#x} {z:d}";
  // Held by pointer so that it can be destroyed before the copies are used; a view into its text
  // would then dangle.
  auto original = std::make_unique<Template>(std::string(text));
  Template copy = *original;
  Template assigned;
  assigned = *original;
  // The move comes last because it may leave the original without its content.
  Template moved = std::move(*original);
  original.reset();
  for (const Template* t : {&copy, &assigned, &moved}) {
    EXPECT_EQ(t->text(), text);
    EXPECT_EQ(t->fill(Json::parse(R"({"a": "x", "b": 2.5, "c": 7, "z": 1})")), "{  x} +2.50 0x7 1");
    // The key and, in the next check, the format are quoted in the errors, so these texts too must
    // come from the copy's own storage.
    EXPECT_EQ(outcome_of([&] { return t->fill(Json::parse(R"({"a": "x", "b": 2.5, "c": 7})")); }),
              (template_corpus::Outcome{true, "Missing key 'z' for the template"}));
    // The fields before z accept an empty text and zeros, so filling gets as far as the one that
    // fails.
    EXPECT_EQ(
        outcome_of([&] { return t->fill(Json::parse(R"({"a": "", "b": 0, "c": 0, "z": "t"})")); }),
        (template_corpus::Outcome{
            true,
            "Cannot format the field 'z' with 'd': Unknown format code 'd' for a text value"}));
  }
  EXPECT_EQ(Template().fill(Json::object()), "");
}

}  // namespace

}  // namespace talmer
