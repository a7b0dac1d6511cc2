// foundation/sqlite: a thin RAII wrapper over SQLite 3: connections, prepared statements with
// bound parameters, typed column reads and deferred transactions.
//
// BLOCKING: every call here does disk I/O and may wait up to the busy timeout for a lock. Never
// call it on an async (io_context) thread; run database work on the blocking pool with
// foundation::runtime::spawn_blocking.
//
// Every connection is opened read-write, created when missing, with URI file names allowed,
// extended result codes on and a busy timeout (5,000 ms unless told otherwise), and switched to
// WAL journaling unless the caller opts out (a database that keeps SQLite's rollback journal).
//
// Values reach SQL only as bound parameters (bind, bind_all); the SQL text given to prepare()
// and exec() is fixed text written in code, never built from values.
//
// Thread safety: a Connection and its Statements are used by one thread at a time (connections
// are opened without SQLite's own per-connection mutex). Separate connections to one file may
// be used from separate threads at once; SQLite's file locks and the busy timeout arbitrate.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace foundation::sqlite {

// A failed SQLite call. `code` is SQLite's extended result code (SQLITE_BUSY = 5,
// SQLITE_CONSTRAINT_PRIMARYKEY = 1555, ...), or SQLITE_MISMATCH / SQLITE_RANGE for a column or
// parameter of the wrong type or range. `message` reads "what: detail", for example
// "step: UNIQUE constraint failed: t.id".
struct Error {
  int code = 1;
  std::string message;
  // The database was locked by another connection past the busy timeout.
  [[nodiscard]] bool busy() const noexcept { return (code & 0xff) == 5 || (code & 0xff) == 6; }
};

template <class T = void>
using Result = std::expected<T, Error>;

struct OpenOptions {
  // Set journal_mode=WAL at open (it persists in the file).
  bool wal = true;
  std::chrono::milliseconds busy_timeout{5000};
  // Write the frames each transaction appends to the log with one write call rather than two per
  // page (buffered_log.h): for a writer whose commits hold many pages. The file is the same.
  bool buffered_log = false;
};

// The storage class of a column value in the current row.
enum class ColumnType { kInteger, kFloat, kText, kBlob, kNull };

class Statement;

class Connection {
 public:
  // Opens (creating when missing) the database at `path` with the options above. Errors: the
  // open's own (SQLITE_CANTOPEN for a missing folder, SQLITE_NOTADB, ...), or a failed pragma.
  [[nodiscard]] static Result<Connection> open(const std::string& path,
                                               const OpenOptions& options = {});

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection. Statements must be destroyed first; an open transaction is rolled
  // back by SQLite.
  ~Connection();

  // Runs a batch of one or more statements that take no parameters (schema scripts, pragmas).
  // Stops at the first failing statement.
  [[nodiscard]] Result<> exec(std::string_view sql);
  // Compiles one statement. The Statement must not outlive the connection.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);

  // Rowid of the last successful INSERT on this connection.
  [[nodiscard]] int64_t last_insert_rowid() const noexcept;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  [[nodiscard]] int64_t changes() const noexcept;
  // True while a transaction is open on this connection.
  [[nodiscard]] bool in_transaction() const noexcept;

