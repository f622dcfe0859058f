// The making of a new store file and the check of an existing one before the server trusts it.
//
// CreateStoreFile makes a new file whole (LMDB meta pages and every bucket) under a temporary
// name and links it into place, so that the store path never shows an empty or half-made file,
// even after a kill during the first start. An empty file at the path is therefore never one of
// ours: BoltDB::Open refuses it rather than starting a new install over lost data.
//
// LMDB maps the file into memory and follows the page numbers it finds there without bounds
// checks of its own, so a truncated file or a page overwritten with other bytes ends a process
// with SIGBUS, SIGSEGV or an LMDB assertion instead of an error. CheckStoreFile reads the whole
// file once, the way the server will, in a child process: whatever goes wrong there (an error
// code, a signal, an assertion) becomes an error of the open, and the server never maps a file
// the check did not get through.
//
// What the check covers:
//  - the file size against the last page the newest meta page names (a truncated file);
//  - every tree: the main database and each bucket are read from the first to the last entry,
//    every key and value byte touched (overflow pages included);
//  - the free-page list: every entry names a page inside the file;
//  - one write transaction, never committed, that adds a probe entry to every bucket and removes
//    its first entry, so that the page-copy, split and free-list paths of a later write have
//    run once over this file.
// What it cannot see: bytes changed inside keys or values where the page structure stays
// sound (LMDB keeps no checksums; the record decoders refuse what no longer parses, but a
// changed digit in a well-formed record passes), a meta page rolled back to an older sound
// transaction (the newest changes are silently gone), and free-list entries naming pages still
// in use (a later write may then overwrite live data).
//
// Thread-safety: call while no thread of this process has the file open through LMDB; it forks.
#pragma once

#include <string>

namespace dovretan::store::bolt {

// Makes a complete, empty store file at path (mode 0600) unless one appears there meanwhile
// (another process made it first: that one is kept). Leftover temporary files of earlier
// attempts ("<path>.new-*") are removed. Throws "open bolt db: create <path>: <cause>".
void CreateStoreFile(const std::string& path);

// Checks the store file at path (existing and not empty). Throws Error(kFailedPrecondition)
// "store file <path> is damaged: <what>" when the check finds damage or does not get through,
// and ErrnoError when the child process cannot be started.
void CheckStoreFile(const std::string& path);

}  // namespace dovretan::store::bolt
