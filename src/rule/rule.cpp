/*
 * Turns loosely typed JSON records into typed rules and overrides, and keeps the results for
 * reuse. The helpers that read a part throw on bad input; read_record catches that and stores the
 * text in a Checked, so one bad key leaves the other parts readable. make_rule runs the parts
 * needed before the query and then those a series needs, while make_override does the same for one
 * direction's thresholds. RuleCache compares record texts to decide when make_rule must run again,
 * and its TemplatePool lets rules with equal texts share a compiled template. A listing is a run
 * of RuleCache::get calls closed by end_listing.
 */
#include "rule/rule.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "rule/check_result.h"
#include "rule/evaluation.h"

namespace talmer {

namespace {

// The member `key` of `object` (named `what` in the fault), or its fault.
Checked<const Json*> member(const Json& object, const char* key, const char* what) {
  // The pointer returned on success refers into `object`, so it is good only while that object
  // lives unchanged.
  if (!object.is_object())
    return Checked<const Json*>::fault(std::string(what) + " is not a JSON object");
  auto it = object.find(key);
  if (it == object.end())
    return Checked<const Json*>::fault(std::string(what) + " has no \"" + key + "\"");
  return &*it;
}

// What `read` makes of `value`, or the fault it throws.
template <class T, class Read>
Checked<T> read_record(const Json& value, Read read) {
  // Catching std::exception takes in the JSON library's own errors as well as Error, so both end
  // up as the part's fault text.
  try {
    return read(value);
  } catch (const std::exception& e) {
    return Checked<T>::fault(e.what());
  }
}

// What `read` makes of the member `key`, or the first fault on the way.
template <class T, class Read>
Checked<T> read_member(const Json& object, const char* key, const char* what, Read read) {
  // get() rethrows a missing member's fault inside read_record, so a missing key and an unreadable
  // value end the same way.
  return read_record<T>(object, [&](const Json& o) { return read(*member(o, key, what).get()); });
}

std::string text_of(const Json& v, const char* what) {
  if (!v.is_string()) throw Error(std::string(what) + " is not a text");
  return v.get<std::string>();
}

Checked<std::string> text_member(const Json& object, const char* key, const char* what,
                                 const char* text_what) {
  return read_member<std::string>(object, key, what,
                                  [&](const Json& v) { return text_of(v, text_what); });
}

Checked<SharedTemplate> template_member(const Json& object, const char* key, const char* what,
                                        const char* text_what, TemplatePool* pool) {
  return read_member<SharedTemplate>(object, key, what, [&](const Json& v) {
    std::string text = text_of(v, text_what);
    return pool ? pool->get(text) : std::make_shared<const Template>(text);
  });
}

std::string filled_query(const Json& rule) {
  Json values = Json::object();
  for (auto [key, field] : {std::pair{"query_interval", "interval"},
                            {"warning", "warning"},
                            {"critical", "critical"}}) {
    // Values go in as the record holds them, without read_number, and query_interval is known to
    // the template as interval. An absent key is left out of the values and is no fault at this
    // step.
    if (auto it = rule.find(key); it != rule.end()) values[field] = *it;
  }
  return Template(text_of(*member(rule, "query", "the rule").get(), "the rule's query"))
      .fill(values);
}

// The rule's message template named `key` under "messages", or `fallback`.
Template message_or(const Json& rule, const char* key, const char* fallback) {
  // An absent or non-object messages falls back quietly here; a message that is present but not a
  // text throws.
  if (auto messages = rule.find("messages"); messages != rule.end() && messages->is_object()) {
    if (auto it = messages->find(key); it != messages->end()) {
      if (!it->is_string()) throw Error(std::string("messages.") + key + " is not a text");
      return Template(it->get_ref<const std::string&>());
    }
  }
  return Template(fallback);
}

std::optional<NodataRule> nodata_of(const Json& rule) {
  auto it = rule.find("nodata_secs");
  if (it == rule.end()) return std::nullopt;
  NodataRule out;
  const Json& secs = *it;
  // Text such as "60" is refused here, unlike the thresholds that go through read_number. Both
  // ends count: 1 and 3599 pass.
  if (!secs.is_number() || !(secs.get<double>() >= 1 && secs.get<double>() <= NODATA_SECS_MAX))
    throw Error("nodata_secs is not a number from 1 to 3599: " + secs.dump());
  out.secs = secs.get<double>();
  if (auto state = rule.find("nodata_state"); state != rule.end()) {
    if (*state == "warning")
      out.rc = 1;
    else if (*state != "critical")
      throw Error("nodata_state is neither \"critical\" nor \"warning\": " + state->dump());
  }
  out.message = message_or(rule, "nodata", "{obj} sent no data for {silent_secs} s");
  try {
    // A trial fill with sample values, so a template that cannot be filled becomes a fault of the
    // rule now instead of when an object falls silent.
    nodata_message(out, "name", "host", "obj", out.secs + 1);
  } catch (const std::exception& e) {
    throw Error(std::string("messages.nodata cannot be filled: ") + e.what());
  }
  return out;
}

// Throws when `clear`, the clear value named `key`, lies beyond `threshold`
// (named `threshold_name`) in the direction `d`.
void check_clear_side(const std::string& key, const Json& clear, const std::string& threshold_name,
                      double threshold, Direction d) {
  // Equality is allowed: for above with threshold 80, clear values 75 and 80 pass and 85 throws. A
  // value beyond the threshold would hold nothing, since a measure crossing it crosses the
  // threshold too.
  double c = clear.get<double>();
  if (d == Direction::above && c > threshold)
    throw Error(key + " " + clear.dump() + " is above " + threshold_name);
  if (d == Direction::below && c < threshold)
    throw Error(key + " " + clear.dump() + " is below " + threshold_name);
}

// A clear threshold of a record: absent, or a JSON number.
const Json* clear_member(const Json& record, const std::string& key) {
  // An explicit null counts as present and throws; only a missing key means no clear threshold.
  auto it = record.find(key);
  if (it == record.end()) return nullptr;
  if (!it->is_number()) throw Error(key + " is not a number: " + it->dump());
  return &*it;
}

FlapLimits flapping_of(const Json& rule, const Json& flapping) {
  auto bad = [&] {
    return Error("flapping is not {\"low\": L, \"high\": H} with numbers 0 <= L < H <= 100: " +
                 flapping.dump());
  };
  if (!flapping.is_object()) throw bad();
  // A missing key becomes null, which the number test below refuses.
  const Json& low = flapping.value("low", Json());
  const Json& high = flapping.value("high", Json());
  if (!low.is_number() || !high.is_number()) throw bad();
  FlapLimits out{low.get<double>(), high.get<double>(), Template()};
  // low must be strictly under high, so 20 and 50 pass while 50 and 50 are refused.
  if (!(0 <= out.low && out.low < out.high && out.high <= 100)) throw bad();
  out.message = message_or(rule, "flapping", "{obj} is flapping: {percent}% state change");
  return out;
}

RuleQuiet quiet_of(const Json& rule) {
  RuleQuiet out;
  if (auto it = rule.find("alert_new_normal"); it != rule.end()) {
    if (!it->is_boolean()) throw Error("alert_new_normal is not true or false: " + it->dump());
    out.alert_new_normal = it->get<bool>();
  }
  if (auto it = rule.find("flapping"); it != rule.end()) out.flapping = flapping_of(rule, *it);
  Direction d = direction_of(rule.value("alert_threshold", Json()));
  for (auto [key, threshold_key, clear] :
       {std::tuple{"warning_clear", "warning", &out.warning_clear},
        std::tuple{"critical_clear", "critical", &out.critical_clear}}) {
    if (d == Direction::none) break;  // a rule that crosses nothing ignores them
    const Json* c = clear_member(rule, key);
    if (!c) continue;
    *clear = c->get<double>();
    // The clear value is stored before it is checked; if the check throws, the whole RuleQuiet is
    // dropped and quiet holds the fault.
    double threshold = 0;
    try {
      threshold = read_number(rule.value(threshold_key, Json()), threshold_key);
    } catch (const std::exception&) {
      continue;  // the rule's series are spoiled by it anyway
    }
    // A warning of 80 with warning_clear 85 under above gives "warning_clear 85 is above the
    // warning threshold 80.0".
    check_clear_side(key, *c,
                     std::string("the ") + threshold_key + " threshold " + Json(threshold).dump(),
                     threshold, d);
  }
  // Must follow the loop above: the sample offers a clear threshold to the template just when the
  // rule has one in force.
  if (out.flapping) {
    Evaluation sample;
    sample.name = sample.host = sample.obj = "sample";
    sample.critical = sample.warning = 0.0;
    if (out.warning_clear) sample.warning_clear = *out.warning_clear;
    if (out.critical_clear) sample.critical_clear = *out.critical_clear;
    try {
      flapping_message(*out.flapping, sample, 50);
    } catch (const std::exception& e) {
      throw Error(std::string("messages.flapping cannot be filled: ") + e.what());
    }
  }
  return out;
}

// The parts an item reads before its query.
void prepare_parts(const Json& rule, Rule& out) {
  // The three are read independently, and `rule` is an object here because make_rule swaps in an
  // empty one otherwise.
  out.query = read_record<std::string>(rule, filled_query);
  out.nodata = read_record<std::optional<NodataRule>>(rule, nodata_of);
  out.quiet = read_record<RuleQuiet>(rule, quiet_of);
}

// The parts each series reads.
void series_parts(const Json& rule, TemplatePool* pool, Rule& out) {
  out.name = text_member(rule, "name", "the rule", "the rule's name");
  Checked<const Json*> fields = member(rule, "fields", "the rule");
  if (!fields.ok()) out.fields_fault = *fields.fault();
  static const Json no_fields;
  // Without usable fields the reads go on against a null value, so value_column, host and
  // objectname each get a fault of their own.
  const Json& f = fields.ok() ? *fields.get() : no_fields;
  out.value_column = read_member<Json>(f, "value", "fields", [](const Json& v) { return v; });
  out.host = text_member(f, "hostname", "fields", "fields.hostname");
  out.objectname = template_member(f, "objectname", "fields", "fields.objectname", pool);
  out.critical = read_member<double>(rule, "critical", "the rule", [](const Json& v) {
    return read_number(v, "the critical threshold");
  });
  out.warning = read_member<double>(rule, "warning", "the rule", [](const Json& v) {
    return read_number(v, "the warning threshold");
  });
  // direction_of does not throw, so the fault here is a missing key; an unknown value reads as
  // Direction::none.
  out.direction = read_member<Direction>(rule, "alert_threshold", "the rule", direction_of);
  // STATE_NAMES is indexed by rc, so its order must match the result codes. A bad message for one
  // state leaves the others usable.
  for (int rc = 0; rc < 3; ++rc) {
    out.messages[rc] =
        read_member<SharedTemplate>(rule, "messages", "the rule", [&](const Json& m) {
          // get() unwraps the inner Checked; its fault is thrown and caught again by the outer
          // read_member, text unchanged.
          return template_member(m, STATE_NAMES[rc], "messages", "the message", pool).get();
        });
  }
  out.alert_duration =
      read_member<double>(rule, "alert_duration_secs", "the rule",
                          [](const Json& v) { return read_number(v, "alert_duration_secs"); });
}

}  // namespace

Direction direction_of(const Json& alert_threshold) {
  if (alert_threshold.is_string()) {
    const auto& s = alert_threshold.get_ref<const std::string&>();
    // The match is exact, so "Above" or a non-text value gives none.
    if (s == "above") return Direction::above;
    if (s == "below") return Direction::below;
  }
  return Direction::none;
}

double read_number(const Json& value, const char* what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    const char* begin = s.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    while (end && *end && std::isspace(static_cast<unsigned char>(*end))) ++end;
    bool hex = s.find_first_of("xX") != std::string::npos;
    // strtod skips leading blanks and the loop skips trailing ones, so " 93.5 " reads as 93.5.
    // "93.5%" leaves text over, empty text moves nothing, and "0x10" is refused although strtod
    // may parse it.
    if (end != begin && end && *end == '\0' && !hex) return d;
  }
  throw Error(std::string(what) + " is not a number: " + value.dump());
}

