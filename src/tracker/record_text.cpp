// A record's JSON text and a TrackedObject, each made straight from the
// other: from_text decodes without the document a full decode builds and
// from_json copies out of (only the record's data is built as a value), and
// to_text writes the text dump() would write without building the document
// first. RecordReader reads a well-formed record with simdjson, whose
// validating parser is several times faster than the document's lexer, and
// leaves every other text to from_text. All sit on every observation of the
// workers' batches.
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_reader.h"
#include "tracker/statetracker.h"

namespace talmer {

namespace {

// The members from_json reads, in the order it checks them.
enum Member : std::uint8_t {
  ID,
  TRACK_START,
  LAST_CHANGE,
  LAST_TOUCHED,
  STATE,
  DATA,
  RULE,
  NODATA,
  HISTORY,
  FLAPPING,
  SENT,
  PENDING
};
constexpr const char* MEMBER_NAMES[] = {"id",      "track_start", "last_change", "last_touched",
                                        "state",   "data",        "rule",        "nodata",
                                        "history", "flapping",    "sent",        "pending"};
constexpr int NO_MEMBER = -1;

// The kind of the value a member had the last time it appeared.
enum class Kind : std::uint8_t { absent, text, number, integer, boolean, other };

// The parser's events turned into a TrackedObject. Every event returns true,
// so the parser reads on to the end and refuses what a full decode refuses;
// parse_error rethrows the parser's own exception. finish() then judges the
// members as from_json does.
class RecordTextHandler {
 public:
  explicit RecordTextHandler(TrackedObject& out) : out_(out) {}

