// Write-ahead log writes gathered per transaction.
//
// SQLite writes each frame of a transaction to the log with two calls (the frame's header, then
// the page), so a commit of a dozen pages costs two dozen system calls. The VFS named here lies
// over the system's VFS and changes one thing: a transaction's frames that follow one another in
// a log file are kept in memory and written with one call (a few for a large transaction), at the
// latest as the commit frame is written, and at once before anything else is done with the log (a
// read, a sync, a truncation, its size, closing it). What SQLite writes after a commit frame
// before the next transaction (padding around a sync, rewritten checksums, a lone commit frame
// header) goes out as it comes. So the commit frame's write is still where a commit can fail, and
// nothing of a transaction is published to other connections before its frames are in the file:
// what is stored and when it is durable are as without it.
//
// Thread-safety: the VFS is registered once and safe for concurrent use; each file belongs to its
// connection, as SQLite's own files do.
#pragma once

namespace kiv::sqlite {

// The name of the gathering VFS (registered on first use) while the default VFS is the system's
// own; nullptr while another default is installed (a test's fault-injecting VFS), which is then
// used as it is.
const char* wal_gathering_vfs_name();

}  // namespace kiv::sqlite