  [[nodiscard]] sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based, as in "?1"). Integers of any width (an unsigned value
  // above INT64_MAX is SQLITE_RANGE), bool (0/1), float and double, text (string_view,
  // std::string, const char*), blobs (span of bytes), nullptr (NULL) and std::optional of those
  // (empty = NULL). Text and blobs are copied by SQLite.
  [[nodiscard]] Result<> bind(int index, std::nullptr_t);
  [[nodiscard]] Result<> bind(int index, double value);
  [[nodiscard]] Result<> bind(int index, float value) { return bind(index, double{value}); }
  [[nodiscard]] Result<> bind(int index, std::string_view value);
  [[nodiscard]] Result<> bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Result<> bind(int index, const char* value) {
    return bind(index, std::string_view(value));
  }
  [[nodiscard]] Result<> bind(int index, std::span<const std::byte> value);
  // Text bound without a copy, for bulk writes that rebind one statement per row: `value` must
  // stay alive and unchanged until the statement has run and is reset, rebound or destroyed.
  [[nodiscard]] Result<> bind_unowned(int index, std::string_view value);
  [[nodiscard]] Result<> bind_unowned(int index, const std::string& value) {
    return bind_unowned(index, std::string_view(value));
  }
  [[nodiscard]] Result<> bind_unowned(int index, const std::optional<std::string>& value) {
    if (!value) return bind(index, nullptr);
    return bind_unowned(index, std::string_view(*value));
  }
  template <std::integral T>
  [[nodiscard]] Result<> bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return range_error(index);
    }
    return bind_int64(index, static_cast<int64_t>(value));
  }
  template <class T>
  [[nodiscard]] Result<> bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }

  // Resets the statement and binds `args` to parameters 1..N in order.
  template <class... Args>
  [[nodiscard]] Result<> bind_all(const Args&... args) {
    if (auto r = reset(); !r) return r;
    int index = 0;
    Result<> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Runs the statement to its next row: true when a row is ready to read, false when the
  // statement has finished.
  [[nodiscard]] Result<bool> step();
  // Steps until the statement finishes (INSERT, UPDATE, DELETE, DDL); rows are ignored.
  [[nodiscard]] Result<> run();
  // Rewinds the statement for another run and clears its bindings.
  [[nodiscard]] Result<> reset();

  [[nodiscard]] int column_count() const noexcept;
  [[nodiscard]] ColumnType column_type(int index) const noexcept;
  [[nodiscard]] std::string_view column_name(int index) const noexcept;

  // Reads column `index` (0-based) of the current row as T, checking the stored type:
  //   integers (any width): an INTEGER that fits T, else SQLITE_RANGE; bool: an INTEGER;
  //   double: an INTEGER or a FLOAT; std::string and std::string_view: TEXT; std::vector<
  //   std::byte>: a BLOB (or TEXT, as its bytes); std::optional<U>: NULL as nothing, else as U.
  // Any other stored type, or NULL for a non-optional T, is SQLITE_MISMATCH. A string_view
  // lives until the next step(), reset() or destruction of the statement.
  template <class T>
  [[nodiscard]] Result<T> column(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  [[nodiscard]] Result<> bind_int64(int index, int64_t value);
  [[nodiscard]] Result<> range_error(int index) const;
  [[nodiscard]] Result<int64_t> column_int64(int index) const;
  [[nodiscard]] Result<double> column_double(int index) const;
  [[nodiscard]] Result<std::string_view> column_text(int index) const;
  [[nodiscard]] Result<std::vector<std::byte>> column_blob(int index) const;
  [[nodiscard]] Error column_error(int index, const char* expected, int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// An open deferred transaction (BEGIN). Destroying it without commit() rolls it back, so an
// early return on an error path leaves the database as it was.
class Transaction {
 public:
  // Errors: the BEGIN's (for example a transaction already open on the connection).
  [[nodiscard]] static Result<Transaction> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits. On failure (SQLITE_BUSY past the timeout, a deferred constraint, a full disk) the
  // transaction is rolled back before the error is returned, so nothing half-done remains.
  [[nodiscard]] Result<> commit();
  // Rolls back now.
  [[nodiscard]] Result<> rollback();

 private:
  explicit Transaction(Connection& c) noexcept : conn_(&c) {}
  Connection* conn_;  // null once finished
};

// Runs `work(connection)` inside a deferred transaction; `work` returns Result<T>. Commits when
// it succeeds and yields its value; rolls back and yields its error when it fails, or the
// commit's error.
template <class F>
[[nodiscard]] auto with_transaction(Connection& connection, F&& work)
    -> std::invoke_result_t<F&, Connection&> {
  using R = std::invoke_result_t<F&, Connection&>;
  auto tx = Transaction::begin(connection);
  if (!tx) return R(std::unexpect, std::move(tx.error()));
  R result = work(connection);
  if (!result) return result;  // ~Transaction rolls back
  if (auto c = tx->commit(); !c) return R(std::unexpect, std::move(c.error()));
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
}  // namespace detail

template <class T>
Result<T> Statement::column(int index) const {
  if constexpr (detail::is_optional<T>::value) {
    if (column_type(index) == ColumnType::kNull) return T{};
    auto v = column<typename T::value_type>(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = column_int64(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = column_int64(index);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v))
      return std::unexpected(column_error(index, "a value in range", 25 /* SQLITE_RANGE */));
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = column_double(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return column_text(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto v = column_text(index);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::string(*v);
  } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
    return column_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

}  // namespace foundation::sqlite