  bool null() {
    return scalar(Kind::other, [] { return Json(); });
  }
  bool boolean(bool v) {
    flag_ = v;
    return scalar(Kind::boolean, [v] { return Json(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    number_ = static_cast<double>(v);
    integer_ = v;
    return scalar(Kind::integer, [v] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    number_ = static_cast<double>(v);
    integer_ = v > 2 ? 3 : static_cast<std::int64_t>(v);  // only sent reads it: 0 to 2
    return scalar(Kind::integer, [v] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    number_ = v;
    return scalar(Kind::number, [v] { return Json(v); });
  }
  bool string(Json::string_t& v) {
    text_ = &v;
    return scalar(Kind::text, [&v] { return Json(v); });
  }
  bool binary(Json::binary_t&) { return true; }  // not in JSON text

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    if (!building_.empty()) {
      data_key_ = k;
    } else if (depth_ == 1 && top_is_object_) {
      member_ = NO_MEMBER;
      for (int m = ID; m <= PENDING; ++m) {
        if (k == MEMBER_NAMES[m]) member_ = m;
      }
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

  /// Throws the RecordError from_json throws for the same document.
  void finish() {
    if (!top_is_object_) throw RecordError("not a tracked-object record: not a JSON object");
    need(ID, Kind::text, "text");
    need(TRACK_START, Kind::number, "number");
    need(LAST_CHANGE, Kind::number, "number");
    need(LAST_TOUCHED, Kind::number, "number");
    need(STATE, Kind::text, "text");
    if (seen_[RULE] != Kind::absent) {
      need(RULE, Kind::text, "text");
      out_.rule = std::move(rule_);
    }
    if (seen_[NODATA] != Kind::absent && seen_[NODATA] != Kind::boolean)
      throw RecordError("not a tracked-object record: nodata is not true or false");
    if (seen_[HISTORY] != Kind::absent) {
      need(HISTORY, Kind::text, "text");
      out_.history = std::move(history_);
    }
    if (seen_[FLAPPING] != Kind::absent && seen_[FLAPPING] != Kind::boolean)
      throw RecordError("not a tracked-object record: flapping is not true or false");
    if (seen_[SENT] != Kind::absent) {
      if (seen_[SENT] != Kind::integer || sent_ < 0 || sent_ > 2)
        throw RecordError("not a tracked-object record: sent is not 0, 1 or 2");
      out_.sent = static_cast<int>(sent_);
    }
    if (seen_[PENDING] != Kind::absent && seen_[PENDING] != Kind::boolean)
      throw RecordError("not a tracked-object record: pending is not true or false");
  }

 private:
  void need(Member m, Kind kind, const char* what) const {
    Kind seen = seen_[m] == Kind::integer ? Kind::number : seen_[m];  // an integer is a number
    if (seen == Kind::absent)
      throw RecordError(std::string("not a tracked-object record: no ") + MEMBER_NAMES[m]);
    if (seen != kind) {
      throw RecordError(std::string("not a tracked-object record: ") + MEMBER_NAMES[m] +
                        " is not a " + what);
    }
  }

  // Puts a value built inside data where the document would have it: the
  // last of a repeated key replaces the earlier one in its place.
  Json& place(Json&& value) {
    Json& parent = *building_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    Json& slot = parent[data_key_];
    slot = std::move(value);
    return slot;
  }

  template <class Make>
  bool scalar(Kind kind, Make make) {
    if (!building_.empty()) {
      place(make());
    } else if (depth_ == 1 && member_ != NO_MEMBER) {
      keep(kind, make);
    }
    return true;
  }

  // A scalar value of a member of the record.
  template <class Make>
  void keep(Kind kind, Make make) {
    const int m = member_;
    member_ = NO_MEMBER;
    seen_[m] = kind;
    if (m == DATA) {
      out_.data = make();
    } else if (kind == Kind::text) {
      if (m == ID) out_.id = *text_;
      if (m == STATE) out_.state = *text_;
      if (m == RULE) rule_ = *text_;
      if (m == HISTORY) history_ = *text_;
    } else if (kind == Kind::number || kind == Kind::integer) {
      if (m == TRACK_START) out_.track_start = number_;
      if (m == LAST_CHANGE) out_.last_change = number_;
      if (m == LAST_TOUCHED) out_.last_touched = number_;
      if (m == SENT) sent_ = integer_;
    } else if (kind == Kind::boolean && m == NODATA) {
      out_.nodata = flag_;
    } else if (kind == Kind::boolean && m == FLAPPING) {
      out_.flapping = flag_;
    } else if (kind == Kind::boolean && m == PENDING) {
      out_.pending = flag_;
    }
  }

  bool open(Json&& empty) {
    if (!building_.empty()) {
      building_.push_back(&place(std::move(empty)));
    } else if (depth_ == 0) {
      top_is_object_ = empty.is_object();
    } else if (depth_ == 1 && member_ != NO_MEMBER) {
      seen_[member_] = Kind::other;
      if (member_ == DATA) {
        out_.data = std::move(empty);
        building_.push_back(&out_.data);
      }
      member_ = NO_MEMBER;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (!building_.empty()) building_.pop_back();
    return true;
  }

  TrackedObject& out_;
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  int member_ = NO_MEMBER;  ///< the member whose value comes next at depth 1
  Kind seen_[PENDING + 1] = {};
  std::string rule_;
  std::string history_;
  std::int64_t sent_ = 0;
  // The scalar being reported.
  double number_ = 0;
  std::int64_t integer_ = 0;
  bool flag_ = false;
  const std::string* text_ = nullptr;
  // The open values inside data, innermost last, and the key of the next one.
  std::vector<Json*> building_;
  std::string data_key_;
};

}  // namespace

std::string TrackedObject::to_text() const {
  std::string out;
  out.reserve(160 + id.size() + state.size());
  // The document's own writer, member by member: numbers, texts and data
  // come out exactly as dump() writes them.
  nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char>(out), ' ');
  auto member = [&](std::string_view key) {
    out += out.empty() ? "{\"" : ",\"";
    out += key;
    out += "\":";
  };
  auto value = [&](const Json& v) { writer.dump(v, false, false, 0); };
  auto text = [&](const std::string& v) { value(Json(v)); };
  member("id");
  text(id);
  member("track_start");
  value(Json(track_start));
  member("last_change");
  value(Json(last_change));
  member("last_touched");
  value(Json(last_touched));
  member("state");
  text(state);
  member("data");
  value(data);
  if (rule) {
    member("rule");
    text(*rule);
  }
  if (nodata) {
    member("nodata");
    out += "true";
  }
  if (history) {
    member("history");
    text(*history);
  }
  if (flapping) {
    member("flapping");
    out += "true";
  }
  if (sent) {
    member("sent");
    out += std::to_string(*sent);
  }
  if (pending) {
    member("pending");
    out += "true";
  }
  out += '}';
  return out;
}

TrackedObject TrackedObject::from_text(std::string_view text) {
  TrackedObject out;
  RecordTextHandler handler(out);
  check_json_depth(text);  // refused as parse_json refuses it
  Json::sax_parse(text, &handler);
  handler.finish();
  return out;
}

namespace {

namespace dom = simdjson::dom;

// The record is not one the fast read takes as it is: from_text decides.
struct NotPlain {};

// A number as the document's parser gives it.
double number_of(dom::element e) {
  switch (e.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(e.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      throw NotPlain{};
  }
}

std::string text_of(dom::element e) {
  if (!e.is_string()) throw NotPlain{};
  return std::string(e.get_string().value_unsafe());
}

bool flag_of(dom::element e) {
  if (!e.is_bool()) throw NotPlain{};
  return e.get_bool().value_unsafe();
}

// The record's members, the last of each; unset when absent.
struct Members {
  std::optional<dom::element> at[PENDING + 1];
};

TrackedObject plain_record(dom::element top) {
  if (!top.is_object()) throw NotPlain{};
  Members m;
  const dom::object members(top);
  for (dom::key_value_pair member : members) {
    for (int k = ID; k <= PENDING; ++k) {
      if (member.key == MEMBER_NAMES[k]) m.at[k] = member.value;
    }
  }
  for (int k : {ID, TRACK_START, LAST_CHANGE, LAST_TOUCHED, STATE}) {
    if (!m.at[k]) throw NotPlain{};
  }
  TrackedObject t;
  t.id = text_of(*m.at[ID]);
  t.track_start = number_of(*m.at[TRACK_START]);
  t.last_change = number_of(*m.at[LAST_CHANGE]);
  t.last_touched = number_of(*m.at[LAST_TOUCHED]);
  t.state = text_of(*m.at[STATE]);
  if (m.at[DATA]) t.data = json_value_of(*m.at[DATA]);
  if (m.at[RULE]) t.rule = text_of(*m.at[RULE]);
  if (m.at[NODATA]) t.nodata = flag_of(*m.at[NODATA]);
  if (m.at[HISTORY]) t.history = text_of(*m.at[HISTORY]);
  if (m.at[FLAPPING]) t.flapping = flag_of(*m.at[FLAPPING]);
  if (m.at[SENT]) {
    const dom::element sent = *m.at[SENT];
    if (sent.type() != dom::element_type::INT64) throw NotPlain{};
    const std::int64_t v = sent.get_int64().value_unsafe();
    if (v < 0 || v > 2) throw NotPlain{};
    t.sent = static_cast<int>(v);
  }
  if (m.at[PENDING]) t.pending = flag_of(*m.at[PENDING]);
  return t;
}

}  // namespace

TrackedObject RecordReader::read(std::string_view text) {
  dom::element top;
  if (json_.parse(text, top)) {
    try {
      return plain_record(top);
    } catch (const NotPlain&) {
      // from_text gives the verdict, with its own exception.
    }
  }
  return TrackedObject::from_text(text);
}

}  // namespace talmer
