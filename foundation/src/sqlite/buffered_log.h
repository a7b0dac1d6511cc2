// foundation/sqlite buffered log: a file layer (SQLite VFS) over the default one that gathers
// the frames a transaction appends to its write-ahead log and writes them with one write call,
// instead of SQLite's two per frame (a 24-byte header, then the page). A commit of many pages
// (a batch of rows spread over many index pages) costs that many fewer system calls.
//
// What reaches the file is the same bytes at the same offsets in the same order; only the calls
// are fewer. Frames of a transaction that is not yet committed stay in memory until its commit
// frame arrives; the commit frame is written only after them, and only then does SQLite publish
// the commit to other connections (the log index is updated after the last frame write returns),
// so no reader ever meets a frame that is not in the file. Anything else done to the log (a read,
// a sync, a truncation, its size, any other write) writes the gathered frames out first, and a
// failed write of them fails the call that caused it, so a failed commit stays uncommitted.
// Frames of a transaction that is rolled back are dropped when the connection lets go of the
// log's write lock, so they never land on frames another connection writes after it.
//
// Every other file (the database, its shared-memory index, journals) passes straight through.
//
// Thread safety: registered once per process (any thread); each open file belongs to one
// connection, which SQLite uses from one thread at a time.
#pragma once

namespace foundation::sqlite::detail {

// The name of the layer, registered with SQLite on first use (not as the default). Null when it
// could not be registered.
const char* buffered_log_vfs();

}  // namespace foundation::sqlite::detail
