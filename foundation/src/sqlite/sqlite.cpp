/*
 * Wraps the SQLite C API in owning Connection, Statement and Transaction objects that report
 * failures as Error values. A Connection is opened and configured, prepares Statements, and each
 * Statement is bound, stepped, read by column and reset before it is bound again. A Transaction
 * borrows the Connection and rolls back on destruction unless it was finished first. Column reads
 * are strict about type, where SQLite itself would convert silently.
 */
#include "foundation/src/sqlite/sqlite.h"

#include "foundation/src/sqlite/buffered_log.h"

#include <sqlite3.h>

#include <climits>

namespace foundation::sqlite {
namespace {

// Call this before any other call on the same connection, which could replace the message. `code`
// counts only when `db` is null; otherwise the code is the connection's extended one, for example
// SQLITE_BUSY_SNAPSHOT instead of plain SQLITE_BUSY.
Error make_error(sqlite3* db, int code, std::string_view what) {
  std::string msg(what);
  msg += ": ";
  // The connection's message belongs to its last failure; when there is no connection (open
  // failed to allocate one) use the code's generic text.
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{db ? sqlite3_extended_errcode(db) : code, std::move(msg)};
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "float";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking per connection, so one connection and its statements
  // must not be used by two threads at once. With URI, a path that begins with "file:" is parsed
  // as a URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A null name selects SQLite's default VFS.
  const char* vfs = options.buffered_log ? detail::buffered_log_vfs() : nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is copied out before the close.
    Error e = make_error(db, rc, "open " + path);
    sqlite3_close_v2(db);  // a handle is returned even on most failures
    return std::unexpected(std::move(e));
  }
  // From here `conn` owns the handle, and each early return below closes it.
  Connection conn(db);
  sqlite3_extended_result_codes(db, 1);
  auto ms = options.busy_timeout.count();
  // The timeout is an int of milliseconds: anything above 2147483647 (about 24.8 days) is cut to
  // that instead of wrapping to a negative number, which would turn waiting off.
  rc = sqlite3_busy_timeout(db, static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
  if (rc != SQLITE_OK) return std::unexpected(make_error(db, rc, "busy_timeout " + path));
  if (options.wal) {
    // journal_mode answers with the mode in force; a database that cannot use WAL (in memory)
    // answers something else.
    auto st = conn.prepare("PRAGMA journal_mode=WAL");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // An answer without a row becomes an empty string and so fails the comparison below like any
    // other mode.
    auto mode = *row ? st->column<std::string>(0) : Result<std::string>(std::string());
    if (!mode || *mode != "wal") {
      return std::unexpected(Error{SQLITE_ERROR, "journal_mode " + path + ": WAL not available"});
    }
  }
  return conn;
}

// sqlite3_close_v2 puts off the real close until the last statement is finalized, so a Statement
// that outlives its Connection object still has a valid handle.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

// The text may hold several statements; they run in order up to the first error, and rows they
// yield are discarded because no callback is given. Outside a transaction, statements before the
// failing one keep their effect.
Result<> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "exec"));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Checked first because the length is passed as an int, and the cast below would change a larger
  // size.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error{SQLITE_TOOBIG, "prepare: statement too long"});
  }
  // The explicit length means `sql` needs no terminator. Only the first statement in the text is
  // compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(make_error(db_, rc, "prepare"));
  }
  // SQLite reports success with no statement for blank or comment-only text; making that an error
  // means a returned Statement holds a real one.
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "prepare: empty statement"});
  return Statement(db_, stmt);
}

int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}
// Counts the rows of the most recently completed INSERT, UPDATE or DELETE, without those changed
// by triggers.
int64_t Connection::changes() const noexcept {
  return sqlite3_changes64(db_);
}
// Autocommit is off between BEGIN and the end of the transaction, so this also notices a rollback
// that SQLite made by itself.
bool Connection::in_transaction() const noexcept {
  return sqlite3_get_autocommit(db_) == 0;
}

// ---------------------------------------------------------------------------------------------
// Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

// Parameter indexes start at 1 in all bind methods. A statement that has been stepped must be
// reset first, or SQLite refuses with SQLITE_MISUSE.
Result<> Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

Result<> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// afterwards.
Result<> Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