long long whole_seconds(double secs) {
  // NaN fails both range tests, so it must be dealt with before the cast.
  if (std::isnan(secs)) return 0;
  // The largest long long, 2^63 - 1, has no exact double, so the test is against 2^63 with >=.
  // Casting a value out of range would be undefined.
  constexpr double TWO_TO_63 = 9223372036854775808.0;
  if (secs >= TWO_TO_63) return std::numeric_limits<long long>::max();
  if (secs <= -TWO_TO_63) return std::numeric_limits<long long>::min();
  return static_cast<long long>(secs);
}

std::string nodata_message(const NodataRule& nodata, const std::string& name,
                           const std::string& host, const std::string& obj, double silent_secs) {
  Json values = Json::object();
  values["name"] = name;
  values["host"] = host;
  values["obj"] = obj;
  values["silent_secs"] = whole_seconds(silent_secs);
  return nodata.message.fill(values);
}

const std::string* Rule::prepare_fault() const {
  // The list order decides which fault is reported. The pointer refers into this Rule.
  for (const std::string* fault : {query.fault(), nodata.fault(), quiet.fault()}) {
    if (fault) return fault;
  }
  return nullptr;
}

Rule make_rule(const Json& record, TemplatePool* pool) {
  static const Json empty = Json::object();
  const Json& rule = record.is_object() ? record : empty;
  Rule out;
  prepare_parts(rule, out);
  series_parts(rule, pool, out);
  if (!record.is_object()) {
    out.query = Checked<std::string>::fault("the rule is not a JSON object");
    out.fields_fault = "the rule is not a JSON object";
  }
  // A missing key is read as null here, so the fault says it is not a number, whereas
  // alert_duration says the rule lacks the key.
  out.watch_alert_duration = read_record<double>(rule, [](const Json& r) {
    return read_number(r.value("alert_duration_secs", Json()), "alert_duration_secs");
  });
  return out;
}

