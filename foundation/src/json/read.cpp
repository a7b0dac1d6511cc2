// The reader: strict RFC 8259 text into a nlohmann value, with the refusals and number kinds
// described in json.h.
#include "foundation/src/json/json.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/src/json/json_internal.h"

namespace foundation::json {

struct ReportRowMemo::State {
  // A row's text with its hash, which a read computes once for the lookup and the hand-back.
  struct Key {
    std::string_view text;
    std::size_t hash = 0;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const { return a.text == b.text; }
  };
  // An element of the outermost array: its place in the text, and its size when it is an object
  // (0 otherwise); `hashed` when `hash` is its text's; `id` the id of its value (0: no row).
  struct Span {
    std::size_t at = 0;
    std::size_t size = 0;
    std::size_t hash = 0;
    std::uint64_t id = 0;
    bool hashed = false;
  };
  // A row handed back and the id it was read with.
  struct Kept {
    nlohmann::json value;
    std::uint64_t id = 0;
  };
  static std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

  std::vector<std::string> names;  // the kept names of the last read
  std::string text;                // the last text read
  std::vector<Span> spans;         // its outermost array's elements
  // The rows handed back, by their text (views of `text`), and the text of each by its place in
  // the array (empty where none was kept): a report mostly lists its rows in the same order.
  std::unordered_map<Key, Kept, KeyHash, KeyEqual> rows;
  std::vector<Key> by_index;
  std::size_t reused = 0;
  // The row ids of the last read's outermost array, and that array (the value the ids name
  // until it is handed back or another read is made).
  std::vector<std::uint64_t> ids;
  const void* ids_of = nullptr;
};

namespace {
// Process-wide, so that no two row values read by any memo ever share an id.
std::atomic<std::uint64_t> row_id_sequence{0};
}  // namespace

namespace {

using detail::Position;
using detail::position_of;
using detail::utf8_length;
using detail::with_position;

struct PathEntry {
  const std::string* key = nullptr;  // member name, or null for an array element
  std::size_t index = 0;
};

std::string path_text(const std::vector<PathEntry>& path) {
  std::string out;
  for (const auto& e : path) {
    if (e.key != nullptr) {
      if (!out.empty()) out.push_back('.');
      out += *e.key;
    } else {
      out.push_back('[');
      out += std::to_string(e.index);
      out.push_back(']');
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether none of the eight bytes at `p` ends a run of plain text in a string: none is a control
// character, '"', '\\' or a byte of a multibyte character (0x80 and up).
inline bool plain_word(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  // A byte below n sets its high bit in (x - n * kOnes) & ~x, for bytes below 0x80 (which the
  // first test leaves).
  const auto below = [](std::uint64_t x, std::uint64_t n) { return (x - n * kOnes) & ~x & kHigh; };
  return ((w & kHigh) | below(w, 0x20) | below(w ^ (0x22 * kOnes), 1) |
          below(w ^ (0x5C * kOnes), 1)) == 0;
}

template <class Json>
class Parser {
 public:
  explicit Parser(std::string_view text, bool keep_repeated = false)
      : s_(text), keep_repeated_(keep_repeated) {}
  // Rows keep only the members `names` holds (see parse_rows in json.h).
  Parser(std::string_view text, std::span<const std::string_view> names)
      : s_(text), row_names_(names.begin(), names.end()), filter_rows_(true) {
    std::sort(row_names_.begin(), row_names_.end());
  }

  // The outermost object member by member (see parse_object_members in json.h).
  std::expected<bool, ParseError> run_members(const MemberSink& sink) {
    skip_ws();
    if (eof() || s_[pos_] != '{') {
      auto whole = run();
      if (!whole) return std::unexpected(std::move(whole.error()));
      return false;
    }
    ++pos_;
    skip_ws();
    if (eof()) return fail_members(pos_, "EOF while parsing an object");
    if (s_[pos_] != '}') {
      for (std::size_t index = 0;; ++index) {
        if (s_[pos_] != '"') return fail_members(pos_, "key must be a string");
        std::string key;
        if (!parse_string(key)) return std::unexpected(std::move(error_));
        skip_ws();
        if (eof()) return fail_members(pos_, "EOF while parsing an object");
        if (s_[pos_] != ':') return fail_members(pos_, "expected `:`");
        ++pos_;
        skip_ws();
        const std::size_t begin = pos_;
        Json value;
        path_.push_back({&key, index});
        const bool ok = parse_value(value, 1);
        path_.pop_back();
        if (!ok) return std::unexpected(std::move(error_));
        sink(std::move(key), std::move(value), s_.substr(begin, pos_ - begin));
        skip_ws();
        if (eof()) return fail_members(pos_, "EOF while parsing an object");
        if (s_[pos_] == '}') break;
        if (s_[pos_] != ',') return fail_members(pos_, "expected `,` or `}`");
        ++pos_;
        skip_ws();
        if (eof()) return fail_members(pos_, "EOF while parsing an object");
        if (s_[pos_] == '}') return fail_members(pos_, "trailing comma");
      }
    }
    ++pos_;
    skip_ws();
    if (pos_ < s_.size()) return fail_members(pos_, "trailing characters");
    return true;
  }

  // Rows of the outermost array whose text is one the memo holds are taken from it; the places
  // of its elements are noted for the memo.
  void use_memo(ReportRowMemo::State& memo) { memo_ = &memo; }
  std::vector<ReportRowMemo::State::Span> take_spans() { return std::move(spans_); }

  std::expected<Json, ParseError> run() {
    Json root;
    skip_ws();
    if (!parse_value(root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    if (pos_ < s_.size()) {
      fail(pos_, "trailing characters");
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  static constexpr bool kOrdered = std::is_same_v<Json, nlohmann::ordered_json>;

  bool fail(std::size_t at, std::string_view reason) {
    const Position p = position_of(s_, at);
    error_.message = with_position(reason, p);
    error_.line = p.line;
    error_.column = p.column;
    return false;
  }
  bool eof() const { return pos_ >= s_.size(); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (s_[pos_] != c) return fail(pos_, "expected ident");
      ++pos_;
    }
    return true;
  }

  bool parse_value(Json& out, std::size_t depth) {
    if (eof()) return fail(pos_, "EOF while parsing a value");
    switch (s_[pos_]) {
      case 'n':
        ++pos_;
        if (!literal("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++pos_;
        if (!literal("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++pos_;
        if (!literal("alse")) return false;
        out = false;
        return true;
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return parse_number(out);
        return fail(pos_, "expected value");
    }
  }

  bool parse_number(Json& out) {
    const std::size_t start = pos_;
    auto digit = [&] { return !eof() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (eof()) return fail(pos_, "EOF while parsing a value");
    if (!digit()) return fail(pos_, "invalid number");
    const std::size_t int_start = pos_;
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return fail(pos_, "invalid number");
    } else {
      while (digit()) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = 0, frac_end = 0;
    if (!eof() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (!digit()) return fail(pos_, "invalid number");
      frac_start = pos_;
      while (digit()) ++pos_;
      frac_end = pos_;
    }
    std::int64_t exp = 0;
    if (!eof() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      bool exp_negative = false;
      if (!eof() && (s_[pos_] == '+' || s_[pos_] == '-')) {
        exp_negative = s_[pos_] == '-';
        ++pos_;
      }
      if (eof()) return fail(pos_, "EOF while parsing a value");
      if (!digit()) return fail(pos_, "invalid number");
      while (digit()) {
        if (exp < 1'000'000'000) exp = exp * 10 + (s_[pos_] - '0');
        ++pos_;
      }
      if (exp_negative) exp = -exp;
    }
    const std::string_view token = s_.substr(start, pos_ - start);
    if (!is_float) {
      const std::string_view digits = s_.substr(int_start, int_end - int_start);
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (r.ec == std::errc{}) {
        if (!negative) {
          out = static_cast<typename Json::number_unsigned_t>(magnitude);
          return true;
        }
        // "-0" is a float so that its sign survives; below i64 min the value becomes a float.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
          out = static_cast<typename Json::number_integer_t>(
              magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude));
          return true;
        }
      }
    }
    double value = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
      // Decide between overflow and underflow from the decimal magnitude.
      std::int64_t magnitude_exp = 0;
      const std::string_view int_digits = s_.substr(int_start, int_end - int_start);
      if (int_digits != "0") {
        magnitude_exp = static_cast<std::int64_t>(int_digits.size());
      } else {
        std::size_t zeros = 0;
        while (frac_start + zeros < frac_end && s_[frac_start + zeros] == '0') ++zeros;
        magnitude_exp = -static_cast<std::int64_t>(zeros);
      }
      if (magnitude_exp + exp > 0) return fail(start, "number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{}) {
      return fail(start, "invalid number");
    }
    out = static_cast<typename Json::number_float_t>(value);
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail(pos_, "EOF while parsing a string");
      const int h = hex_value(s_[pos_]);
      if (h < 0) return fail(pos_, "invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  // At the opening quote; leaves pos_ after the closing quote.
  bool parse_string(std::string& out) {
    ++pos_;
    while (true) {
      // A run of plain ASCII goes over in one append: most texts are nothing else. The run is
      // measured eight bytes at a time while no byte of them ends it.
      const std::size_t run = pos_;
      while (s_.size() - pos_ >= 8 && plain_word(s_.data() + pos_)) pos_ += 8;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.data() + run, pos_ - run);
      if (eof()) return fail(pos_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) {
        return fail(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        if (eof()) return fail(pos_, "EOF while parsing a string");
        const char e = s_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return fail(pos_ - 1, "lone leading surrogate in hex escape");
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (eof()) return fail(pos_, "EOF while parsing a string");
              if (s_[pos_] != '\\') return fail(pos_, "unexpected end of hex escape");
              ++pos_;
              if (eof()) return fail(pos_, "EOF while parsing a string");
              if (s_[pos_] != 'u') return fail(pos_, "unexpected end of hex escape");
              ++pos_;
              std::uint32_t low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) {
                return fail(pos_ - 1, "lone leading surrogate in hex escape");
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail(pos_ - 1, "invalid escape");
        }
        continue;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_length(s_, pos_);
        if (n == 0) return fail(pos_, "invalid unicode code point");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
    }
  }

  // Where the object at pos_ ends, by its brackets outside strings; npos when the text ends
  // first. Only a guess to look up: what a memo holds was read whole before.
  std::size_t object_end() const {
    std::size_t depth = 0;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '"') {
        for (++i; i < s_.size() && s_[i] != '"'; ++i) {
          if (s_[i] == '\\') ++i;
        }
        if (i >= s_.size()) return std::string_view::npos;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }

  // A row of the outermost array taken from the memo, when the memo holds its text: reading it
  // would give that value and end after that text (it was read so before, at this depth, with
  // these names).
  // `span` has the hash of the text looked up, for the hand-back (when the row is read instead,
  // its text may end elsewhere: the caller keeps the hash only if it ends there).
  bool reuse_row(Json& out, ReportRowMemo::State::Span& span, std::size_t index) {
    if (memo_->rows.empty() || eof() || s_[pos_] != '{') return false;
    // First the row that stood at this place: the text must begin with its text.
    if (index < memo_->by_index.size()) {
      const ReportRowMemo::State::Key& key = memo_->by_index[index];
      if (!key.text.empty() && s_.size() - pos_ >= key.text.size() &&
          std::memcmp(s_.data() + pos_, key.text.data(), key.text.size()) == 0) {
        span.size = key.text.size();
        span.hash = key.hash;
        span.hashed = true;
        if (take(key, out, span)) return true;
      }
    }
    const std::size_t end = object_end();
    if (end == std::string_view::npos) return false;
    const std::string_view text = s_.substr(pos_, end - pos_);
    span.size = text.size();
    span.hash = ReportRowMemo::State::hash_of(text);
    span.hashed = true;
    return take({text, span.hash}, out, span);
  }

  // The row of `key` moved out of the memo, and the text read past it.
  bool take(const ReportRowMemo::State::Key& key, Json& out, ReportRowMemo::State::Span& span) {
    const auto it = memo_->rows.find(key);
    if (it == memo_->rows.end()) return false;
    out = std::move(it->second.value);
    span.id = it->second.id;
    memo_->rows.erase(it);
    ++memo_->reused;
    pos_ += key.text.size();
    return true;
  }

  bool parse_array(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
    const bool memo_rows = memo_ != nullptr && path_.empty();
    ++pos_;
    out = Json::array();
    auto& items = *out.template get_ptr<typename Json::array_t*>();
    skip_ws();
    if (eof()) return fail(pos_, "EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      items.emplace_back();
      path_.push_back({nullptr, items.size() - 1});
      ReportRowMemo::State::Span span{.at = pos_};
      const bool ok = (memo_rows && reuse_row(items.back(), span, items.size() - 1)) ||
                      parse_value(items.back(), depth);
      path_.pop_back();
      if (!ok) return false;
      if (memo_rows) {
        const bool row = items.back().is_object();
        const std::size_t size = row ? pos_ - span.at : 0;
        span.hashed = span.hashed && span.size == size;
        span.size = size;
        // A row taken keeps the id of its value; one read now is a value never seen before.
        if (row && span.id == 0) span.id = row_id_sequence.fetch_add(1) + 1;
        spans_.push_back(span);
      }
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(pos_, "expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing a list");
      if (s_[pos_] == ']') return fail(pos_, "trailing comma");
    }
  }

  // A row: an element of the outermost array, or of an array that is a member of the outermost
  // object.
  bool at_row() const {
    return (path_.size() == 1 && path_[0].key == nullptr) ||
           (path_.size() == 2 && path_[0].key != nullptr && path_[1].key == nullptr);
  }

  // Whether a row keeps `name`. `cursor` is the row's place in the kept names (the first one not
  // below the row's previous name): members mostly come in ascending order, so the place mostly
  // moves forward a step or two; a name not above the kept name before the place is searched for
  // afresh.
  bool kept_name(std::string_view name, std::size_t& cursor) const {
    const auto below = [](std::string_view a, std::string_view b) {
      // Member names are short: a byte loop is faster than a call of memcmp.
      const std::size_t n = std::min(a.size(), b.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
          return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
      }
      return a.size() < b.size();
    };
    if (cursor > 0 && !below(row_names_[cursor - 1], name)) {
      cursor = static_cast<std::size_t>(
          std::lower_bound(row_names_.begin(), row_names_.end(), name, below) - row_names_.begin());
    } else {
      while (cursor < row_names_.size() && below(row_names_[cursor], name)) ++cursor;
    }
    return cursor < row_names_.size() && row_names_[cursor] == name;
  }

  // A value read with every check and not kept; a plain string goes through one reused buffer.
  bool skip_value(std::size_t depth) {
    if (!eof() && s_[pos_] == '"') {
      skipped_text_.clear();
      return parse_string(skipped_text_);
    }
    Json dropped;
    return parse_value(dropped, depth);
  }

  // A name of a row that is not kept, read at [begin, end) of the text: refused when the row
  // dropped it already. The dropped names are held as read: a view of the text when the name has
  // no escape (the text then is the name; an escape always makes the text longer), else a copy.
  bool drop_name(const std::string& name, std::size_t begin, std::size_t end) {
    std::string_view held = s_.substr(begin, end - begin);
    if (held.size() != name.size()) held = escaped_names_.emplace_back(name);
    for (std::string_view seen : dropped_names_) {
      if (seen == held) return duplicate_member(name, end);
    }
    dropped_names_.push_back(held);
    return true;
  }

  bool parse_object(Json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail(pos_, "recursion limit exceeded");
    ++pos_;
    out = Json::object();
    auto& members = *out.template get_ptr<typename Json::object_t*>();
    // Ordered objects are vectors; past a few members, repeated names are found by hashing.
    std::unordered_set<std::string> seen;
    // A row of parse_rows stores only the kept members; the others are read and dropped.
    const bool row = filter_rows_ && at_row();
    if (row) {
      dropped_names_.clear();
      escaped_names_.clear();
    }
    skip_ws();
    if (eof()) return fail(pos_, "EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::size_t index = 0;
    std::size_t kept_cursor = 0;
    while (true) {
      if (s_[pos_] != '"') return fail(pos_, "key must be a string");
      const std::size_t key_begin = pos_ + 1;
      std::string key;
      if (!parse_string(key)) return false;
      const std::size_t key_end = pos_ - 1;
      Json* slot = nullptr;
      const std::string* stored_key = nullptr;
      if (row && !kept_name(key, kept_cursor)) {
        if (!drop_name(key, key_begin, key_end)) return false;
        dropped_key_ = std::move(key);
        stored_key = &dropped_key_;
      } else if constexpr (kOrdered) {
        // In the keeping mode the reader of the document judges repeated names.
        if (!keep_repeated_) {
          bool duplicate = false;
          if (members.size() < 16) {
            for (const auto& m : members) duplicate = duplicate || m.first == key;
            if (members.size() == 15) {
              for (const auto& m : members) seen.insert(m.first);
              seen.insert(key);
            }
          } else {
            duplicate = !seen.insert(key).second;
          }
          if (duplicate) return duplicate_member(key, key_end);
        }
        members.emplace_back(std::move(key), nullptr);
        slot = &members.back().second;
        stored_key = &members.back().first;
      } else {
        // Most texts list members in ascending order (every text this writer wrote does): the
        // hint at the end then places each one with a single comparison.
        const std::size_t before = members.size();
        const auto it = members.emplace_hint(members.end(), std::move(key), nullptr);
        if (members.size() == before) return duplicate_member(it->first, key_end);
        slot = &it->second;
        stored_key = &it->first;
      }
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] != ':') return fail(pos_, "expected `:`");
      ++pos_;
      skip_ws();
      path_.push_back({stored_key, index});
      const bool ok = slot != nullptr ? parse_value(*slot, depth) : skip_value(depth);
      path_.pop_back();
      if (!ok) return false;
      ++index;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail(pos_, "expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (eof()) return fail(pos_, "EOF while parsing an object");
      if (s_[pos_] == '}') return fail(pos_, "trailing comma");
    }
  }

  std::unexpected<ParseError> fail_members(std::size_t at, std::string_view reason) {
    fail(at, reason);
    return std::unexpected(std::move(error_));
  }

  bool duplicate_member(const std::string& key, std::size_t key_end) {
    fail(key_end, "duplicate field `" + key + "`");
    error_.duplicate_member = true;
    error_.path = path_text(path_);
    return false;
  }

  std::string_view s_;
  bool keep_repeated_ = false;
  std::size_t pos_ = 0;
  ParseError error_;
  std::vector<PathEntry> path_;
  // Rows (parse_rows): the kept names in ascending order, and buffers reused from row to row.
  std::vector<std::string_view> row_names_;
  bool filter_rows_ = false;
  std::string dropped_key_;
  std::string skipped_text_;
  std::vector<std::string_view> dropped_names_;
  std::deque<std::string> escaped_names_;
  ReportRowMemo::State* memo_ = nullptr;
  std::vector<ReportRowMemo::State::Span> spans_;
};

// Empties the containers below `value` and then `value`'s own; `depth` levels are above it.
void free_members(nlohmann::json& value, std::size_t depth) {
  if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    if (depth < kMaxDepth) {
      for (auto& [name, member] : members) {
        if (member.is_structured()) free_members(member, depth + 1);
      }
    }
    members.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    if (depth < kMaxDepth) {
      for (auto& item : items) {
        if (item.is_structured()) free_members(item, depth + 1);
      }
    }
    items.clear();
  }
}

}  // namespace

void free_value(nlohmann::json& value) {
  free_members(value, 0);
  value = nullptr;
}

std::expected<nlohmann::json, ParseError> parse(std::string_view text) {
  return Parser<nlohmann::json>(text).run();
}

std::expected<nlohmann::json, ParseError> parse_rows(std::string_view text,
                                                     std::span<const std::string_view> names) {
  return Parser<nlohmann::json>(text, names).run();
}

ReportRowMemo::ReportRowMemo() : state_(std::make_unique<State>()) {}
ReportRowMemo::~ReportRowMemo() {
  clear();
}

void ReportRowMemo::clear() {
  for (auto& [text, row] : state_->rows) free_value(row.value);
  state_->rows.clear();
  state_->ids.clear();
  state_->ids_of = nullptr;
  state_->by_index.clear();
  state_->spans.clear();
  state_->text.clear();
  state_->reused = 0;
}

std::size_t ReportRowMemo::reused() const {
  return state_->reused;
}

std::span<const std::uint64_t> ReportRowMemo::row_ids(const nlohmann::json& report) const {
  const State& m = *state_;
  const auto* items = report.get_ptr<const nlohmann::json::array_t*>();
  if (items == nullptr || items != m.ids_of || items->size() != m.ids.size()) return {};
  return m.ids;
}

void ReportRowMemo::hand_back(nlohmann::json& report) {
  State& m = *state_;
  m.ids.clear();
  m.ids_of = nullptr;
  if (report.is_array() && report.size() == m.spans.size()) {
    auto& items = report.get_ref<nlohmann::json::array_t&>();
    m.rows.reserve(items.size());
    m.by_index.assign(items.size(), {});
    const std::string_view text = m.text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const State::Span& span = m.spans[i];
      // A row of the same text twice is kept once (try_emplace leaves the other in place).
      if (span.size != 0 && items[i].is_object()) {
        const State::Key key{
            text.substr(span.at, span.size),
            span.hashed ? span.hash : State::hash_of(text.substr(span.at, span.size))};
        m.rows.try_emplace(key, State::Kept{std::move(items[i]), span.id});
        m.by_index[i] = key;
      }
    }
    // Handed back once: the places no longer name values.
    m.spans.clear();
  }
  free_value(report);
}

std::expected<nlohmann::json, ParseError> parse_rows(std::string_view text,
                                                     std::span<const std::string_view> names,
                                                     ReportRowMemo& memo) {
  ReportRowMemo::State& m = *memo.state_;
  const bool same_names = std::ranges::equal(m.names, names);
  if (!same_names) {
    memo.clear();
    m.names.assign(names.begin(), names.end());
  }
  m.reused = 0;
  m.ids.clear();
  m.ids_of = nullptr;
  Parser<nlohmann::json> parser(text, names);
  parser.use_memo(m);
  auto result = parser.run();
  // The rows not taken are of a text seen no more; the views of the last text go with it.
  for (auto& [row_text, row] : m.rows) free_value(row.value);
  m.rows.clear();
  m.by_index.clear();
  if (!result) {
    m.text.clear();
    m.spans.clear();
    return result;
  }
  m.text.assign(text);
  m.spans = parser.take_spans();
  if (const auto* items = result->get_ptr<const nlohmann::json::array_t*>()) {
    m.ids.reserve(m.spans.size());
    for (const auto& span : m.spans) m.ids.push_back(span.id);
    m.ids_of = items;
  }
  return result;
}

std::expected<bool, ParseError> parse_object_members(std::string_view text,
                                                     const MemberSink& member) {
  return Parser<nlohmann::json>(text).run_members(member);
}

std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text) {
  return Parser<nlohmann::ordered_json>(text).run();
}

std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text,
                                                                const ParseOptions& options) {
  return Parser<nlohmann::ordered_json>(text, options.repeated == RepeatedMembers::Keep).run();
}

}  // namespace foundation::json
