#include "influx/answer_outline.h"

#include <iterator>

#include "base/json.h"

namespace talmer {

namespace {

// A character iterator over the answer that keeps its place in a pointer the
// outline handler reads: at every parser event the handler knows how far the
// parser has read. The parser reads no further than the token it reports,
// but for a number, after which it has read one character more.
class ReadingPlace {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit ReadingPlace(const char** at) : at_(at) {}
  const char& operator*() const { return **at_; }
  ReadingPlace& operator++() {
    ++*at_;
    return *this;
  }
  ReadingPlace operator++(int) {
    ++*at_;
    return *this;
  }
  bool operator==(const ReadingPlace& other) const { return *at_ == *other.at_; }
  bool operator!=(const ReadingPlace& other) const { return *at_ != *other.at_; }

 private:
  const char** at_;
};

// A character of a number, as the parser accepted it.
bool in_number(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Blanks and separators.
bool between_tokens(char c) {
  return c == ' ' || c == ',' || c == ':' || c == '\n' || c == '\t' || c == '\r';
}

// What a value of the answer is to an evaluation. A value the evaluation
// does not read is passed over, and so is all inside it.
enum class Role : std::uint8_t {
  other,
  answer,
  results,
  first_result,
  error,
  partial,
  series,      // the first result's "series"
  one_series,  // an element of it
  tags,
  columns,  // of the first series
  rows,     // "values"
  row,      // an element of "values"
};

// The parser's events, turned into the views of an AnswerOutline. Every
// event returns true, so the parser reads on to the end and refuses what a
// full parse refuses; parse_error rethrows the parser's own exception.
class OutlineHandler {
 public:
  OutlineHandler(std::string_view text, const char* const& read_to, AnswerOutline& out)
      : text_(text), read_to_(read_to), out_(out) {
    if (text.starts_with("\xEF\xBB\xBF")) after_ = 3;  // the parser skips a byte order mark
  }

  bool null() { return scalar(consumed()); }
  bool boolean(bool) { return scalar(consumed()); }
  bool number_integer(Json::number_integer_t) { return scalar(number_end()); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(number_end()); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(number_end()); }
  bool string(Json::string_t&) { return scalar(consumed()); }
  bool binary(Json::binary_t&) { return true; }  // not in JSON text

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& k) {
    after_ = consumed();
    const Frame& f = frames_.back();
    if (f.role == Role::answer) {
      key_role_ = k == "results" ? Role::results : Role::other;
    } else if (f.role == Role::first_result) {
      key_role_ = k == "error"     ? Role::error
                  : k == "partial" ? Role::partial
                  : k == "series"  ? Role::series
                                   : Role::other;
    } else if (f.role == Role::one_series) {
      const bool first = out_.series_list.size() == 1;
      key_role_ = k == "tags"               ? Role::tags
                  : k == "values"           ? Role::rows
                  : k == "columns" && first ? Role::columns
                                            : Role::other;
    } else {
      key_role_ = Role::other;
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  struct Frame {
    Role role;
    bool is_object;
    std::size_t begin;
    std::size_t elements = 0;
  };

  // Where the parser has read to.
  std::size_t consumed() const { return static_cast<std::size_t>(read_to_ - text_.data()); }

  // The end of the number that starts the value being reported.
  std::size_t number_end() const {
    std::size_t i = value_begin();
    while (i < text_.size() && in_number(text_[i])) ++i;
    return i;
  }

  // Where the value being reported starts: past the blanks and the separator
  // after the token before it.
  std::size_t value_begin() const {
    std::size_t i = after_;
    while (i < text_.size() && between_tokens(text_[i])) ++i;
    return i;
  }

  // The role of a value that starts now.
  Role next_role() {
    if (frames_.empty()) return Role::answer;
    Frame& f = frames_.back();
    if (f.is_object) return key_role_;
    const std::size_t index = f.elements++;
    switch (f.role) {
      case Role::results:
        return index == 0 ? Role::first_result : Role::other;
      case Role::series:
        return Role::one_series;
      case Role::rows:
        return Role::row;
      default:
        return Role::other;
    }
  }

  bool scalar(std::size_t end) {
    const std::size_t begin = value_begin();
    const Role role = next_role();
    started(role, false);
    finished(role, begin, end);
    after_ = end;
    return true;
  }

  bool open(bool is_object) {
    const std::size_t begin = value_begin();
    const Role role = next_role();
    started(role, is_object);
    frames_.push_back({role, is_object, begin});
    after_ = begin + 1;
    return true;
  }

  bool close() {
    const Frame f = frames_.back();
    frames_.pop_back();
    after_ = consumed();
    finished(f.role, f.begin, after_);
    return true;
  }

  // A value begins: a repeated member replaces all that came of the earlier one.
  void started(Role role, bool is_object) {
    switch (role) {
      case Role::results:
        out_.first_result = out_.error = out_.partial = out_.series = {};
        out_.series_list.clear();
        out_.first_columns = {};
        break;
      case Role::series:
        out_.series_list.clear();
        out_.first_columns = {};
        break;
      case Role::one_series:
        out_.series_list.emplace_back().is_object = is_object;
        break;
      case Role::rows:
        out_.series_list.back().rows = SeriesText::Rows::none;
        out_.series_list.back().last_row = {};
        break;
      default:
        break;
    }
  }

  void finished(Role role, std::size_t begin, std::size_t end) {
    const std::string_view value = text_.substr(begin, end - begin);
    switch (role) {
      case Role::answer:
        out_.answer = value;
        break;
      case Role::results:
        out_.results = value;
        break;
      case Role::first_result:
        out_.first_result = value;
        break;
      case Role::error:
        out_.error = value;
        break;
      case Role::partial:
        out_.partial = value;
        break;
      case Role::series:
        out_.series = value;
        break;
      case Role::tags:
        out_.series_list.back().tags = value;
        break;
      case Role::columns:
        out_.first_columns = value;
        break;
      case Role::row:
        out_.series_list.back().rows = SeriesText::Rows::some;
        out_.series_list.back().last_row = value;
        break;
      default:
        break;
    }
  }

  std::string_view text_;
  const char* const& read_to_;
  AnswerOutline& out_;
  std::vector<Frame> frames_;
  std::size_t after_ = 0;  ///< just past the last token reported
  Role key_role_ = Role::other;
};

}  // namespace

AnswerOutline outline_answer(std::string_view text) {
  check_json_depth(text);  // refused as parse_json refuses it
  AnswerOutline out;
  const char* read_to = text.data();
  const char* end = text.data() + text.size();
  OutlineHandler handler(text, read_to, out);
  Json::sax_parse(ReadingPlace(&read_to), ReadingPlace(&end), &handler);
  return out;
}

}  // namespace talmer