bool counts_as_override(const Json& r) {
  if (r.is_null()) return false;
  if (r.is_boolean()) return r.get<bool>();
  if (r.is_number()) return r.get<double>() != 0;
  // Non-empty text counts whatever it says, even "0" or "false".
  if (r.is_string()) return !r.get_ref<const std::string&>().empty();
  if (r.is_array() || r.is_object()) return !r.empty();
  return true;
}

namespace {

OverridePair override_pair(const Json& record, Direction direction) {
  const char* w = direction == Direction::above ? "upper_warning" : "lower_warning";
  const char* c = direction == Direction::above ? "upper_critical" : "lower_critical";
  // The Checked is a temporary, but the pointer it held leads into `record`, so the reference
  // stays good.
  const Json& ow = *member(record, w, "the override").get();
  const Json& oc = *member(record, c, "the override").get();
  // Thresholds must be JSON numbers here; text that holds a number is accepted in a rule but not
  // in an override.
  if (!ow.is_number() || !oc.is_number())
    throw Error("the override holds a value that is not a number");
  OverridePair out{ow, oc, nullptr, nullptr};
  for (auto [threshold_key, threshold, clear] :
       {std::tuple{w, &ow, &out.warning_clear}, std::tuple{c, &oc, &out.critical_clear}}) {
    // The key is built from the threshold's own, for example upper_warning_clear for
    // upper_warning.
    const std::string key = std::string(threshold_key) + "_clear";
    const Json* value = clear_member(record, key);
    if (!value) continue;
    check_clear_side(key, *value, std::string(threshold_key) + " " + threshold->dump(),
                     threshold->get<double>(), direction);
    *clear = *value;
  }
  return out;
}

}  // namespace

