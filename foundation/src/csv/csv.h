// foundation/csv: an RFC 4180 reader over an in-memory buffer, a header helper, and a writer.
//
// Syntax read: fields separated by a delimiter (',' by default); records ended by CR, LF or
// CR LF; a field may be enclosed in double quotes, and then holds delimiters, line ends and
// doubled quotes ("") standing for one quote. A quote inside an unquoted field is taken as an
// ordinary character. A UTF-8 byte-order mark at the very start is skipped and blank lines are
// skipped (both by default). Cells are never trimmed. Records may have any number of fields;
// checking counts is the caller's business.
//
// Cost: the reader does not copy fields. An unquoted field, and a quoted field without doubled
// quotes, is a view into the caller's buffer; only a quoted field with doubled quotes is
// unescaped, into the record's own scratch space. Reusing one Record across next() calls
// reuses its storage, so reading a large document allocates only while the widest record grows.
//
// Thread safety: a Reader and a Record are used by one thread at a time; the functions are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace foundation::csv {

struct Options {
  char delimiter = ',';
  bool skip_bom = true;
  bool skip_blank_lines = true;
  // Refuse a record whose bytes are not valid UTF-8 (kInvalidUtf8).
  bool validate_utf8 = true;
};

struct Error {
  enum class Code {
    kUnterminatedQuote,  // a quoted field runs to the end of the text
    kTextAfterQuote,     // a closing quote followed by something other than a delimiter or line end
    kInvalidUtf8,
  };
  Code code = Code::kUnterminatedQuote;
  std::size_t line = 0;  // 1-based line where the bad record starts
  std::string message;   // "csv: <what> in record at line <n>"
};

// One record. Its fields are views valid until the next Reader::next() into this record, and
// no longer than the text the reader reads.
class Record {
 public:
  [[nodiscard]] std::size_t size() const noexcept { return spans_.size(); }
  [[nodiscard]] bool empty() const noexcept { return spans_.empty(); }
  // Field i; i must be below size().
  [[nodiscard]] std::string_view operator[](std::size_t i) const noexcept {
    const Span& s = spans_[i];
    return {(s.owned ? scratch_.data() : base_) + s.offset, s.size};
  }
  // Field i, or nothing when the record is shorter.
  [[nodiscard]] std::optional<std::string_view> get(std::size_t i) const noexcept {
    if (i >= spans_.size()) return std::nullopt;
    return (*this)[i];
  }
  // 1-based line of the text where the record starts.
  [[nodiscard]] std::size_t line() const noexcept { return line_; }
  // All fields, copied into owned strings.
  [[nodiscard]] std::vector<std::string> to_strings() const;

 private:
  friend class Reader;
  struct Span {
    std::size_t offset;
    std::size_t size;
    bool owned;  // in scratch_ (unescaped) rather than in the text
  };
  const char* base_ = nullptr;
  std::vector<Span> spans_;
  std::string scratch_;
  std::size_t line_ = 0;
};

// Reads records one at a time from `text`, which must outlive the reader and its records.
class Reader {
 public:
  explicit Reader(std::string_view text, Options options = {});

  // Reads the next record into `record`. Yields true when a record was read, false at the end
  // of the text. An Error stops the reader: it is returned again by every later call.
  [[nodiscard]] std::expected<bool, Error> next(Record& record);

  // Bytes of the text consumed so far.
  [[nodiscard]] std::size_t offset() const noexcept { return pos_; }

 private:
  std::expected<bool, Error> fail(Error::Code code, std::size_t line);

  std::string_view text_;
  Options options_;
  std::array<bool, 256> stop_{};  // bytes that end an unquoted field
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::optional<Error> error_;
};

// Column names of a header record, looked up by exact (byte-for-byte) name. Look a column up
// once and index records with the result; lookups scan the names.
class Header {
 public:
  Header() = default;
  explicit Header(const Record& record);
  explicit Header(std::vector<std::string> names) : names_(std::move(names)) {}

  [[nodiscard]] std::size_t size() const noexcept { return names_.size(); }
  [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
  // Index of the first column named `name`.
  [[nodiscard]] std::optional<std::size_t> index(std::string_view name) const noexcept;
  // Index of the first column carrying any of `aliases` (the first alias in the list that is
  // present wins), for files whose columns go by several names.
  [[nodiscard]] std::optional<std::size_t> index_any(
      std::initializer_list<std::string_view> aliases) const noexcept;
  // The field of `record` under column `name`; nothing when there is no such column or the
  // record is shorter.
  [[nodiscard]] std::optional<std::string_view> get(const Record& record,
                                                    std::string_view name) const noexcept;

 private:
  std::vector<std::string> names_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends one field, quoted (with inner quotes doubled) when it holds the delimiter, a quote,
// CR or LF.
void append_field(std::string& out, std::string_view field, char delimiter = ',');
// Appends the fields joined by the delimiter, then `line_end`. A record of one empty field is
// written as "" so that it does not read back as a blank line.
void append_record(std::string& out, std::span<const std::string_view> fields, char delimiter = ',',
                   std::string_view line_end = "\n");

}  // namespace foundation::csv