Result<> Statement::bind_unowned(int index, std::string_view value) {
  // A null pointer would bind NULL: an empty view is empty text.
  const char* text = value.data() != nullptr ? value.data() : "";
  // SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until the parameter is
  // bound again, the bindings are cleared or the statement is finalized.
  int rc = sqlite3_bind_text64(stmt_, index, text, value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

Result<> Statement::bind(int index, std::span<const std::byte> value) {
  // An empty span may carry a null pointer, which sqlite3_bind_blob64 would store as NULL; the
  // zeroblob keeps it an empty blob.
  int rc = value.empty()
               ? sqlite3_bind_zeroblob(stmt_, index, 0)
               : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

Result<> Statement::bind_int64(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(make_error(db_, rc, "bind"));
  return {};
}

// No SQLite call has failed at this point, so the connection holds no message for it and the error
// is built by hand.
Result<> Statement::range_error(int index) const {
  return std::unexpected(
      Error{SQLITE_RANGE, "bind: parameter " + std::to_string(index) + ": integer out of range"});
}

// True means a row is ready and its columns can be read until the next step or reset; false means
// the statement has finished.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset below, while the connection still describes this failure.
  Error e = make_error(db_, rc, "step");
  // Leave the statement ready to run again after a failure.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Steps to the end and discards any rows. Success does not reset the statement, so call reset()
// before binding the next values.
Result<> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

Result<> Statement::reset() {
  // sqlite3_reset repeats the last step's error; that error was already reported by step().
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values. Clearing them makes a parameter that the next run leaves
  // unbound NULL, not the previous run's value.
  sqlite3_clear_bindings(stmt_);
  return {};
}

int Statement::column_count() const noexcept {
  return sqlite3_column_count(stmt_);
}

// This is the type of the value in the current row, not the declared type of the column, so it can
// differ from row to row.
ColumnType Statement::column_type(int index) const noexcept {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::kInteger;
    case SQLITE_FLOAT:
      return ColumnType::kFloat;
    case SQLITE_TEXT:
      return ColumnType::kText;
    case SQLITE_BLOB:
      return ColumnType::kBlob;
    default:
      return ColumnType::kNull;
  }
}

std::string_view Statement::column_name(int index) const noexcept {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string_view(n) : std::string_view();
}

// A text value in column 2 named `price`, read as an integer, gives "column 2 (price): expected
// integer, found text".
Error Statement::column_error(int index, const char* expected, int code) const {
  std::string msg = "column " + std::to_string(index);
  if (const char* n = sqlite3_column_name(stmt_, index)) msg += std::string(" (") + n + ")";
  msg += ": expected ";
  msg += expected;
  msg += ", found ";
  msg += type_name(sqlite3_column_type(stmt_, index));
  return Error{code, std::move(msg)};
}

Result<int64_t> Statement::column_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        Error{SQLITE_RANGE, "column " + std::to_string(index) + ": no such column"});
  }
  // Nothing is converted: the text '12' is a mismatch, not 12, and NULL is a mismatch, not 0.
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) {
    return std::unexpected(column_error(index, "integer", SQLITE_MISMATCH));
  }
  return sqlite3_column_int64(stmt_, index);
}

Result<double> Statement::column_double(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        Error{SQLITE_RANGE, "column " + std::to_string(index) + ": no such column"});
  }
  int t = sqlite3_column_type(stmt_, index);
  // Integers are accepted because a whole number may be stored as one: 3 reads as 3.0. Beyond 2^53
  // the result may be rounded.
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) {
    return std::unexpected(column_error(index, "number", SQLITE_MISMATCH));
  }
  return sqlite3_column_double(stmt_, index);
}

Result<std::string_view> Statement::column_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        Error{SQLITE_RANGE, "column " + std::to_string(index) + ": no such column"});
  }
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
    return std::unexpected(column_error(index, "text", SQLITE_MISMATCH));
  }
  // The text is fetched before its length, the order SQLite advises, so that the byte count
  // belongs to the UTF-8 form. The returned view points into SQLite's memory and ends with the
  // next step, reset or finalize.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) {
    // Null can mean that memory ran out or that the text is empty; the connection's error code
    // tells them apart.
    if (sqlite3_errcode(db_) == SQLITE_NOMEM) {
      return std::unexpected(make_error(db_, SQLITE_NOMEM, "column"));
    }
    return std::string_view();
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

Result<std::vector<std::byte>> Statement::column_blob(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(
        Error{SQLITE_RANGE, "column " + std::to_string(index) + ": no such column"});
  }
  int t = sqlite3_column_type(stmt_, index);
  // Text is accepted too and yields its raw bytes.
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) {
    return std::unexpected(column_error(index, "blob", SQLITE_MISMATCH));
  }
  const auto* p = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr) return std::vector<std::byte>();  // a zero-length blob
  // The bytes are copied, so unlike the view from column_text the result outlives the row.
  return std::vector<std::byte>(p, p + n);
}

// ---------------------------------------------------------------------------------------------
// Transaction

Result<Transaction> Transaction::begin(Connection& connection) {
  // Plain BEGIN is deferred: locks are taken at the first read or write, so a busy database can
  // show up there and not here. SQLite does not nest BEGIN, so this fails inside an open
  // transaction.
  if (auto r = connection.exec("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection);
}

// `conn_` is null after commit() or rollback(), which leaves nothing to do here. An error from
// this ROLLBACK is dropped, as a destructor has no way to return it.
Transaction::~Transaction() {
  if (conn_ && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

Result<> Transaction::commit() {
  // Cleared before COMMIT runs, so the object is finished whatever the outcome: a second call gets
  // SQLITE_MISUSE and the destructor does nothing.
  Connection* c = std::exchange(conn_, nullptr);
  if (!c) return std::unexpected(Error{SQLITE_MISUSE, "commit: transaction already finished"});
  auto r = c->exec("COMMIT");
  // A failed COMMIT (busy, full disk) leaves the transaction open; end it here.
  if (!r && c->in_transaction()) (void)c->exec("ROLLBACK");
  // The caller gets the error of COMMIT, even when a ROLLBACK followed it.
  return r;
}

Result<> Transaction::rollback() {
  Connection* c = std::exchange(conn_, nullptr);
  if (!c) return std::unexpected(Error{SQLITE_MISUSE, "rollback: transaction already finished"});
  // SQLite may already have rolled back by itself (after some I/O errors).
  if (!c->in_transaction()) return {};
  return c->exec("ROLLBACK");
}

}  // namespace foundation::sqlite