std::optional<Override> make_override(const Json& record, Direction direction) {
  if (!counts_as_override(record)) return std::nullopt;
  Override out;
  out.text = record.dump();
  // The text is kept even without a pair, and apply_override then leaves the evaluation's
  // thresholds alone.
  if (direction == Direction::none) return out;
  out.pair = read_record<OverridePair>(
      record, [direction](const Json& r) { return override_pair(r, direction); });
  return out;
}

std::shared_ptr<const Rule> RuleCache::get(const std::string& name, const Json& record) {
  std::string text = record.dump();
  auto it = rules_.find(name);
  if (it == rules_.end()) it = rules_.emplace(name, Entry{}).first;
  Entry& e = it->second;
  e.asked = true;
  if (!e.rule || e.record != text) {
    // Replacing the pointer leaves work items that share the old rule untouched. The record text
    // is stored afterwards, so an exception here means the rule is made again next time.
    e.rule = std::make_shared<const Rule>(make_rule(record, &templates_));
    e.record = std::move(text);
  }
  return e.rule;
}

void RuleCache::end_listing() {
  // Dropping unasked rules comes first, so templates that only they held are released in the same
  // call. A second call with no get between would empty the cache.
  std::erase_if(rules_, [](auto& entry) { return !entry.second.asked; });
  for (auto& [name, e] : rules_) e.asked = false;
  templates_.forget_unused();
}

SharedTemplate TemplatePool::get(std::string_view text) {
  // The transparent comparator looks up the view without building a string; one is made only for a
  // new text.
  auto it = templates_.find(text);
  if (it == templates_.end())
    it = templates_.emplace(std::string(text), std::make_shared<const Template>(text)).first;
  return it->second;
}

// A count of 1 means the pool alone holds the template. It cannot rise meanwhile, as new copies
// then come only from get on this same thread; a copy dropped late elsewhere just delays removal
// to a later call.
void TemplatePool::forget_unused() {
  // A rule queued to a worker still holds its templates.
  std::erase_if(templates_, [](auto& entry) { return entry.second.use_count() == 1; });
}

}  // namespace talmer
