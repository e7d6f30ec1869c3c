#pragma once

// krel::sqlite::journal_buffer_vfs: an SQLite file system over another one that keeps a rollback
// journal's writes in memory until they are needed on disk, and passes everything else through.
//
// A rollback journal holds the original content of each page a transaction changes; SQLite writes it
// page by page as the transaction first touches each page (three writes a page), long before the
// commit needs it. Its content matters only once the database file itself is about to change, or the
// journal is synced, read, measured, truncated or closed: the file system writes the buffered bytes
// out at the first of those, in one write for each run of adjacent bytes. So a transaction that stays
// in SQLite's page cache until its commit costs the journal no system call before that commit.
//
// Durability is unchanged: SQLite syncs the journal before it overwrites any page of the database
// (and the buffered bytes go out before that sync), and with synchronous=OFF, where it does not sync,
// the journal still reaches the file before any write, truncation or sync of its database, so a
// process that dies at any point leaves the same hot journal as the base file system would. The
// journal of a database is found by its name (the database's name and "-journal", as SQLite names it).
//
// Threads: the file system may serve connections on several threads; it keeps one lock of its own
// over its open journals and one per journal.

#include "krel_array.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>

namespace krel::sqlite {

class journal_buffer_vfs {
public:
    // A file system named `vfs_name` over the registered one named `base_vfs_name` (SQLite's default
    // when empty), or null when SQLite knows no such base. The result is not registered: register it
    // (krel::sqlite::vfs_registration) and open databases under its name; unregister it before it is
    // destroyed, after every connection on it was closed.
    static std::unique_ptr<journal_buffer_vfs> create(array_const_ref<char> vfs_name,
                                                      array_const_ref<char> base_vfs_name);

    journal_buffer_vfs(const journal_buffer_vfs&) = delete;
    journal_buffer_vfs& operator=(const journal_buffer_vfs&) = delete;
    ~journal_buffer_vfs();

    sqlite3_vfs* vfs() noexcept;
    sqlite3_vfs* base() const noexcept;

    struct state;

private:
    journal_buffer_vfs();
    std::unique_ptr<state> _state;
};

} // namespace krel::sqlite
