// Helpers of the event-history database tests: the sqlite3 shell's answer on a file, and a second sqlite3
// process that holds a lock on a file.
#pragma once

#include <gtest/gtest.h>

#include "command_test_support.h"
#include "storage_test_support.h"

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace event_history_test {

// What the sqlite3 shell prints for `sql` on the file (foreign keys on); a shell that fails fails the test.
inline std::string cli(const std::string& db, const std::string& sql) {
    int status = 0;
    std::string out = storage_test::run("/usr/bin/sqlite3 -batch " + krel_test::shell_quote(db) + " " +
                                            krel_test::shell_quote("PRAGMA foreign_keys=ON; " + sql) + " 2>&1",
                                        status);
    EXPECT_EQ(status, 0) << sql << "\n" << out;
    return out;
}

// What every scenario must leave: a file SQLite finds whole, with no dangling reference.
inline void expectConsistent(const std::string& db) {
    SCOPED_TRACE(db);
    EXPECT_EQ(cli(db, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(cli(db, "PRAGMA foreign_key_check;"), "");
}

// Holds a lock on the file through a second sqlite3 process until destroyed: exclusive (no reads),
// or with "BEGIN IMMEDIATE;" the reserved lock of a writer (reads go on, writes wait).
class LockingShell {
public:
    explicit LockingShell(const std::string& db, const char* begin = "BEGIN EXCLUSIVE;") {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        const std::string script = std::string(begin) + "\nSELECT 'locked';\n";
        if (::write(_in, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
            throw std::runtime_error("write");
        std::string seen;
        char c;
        while (seen.find("locked\n") == std::string::npos && ::read(_out, &c, 1) == 1)
            seen += c;
        _locked = seen.find("locked\n") != std::string::npos;
    }
    ~LockingShell() {
        ::close(_in);
        ::close(_out);
        int status = 0;
        ::waitpid(_pid, &status, 0);
    }
    bool locked() const { return _locked; }

private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    bool _locked = false;
};

} // namespace event_history_test
