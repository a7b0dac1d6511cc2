/*
 * Splits delimited text into records and writes fields back in the same quoted syntax. A call to
 * Reader::next() resumes at pos_, stores each field in the Record as an offset and a size, and
 * moves pos_ past the line end only once the whole record is accepted. The offsets count from the
 * caller's text, or from the record's scratch buffer for fields that had to be unescaped. The
 * first error is kept in error_ and ends the reading. Header copies the names out of one record
 * and turns a name into an index that works on later records.
 */
#include "foundation/src/csv/csv.h"

#include <array>
#include <cstring>

namespace foundation::csv {
namespace {

// Line breaks inside [p, end): LF, CR LF and a lone CR each count once.
std::size_t count_line_breaks(const char* p, const char* end) {
  // In a CR LF pair the CR is passed over and the LF counts, so "a\r\nb\rc" gives 2. The byte at
  // end is not read; a CR in last place counts by itself.
  std::size_t n = 0;
  for (; p < end; ++p) {
    if (*p == '\n') {
      ++n;
    } else if (*p == '\r' && (p + 1 == end || p[1] != '\n')) {
      ++n;
    }
  }
  return n;
}

const char* error_text(Error::Code code) {
  switch (code) {
    case Error::Code::kUnterminatedQuote:
      return "unterminated quoted field";
    case Error::Code::kTextAfterQuote:
      return "text after closing quote";
    case Error::Code::kInvalidUtf8:
      return "invalid UTF-8";
  }
  return "malformed record";
}

}  // namespace

std::vector<std::string> Record::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

Reader::Reader(std::string_view text, Options options) : text_(text), options_(options) {
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed. The
  // quote gets no entry because it matters only as a field's first byte, which next() tests before
  // it scans.
  stop_[static_cast<unsigned char>(options_.delimiter)] = true;
  stop_['\r'] = true;
  stop_['\n'] = true;
  if (options_.skip_bom && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

std::expected<bool, Error> Reader::fail(Error::Code code, std::size_t line) {
  error_ =
      Error{code, line,
            std::string("csv: ") + error_text(code) + " in record at line " + std::to_string(line)};
  return std::unexpected(*error_);
}

std::expected<bool, Error> Reader::next(Record& record) {
  if (error_) return std::unexpected(*error_);
  record.spans_.clear();
  record.scratch_.clear();
  record.base_ = text_.data();

  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* p = begin + pos_;

  if (options_.skip_blank_lines) {
    while (p < end && (*p == '\r' || *p == '\n')) {
      if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
      ++p;
      ++line_;
    }
  }
  if (p == end) {
    pos_ = text_.size();
    return false;
  }

  const char delim = options_.delimiter;
  // Quoted fields advance line_ while they are read, so the starting line is kept apart for
  // record.line_ and for errors.
  const std::size_t record_line = line_;
  const char* const record_start = p;
  record.line_ = record_line;

  for (;;) {
    if (p < end && *p == '"') {
      const char* field = ++p;
      bool doubled = false;
      const char* close;
      for (;;) {
        close = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        if (close == nullptr) return fail(Error::Code::kUnterminatedQuote, record_line);
        // A pair of quotes belongs to the field, so the search goes on behind it. For the text
        // """" the quote at offset 1 pairs with the one at 2, the one at 3 closes, and the field
        // becomes a single quote.
        if (close + 1 < end && close[1] == '"') {
          doubled = true;
          p = close + 2;
          continue;
        }
        break;
      }
      line_ += count_line_breaks(field, close);
      if (doubled) {
        // Stored as an offset, not a pointer, because scratch_ may move its buffer as later fields
        // are added to it.
        std::size_t off = record.scratch_.size();
        for (const char* q = field; q < close; ++q) {
          record.scratch_.push_back(*q);
          if (*q == '"') ++q;  // the second of a doubled pair
        }
        record.spans_.push_back({off, record.scratch_.size() - off, true});
      } else {
        record.spans_.push_back({static_cast<std::size_t>(field - begin),
                                 static_cast<std::size_t>(close - field), false});
      }
      p = close + 1;
      if (p < end && *p == delim) {
        ++p;
        continue;
      }
      if (p < end && *p != '\r' && *p != '\n') {
        return fail(Error::Code::kTextAfterQuote, record_line);
      }
    } else {
      const char* field = p;
      while (p < end && !stop_[static_cast<unsigned char>(*p)]) ++p;
      record.spans_.push_back(
          {static_cast<std::size_t>(field - begin), static_cast<std::size_t>(p - field), false});
      // A delimiter always promises one more field: "a," yields "a" and then an empty field, since
      // the next turn starts at the end of the text and takes this same branch.
      if (p < end && *p == delim) {
        ++p;
        continue;
      }
    }
    // At a line end or the end of the text: the record is complete.
    break;
  }
  // Taken before p steps over the line end, so the UTF-8 check covers the record's raw bytes,
  // quotes included, and nothing after them.
  const char* record_end = p;
  if (p < end) {
    if (*p == '\r' && p + 1 < end && p[1] == '\n') ++p;
    ++p;
    ++line_;
  }
  if (options_.validate_utf8 &&
      !is_valid_utf8(
          std::string_view(record_start, static_cast<std::size_t>(record_end - record_start)))) {
    return fail(Error::Code::kInvalidUtf8, record_line);
  }
  pos_ = static_cast<std::size_t>(p - begin);
  return true;
}

Header::Header(const Record& record) : names_(record.to_strings()) {}

std::optional<std::size_t> Header::index(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Header::index_any(
    std::initializer_list<std::string_view> aliases) const noexcept {
  // The order of the aliases decides, not that of the columns: with columns "mail", "email" and
  // aliases "email", "mail" the result is 1.
  for (std::string_view a : aliases) {
    if (auto i = index(a)) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> Header::get(const Record& record,
                                            std::string_view name) const noexcept {
  auto i = index(name);
  if (!i) return std::nullopt;
  return record.get(*i);
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII text, which is left to the
      // bytewise steps below. Fewer than eight remaining bytes go there too.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // n is the number of continuation bytes, cp the code point built so far, and min the smallest
    // value that needs this length.
    std::size_t n;
    unsigned cp;
    unsigned min;
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      unsigned cc = p[i];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The bytes E2 82 AC build 0x2, 0x82, 0x20AC, which passes min 0x800. C0 80 builds 0, below
    // min 0x80, and is refused as overlong.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

void append_field(std::string& out, std::string_view field, char delimiter) {
  bool quote = false;
  for (char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_record(std::string& out, std::span<const std::string_view> fields, char delimiter,
                   std::string_view line_end) {
  if (fields.size() == 1 && fields[0].empty()) {
    out.append("\"\"");
  } else {
    // The delimiter goes before every field but the first, so no fields at all produce just the
    // line end.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 0) out.push_back(delimiter);
      append_field(out, fields[i], delimiter);
    }
  }
  out.append(line_end);
}

}  // namespace foundation::csv
