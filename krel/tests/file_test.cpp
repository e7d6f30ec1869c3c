/*
 * Checks file handles and the operations on paths against a real temporary folder and a few
 * devices. Failures are looked at from up to three sides: the result code or exception, the entry
 * caught by a log recorder, and the state left on disk. A recorder is created or cleared just
 * before the calls whose entries are counted, so earlier entries do not disturb the count.
 * Expected contents and permissions are mostly read back through the test helpers or plain system
 * calls, so the code under test does not vouch for itself. Tests that need a small or second file
 * system, a special device or an ordinary user skip themselves without it.
 */
#include "krel_file.h"

#include "Posix/krel_platform_error_Posix.h"
#include "filesystem_test_support.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace fs2 = krel::filesystem2;
namespace file = krel::filesystem2::file;
using krel::string;
using krel::test::log_recorder;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;

namespace {

// Builds the text from pointer and size, so a NUL inside the krel string would not cut it short.
std::string text_of(const string& s) {
    return std::string(s.c_str(), static_cast<std::size_t>(s.size()));
}

// Sends the value through the library's own formatter, so the comparisons cover the text a log or
// message would show.
template <class T> std::string formatted(const T& value) {
    return text_of(string::format("%{}", value));
}

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_folder dir;
};

} // namespace

TEST_F(FileTest, ModesAgainstMissingAndExistingFiles) {
    // In this table the two lowest bits of the mode decide the outcome. With 0 the file must be
    // new, with 1 it is created or emptied, with 2 it must exist, and with 3 it is created or
    // opened as it is. For example, 22 & 3 is 2, so a missing file gives not_found, while 61 & 3
    // is 1, so an existing file is emptied.
    struct {
        std::uint32_t mode;
        file::open_result on_missing;
        file::open_result on_existing;
        bool truncates;
    } cases[] = {
        {0, file::open_result::success, file::open_result::already_exists, false},
        {6, file::open_result::not_found, file::open_result::success, false},
        {9, file::open_result::success, file::open_result::success, true},
        {11, file::open_result::success, file::open_result::success, false},
        {12, file::open_result::success, file::open_result::already_exists, false},
        {13, file::open_result::success, file::open_result::success, true},
        {14, file::open_result::not_found, file::open_result::success, false},
        {15, file::open_result::success, file::open_result::success, false},
        {18, file::open_result::not_found, file::open_result::success, false},
        {22, file::open_result::not_found, file::open_result::success, false},
        {25, file::open_result::success, file::open_result::success, true},
        {28, file::open_result::success, file::open_result::already_exists, false},
        {54, file::open_result::not_found, file::open_result::success, false},
        {61, file::open_result::success, file::open_result::success, true},
        {63, file::open_result::success, file::open_result::success, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets its own names, because a file created by one case would no longer be
        // missing for the next.
        const std::string missing = dir / ("missing" + std::to_string(c.mode));
        // Starts with a value that no row expects, so an open that left the result unset would
        // fail the comparison.
        file::open_result r = file::open_result::general_error;
        file::file_handle h = file::open(kref(missing), c.mode, &r);
        EXPECT_EQ(r, c.on_missing);
        EXPECT_EQ(h.valid(), r == file::open_result::success);
        if (h.valid()) {
            // Created files are private to the user.
            EXPECT_EQ(krel::test::permissions_of(missing), 0600u);
            // The flag closes the descriptor when the process executes another program, so an open
            // file does not leak into it.
            EXPECT_NE(fcntl(h.get(), F_GETFD) & FD_CLOEXEC, 0);
        }

        const std::string existing = dir / ("existing" + std::to_string(c.mode));
        ASSERT_TRUE(write_file(existing, "contents"));
        h = file::open(kref(existing), c.mode, &r);
        EXPECT_EQ(r, c.on_existing);
        // The handle is closed before the contents are read back.
        h.reset();
        // Contents go only if the mode truncates and the open succeeded; a refused open must leave
        // them alone.
        EXPECT_EQ(read_file(existing), c.truncates && r == file::open_result::success ? "" : "contents");
    }
}

TEST_F(FileTest, AccessFollowsTheModeBits) {
    const std::string name = dir / "f";
    ASSERT_TRUE(write_file(name, "abc"));
    unsigned char buffer[8];
    {
        // The read asks for 8 bytes and gets the 3 that exist. A short read is a normal result and
        // not an error.
        file::file_handle h = file::open(kref(name), file::open_existing | file::access_read);
        EXPECT_EQ(file::read(h, buffer, 8), 3);
        EXPECT_THROW(file::write(h, "x", 1), krel::posix::platform_exception);
    }
    {
        file::file_handle h = file::open(kref(name), file::open_existing | file::access_write);
        EXPECT_THROW(file::read(h, buffer, 8), krel::posix::platform_exception);
        // Writes from the start without truncating, so "abc" becomes "xyc", which the last check
        // of this test sees.
        EXPECT_EQ(file::write(h, "xy", 2), 2);
    }
    // No access: the file is only named; its size can be read.
    file::file_handle h = file::open(kref(name), file::open_existing | file::share_read);
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(file::size(h), 3);
    EXPECT_EQ(read_file(name), "xyc");
}

TEST_F(FileTest, InvalidModeOpensNothingAndIsRecordedAsABug) {
    log_recorder log;
    const std::string name = dir / "never";
    file::open_result r;
    // The mode combines valid bits with 64, which open() does not know. Although create_always
    // alone would make the file, the mode is refused before anything touches the disk.
    file::file_handle h = file::open(kref(name), 64 | file::create_always | file::access_write, &r);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(r, file::open_result::invalid_mode);
    EXPECT_FALSE(krel::test::exists(name));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, fs2::hidden::log_level::bug);
    char expected[80];
    // Only the unknown part of the mode is reported, not the valid bits beside it. The width of 8
    // includes the prefix, so 64 is printed as 0x000040.
    std::snprintf(expected, sizeof expected, "Cannot open file. Unknown mode value: %#08x.", 64u);
    EXPECT_EQ(entries[0].message, expected);
    EXPECT_EQ(entries[0].property("Path"), name);

    // A bad mode is the caller's mistake, so the throwing variant raises a general_exception with
    // the precondition text and not a platform_exception with a system error.
    try {
        (void)file::open_or_throw(kref(name), 0x100 | file::open_existing);
        FAIL() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(std::string(std::string_view(e.message_text())), "Precondition violation.");
    }
}

TEST_F(FileTest, FailedOpenReportsAndRecordsTheSystemError) {
    log_recorder log;
    const std::string missing = dir / "missing";
    file::open_result r;
    file::file_handle h = file::open(kref(missing), 22, &r);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(r, file::open_result::not_found);
    auto opens = log.with_message("open()");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].property("Path"), missing);
    // Error 2 is ENOENT, the same cause that the result code gives as not_found.
    EXPECT_NE(opens[0].property("System Error").find("ERRNO(2)"), std::string::npos);

    try {
        (void)file::open_or_throw(kref(missing), 22);
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        // The exception carries the system's own code and the same expression text that the log
        // entry used as its message.
        EXPECT_EQ(e.error().code(), ENOENT);
        EXPECT_STREQ(e.expression(), "open()");
    }

    // A successful open names the descriptor.
    log.clear();
    // The name now exists, which the path with the NUL byte below relies on too.
    ASSERT_TRUE(write_file(missing, ""));
    h = file::open(kref(missing), 22);
    opens = log.with_message("open()");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].property("Handle"), std::to_string(h.get()));

    // A folder is no file; a path with a NUL byte names nothing.
    EXPECT_FALSE(file::open(kref(dir.path()), 22, &r).valid());
    EXPECT_EQ(r, file::open_result::access_denied);
    const std::string with_nul = missing + std::string(1, '\0') + "x";
    // A system call would stop at the NUL and see the name of the file created above. The open
    // must fail and not quietly open that shorter name.
    EXPECT_FALSE(file::open(kref(with_nul), 22, &r).valid());
    EXPECT_EQ(r, file::open_result::general_error);
    EXPECT_FALSE(file::open(krel::string_ref(""), 22, &r).valid());
}

TEST_F(FileTest, OpenByPathUsesItsText) {
    ASSERT_TRUE(write_file(dir / "a.txt", "via path"));
    const fs2::path p = fs2::path(krel::string_ref(std::string_view(dir.path()))) / "a.txt";
    file::open_result r;
    file::file_handle h = file::open(p, 22, &r);
    ASSERT_EQ(r, file::open_result::success);
    char buffer[16];
    // Asks for 16 bytes and gets the 8 of "via path", which shows that the path led to the right
    // file.
    EXPECT_EQ(file::read(h, buffer, 16), 8);
    EXPECT_FALSE(file::open(p / "x", 22, &r).valid());
    EXPECT_EQ(r, file::open_result::not_found); // ENOTDIR: a file in the middle of the path
    // The result pointer may be null, in which case only the handle tells that the open failed.
    EXPECT_FALSE(file::open(fs2::path(), 22, nullptr).valid());
    // A path without segments is its root alone: the root folder, which is no file.
    EXPECT_FALSE(file::open(fs2::path("/"), 22, &r).valid());
    EXPECT_EQ(r, file::open_result::access_denied);
}

TEST_F(FileTest, OperationsOnAnOpenFile) {
    const std::string name = dir / "ops";
    // Mode 13 creates the missing file, and the handle has to allow both writing and reading for
    // the steps below.
    file::file_handle h = file::open(kref(name), 13);
    ASSERT_TRUE(h.valid());
    const std::string data = krel::test::pattern_bytes(100000);
    EXPECT_EQ(file::write(h, data.data(), static_cast<std::int32_t>(data.size())), 100000);
    EXPECT_EQ(file::position(h), 100000);
    EXPECT_EQ(file::size(h), 100000);
    // Each seek returns the new position from the start: 10, then 10 + 5 = 15, then 100000 - 5 =
    // 99995.
    EXPECT_EQ(file::seek_to(h, 10), 10);
    EXPECT_EQ(file::seek_by(h, 5), 15);
    EXPECT_EQ(file::seek_from_end(h, -5), 99995);
    std::string back(10, '\0');
    // Only 5 bytes lie between position 99995 and the end, so a request for 10 returns 5, and the
    // next one returns 0.
    EXPECT_EQ(file::read(h, back.data(), 10), 5);
    EXPECT_EQ(back.substr(0, 5), data.substr(99995));
    // At the end a read returns 0 without throwing.
    EXPECT_EQ(file::read(h, back.data(), 10), 0);
    // truncate() takes no length but cuts at the current position, so this seek decides that 1000
    // bytes remain.
    file::seek_to(h, 1000);
    file::truncate(h);
    file::flush(h);
    EXPECT_EQ(file::size(h), 1000);
    // close() reports its status and also empties the handle, so the descriptor cannot be used or
    // closed a second time through it.
    EXPECT_EQ(file::close(h), file::close_status::closed);
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(read_file(name), data.substr(0, 1000));

    log_recorder log;
    file::file_handle bad = file::open(kref(name), 22);
    try {
        // The file was just opened and stands at position 0, so moving back by 5000 would give a
        // negative offset, which the system rejects with EINVAL, number 22.
        file::seek_by(bad, -5000);
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), EINVAL);
        EXPECT_STREQ(e.expression(), "::lseek(_h, offset, SEEK_CUR)");
    }
    const auto entries = log.with_message("::lseek(_h, offset, SEEK_CUR)");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].property("System Error").find("ERRNO(22)"), std::string::npos);
}

TEST_F(FileTest, WritingToAFullDiskThrows) {
    // This device can be opened for writing but answers each write with "no space left", so the
    // error can be tested without filling a disk.
    file::file_handle full =
        file::open(krel::string_ref("/dev/full"), file::open_existing | file::access_write);
    if (!full.valid())
        GTEST_SKIP() << "/dev/full is not available";
    try {
        file::write(full, "x", 1);
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), ENOSPC);
    }
}

// The caller's buffer reaches the system as it is: one the system refuses fails the call that was
// given it, which is recorded and thrown like any failed call, rather than reading or writing nothing.
TEST_F(FileTest, ABufferTheSystemRefusesFailsItsCall) {
    // The file is not empty, so the read has bytes to deliver and the null buffer matters.
    const std::string name = dir / "refused";
    ASSERT_TRUE(write_file(name, "abc"));
    file::file_handle h = file::open(kref(name), file::open_existing | file::access_read | file::access_write);
    ASSERT_TRUE(h.valid());
    struct refused_case {
        const char* expression;
        // The calls capture the open handle by reference, so the handle must stay open while the
        // table is in use.
        std::function<void()> call;
    };
    const refused_case cases[] = {
        {"::read(_h, buf, size)", [&] { (void)file::read(h, nullptr, 3); }},
        {"::write(_h, buf, size)", [&] { (void)file::write(h, nullptr, 3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        // A new recorder for each case keeps the count at the one entry its own call made.
        log_recorder log;
        try {
            c.call();
            // Records the failure without leaving the test, so the second case still runs.
            ADD_FAILURE() << "no exception";
        } catch (const krel::posix::platform_exception& e) {
            // A null address with a size of 3 lies outside the process's memory, and the kernel
            // reports that as EFAULT.
            EXPECT_EQ(e.error().code(), EFAULT);
            EXPECT_STREQ(e.expression(), c.expression);
        }
        EXPECT_EQ(log.with_message(c.expression).size(), 1u);
    }
    // Neither refused call may have changed the file.
    EXPECT_EQ(read_file(name), "abc");
}

TEST_F(FileTest, SizeKindAndFormatting) {
    ASSERT_TRUE(write_file(dir / "empty", ""));
    ASSERT_TRUE(write_file(dir / "five", "12345"));
    // An empty file and a failure both have size 0, so only the code tells them apart. The last
    // row uses a file as if it were a folder, which counts as not found.
    struct {
        std::string path;
        std::int32_t code;
        std::int64_t size;
        fs2::kind kind;
        const char* text;
    } cases[] = {
        {dir / "missing", fs2::size_result::not_found, 0, fs2::kind::not_found, "Not Found"},
        {dir / "empty", fs2::size_result::success, 0, fs2::kind::file, "0"},
        {dir / "five", fs2::size_result::success, 5, fs2::kind::file, "5"},
        {dir.path(), fs2::size_result::not_file, 0, fs2::kind::folder, "Not File"},
        {dir / "five/x", fs2::size_result::not_found, 0, fs2::kind::not_found, "Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs2::size_result r = fs2::file_size(kref(c.path));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.size, c.size);
        EXPECT_EQ(formatted(r), c.text);
        EXPECT_EQ(fs2::get_kind(kref(c.path)), c.kind);
        // A code of 0 means success. For the other codes value() throws, so a caller cannot
        // mistake the 0 of a failed query for a real size.
        if (c.code == 0) {
            EXPECT_EQ(r.value(), c.size);
        } else {
            EXPECT_THROW(r.value(), krel::general_exception);
        }
    }
    EXPECT_EQ(fs2::get_kind(krel::string_ref("/")), fs2::kind::folder);

    EXPECT_EQ(formatted(fs2::kind::folder), "Folder");
    // A number outside the known values still formats, as "!!!", so logging a bad value does not
    // fail.
    EXPECT_EQ(formatted(static_cast<fs2::kind>(9)), "!!!");
    EXPECT_EQ(formatted(fs2::file_operation_result::sharing_violation), "Sharing Violation");
    EXPECT_EQ(formatted(static_cast<fs2::file_operation_result>(-1)), "!!!");
    EXPECT_EQ(formatted(fs2::delete_result::access_denied), "Access Denied");
    EXPECT_EQ(formatted(file::open_result(file::open_result::invalid_mode)), "Invalid Mode");
    EXPECT_EQ(formatted(file::open_result(7)), "!!!");
    // The error value prints its group, the number and the name, so already_exists, which is 4,
    // gives the text below.
    const krel::error_value e = file::open_result::to_error_code(file::open_result::already_exists);
    EXPECT_EQ(text_of(string::format("%{}", e)), "FILE-OPEN(4): Already Exists");
}

TEST_F(FileTest, LastModifiedTimes) {
    const std::string name = dir / "t";
    ASSERT_TRUE(write_file(name, "x"));
    log_recorder log;
    // Times after and before 1970, with a part of a second.
    for (std::int64_t us : {1'700'000'000'123'456LL, -1'500'000LL, 0LL + 1}) {
        SCOPED_TRACE(us);
        ASSERT_TRUE(fs2::set_last_modified(kref(name), krel::time::timestamp{us}));
        // Reading back the exact number shows that microseconds survive the way to the file system
        // and back.
        EXPECT_EQ(fs2::last_modified(kref(name)).value, us);
        struct stat info {};
        ASSERT_EQ(stat(name.c_str(), &info), 0);
        // The system keeps whole seconds and a nanosecond part that is not negative. So -1500000
        // microseconds is stored as -2 seconds and 500000000 nanoseconds, and -2000000 + 500000
        // gives the number back.
        EXPECT_EQ(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000 + info.st_mtim.tv_nsec / 1000, us);
    }
    // This overload takes whole seconds, so 1234567890 reads back as 1234567890000000
    // microseconds.
    ASSERT_TRUE(fs2::set_last_modified(kref(name), krel::time::unix_timestamp64{1234567890}));
    EXPECT_EQ(fs2::last_modified(fs2::path(kref(name))).value, 1234567890000000LL);
    const auto reads = log.with_message("krel::filesystem2::last_modified");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().property("Last Modified Time"), "Unix Micro Timestamp: 1234567890000000");

    log.clear();
    // A failed query returns 0, which is also the timestamp of the start of 1970, so the value
    // alone does not prove a failure; the log entry does.
    EXPECT_EQ(fs2::last_modified(kref(dir / "missing")).value, 0);
    EXPECT_FALSE(fs2::set_last_modified(kref(dir / "missing"), krel::time::timestamp{5}));
    EXPECT_EQ(log.with_message("krel::filesystem2::last_modified\nFailed to obtain file last modified time.")
                  .size(),
              1u);
    EXPECT_EQ(log.with_message("krel::filesystem2::set_last_modified\nFailed to set file last modified time.")
                  .size(),
              1u);
}

TEST_F(FileTest, OpenIfModified) {
    const std::string name = dir / "hosts";
    ASSERT_TRUE(write_file(name, "v1"));
    // A fixed time makes the comparisons independent of when the test runs and of the clock's
    // resolution.
    ASSERT_TRUE(fs2::set_last_modified(kref(name), krel::time::timestamp{1'000'000'000'000'000}));
    krel::time::timestamp remembered{};
    file::open_result r;
    // The empty timestamp differs from the file's time, so the file is opened and its time is
    // stored in `remembered` for the next call.
    EXPECT_TRUE(file::open_if_modified(kref(name), 22, remembered, &r).valid());
    EXPECT_EQ(remembered.value, 1'000'000'000'000'000);
    // An unchanged file gives no handle but still reports success. A caller must look at the
    // result to tell this from a failed open.
    EXPECT_FALSE(file::open_if_modified(kref(name), 22, remembered, &r).valid());
    EXPECT_EQ(r, file::open_result::success);
    // One microsecond more is enough to count as modified.
    ASSERT_TRUE(fs2::set_last_modified(kref(name), krel::time::timestamp{1'000'000'000'000'001}));
    EXPECT_TRUE(file::open_if_modified(kref(name), 22, remembered, &r).valid());
    // A file without a readable time is opened every time; a missing one fails.
    remembered = {};
    EXPECT_FALSE(file::open_if_modified(kref(dir / "missing"), 22, remembered, &r).valid());
    EXPECT_EQ(r, file::open_result::not_found);
}

TEST_F(FileTest, CopyFile) {
    const std::string from = dir / "from";
    const std::string data = krel::test::pattern_bytes(3 << 20);
    ASSERT_TRUE(write_file(from, data));
    // 0640 differs from the 0600 that new files get elsewhere in these tests, so the check below
    // shows that the copy takes over the source's permissions.
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);

    EXPECT_EQ(fs2::copy_file(kref(from), kref(dir / "to"), false), fs2::file_operation_result::success);
    EXPECT_EQ(read_file(dir / "to"), data);
    EXPECT_EQ(krel::test::permissions_of(dir / "to"), 0640u);

    ASSERT_TRUE(write_file(dir / "old", "old contents"));
    log_recorder log;
    // Without overwrite an existing target is refused, its contents stay, and the refusal is
    // logged with the flag and the new path.
    EXPECT_EQ(fs2::copy_file(kref(from), kref(dir / "old"), false),
              fs2::file_operation_result::already_exists);
    EXPECT_EQ(read_file(dir / "old"), "old contents");
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].property("Overwrite"), "No");
    EXPECT_EQ(log.entries()[0].property("New Path"), dir / "old");

    EXPECT_EQ(fs2::copy_file(kref(from), kref(dir / "old"), true), fs2::file_operation_result::success);
    EXPECT_EQ(read_file(dir / "old"), data);

    EXPECT_EQ(fs2::copy_file(kref(dir / "missing"), kref(dir / "x"), true),
              fs2::file_operation_result::not_found);
    // Overwrite does not help when the target's folder is missing, since the copy does not create
    // folders.
    EXPECT_EQ(fs2::copy_file(kref(from), kref(dir / "no/such/folder"), true),
              fs2::file_operation_result::not_found);
    // Nothing but the files themselves: no temporary file is left behind.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"from", "old", "to"}));
}

TEST_F(FileTest, MoveFile) {
    ASSERT_TRUE(write_file(dir / "a", "A"));
    ASSERT_TRUE(write_file(dir / "b", "B"));
    // A refused move must leave both files as they were; the next two checks look at each side.
    EXPECT_EQ(fs2::move_file(kref(dir / "a"), kref(dir / "b"), false),
              fs2::file_operation_result::already_exists);
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");
    EXPECT_EQ(fs2::move_file(kref(dir / "a"), kref(dir / "b"), true), fs2::file_operation_result::success);
    EXPECT_FALSE(krel::test::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "b"), "A");
    // Without overwrite a move still succeeds when the new name is free.
    EXPECT_EQ(fs2::move_file(kref(dir / "b"), kref(dir / "c"), false), fs2::file_operation_result::success);
    EXPECT_EQ(read_file(dir / "c"), "A");
    EXPECT_EQ(fs2::move_file(kref(dir / "missing"), kref(dir / "d"), true),
              fs2::file_operation_result::not_found);
}

TEST_F(FileTest, MoveFileAcrossFileSystems) {
    // A second file system is needed because rename() cannot cross from one to another. The move
    // then has to copy the data and remove the source, and the caller sees the same results as for
    // a plain rename.
    krel::test::tiny_tmpfs other(1 << 20);
    if (!other.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string data = krel::test::pattern_bytes(200000);
    ASSERT_TRUE(write_file(dir / "a", data));
    EXPECT_EQ(fs2::move_file(kref(dir / "a"), kref(other / "a"), false), fs2::file_operation_result::success);
    EXPECT_FALSE(krel::test::exists(dir / "a"));
    EXPECT_EQ(read_file(other / "a"), data);

    // Back, onto a file that exists: refused without overwrite, both intact.
    ASSERT_TRUE(write_file(dir / "a", "here"));
    // Refusing to overwrite has to hold on this slower way too, where a plain rename is not there
    // to do the work.
    EXPECT_EQ(fs2::move_file(kref(other / "a"), kref(dir / "a"), false),
              fs2::file_operation_result::already_exists);
    EXPECT_EQ(read_file(dir / "a"), "here");
    EXPECT_EQ(read_file(other / "a"), data);
}

TEST_F(FileTest, CopyOntoAFullDiskKeepsTheOldFile) {
    // The file system holds 256 << 10, or 262144 bytes, and the source has 1048576, so the copy
    // must run out of space partway.
    krel::test::tiny_tmpfs small(256 << 10);
    if (!small.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(write_file(small / "target", "old contents"));
    ASSERT_TRUE(write_file(dir / "big", krel::test::pattern_bytes(1 << 20)));
    // Only the lack of success is fixed here, not which failure code a full disk gives.
    EXPECT_NE(fs2::copy_file(kref(dir / "big"), kref(small / "target"), true),
              fs2::file_operation_result::success);
    EXPECT_EQ(read_file(small / "target"), "old contents");
    // The move also has to copy here, and it may remove its source only after the copy succeeded,
    // so "big" must still exist.
    EXPECT_NE(fs2::move_file(kref(dir / "big"), kref(small / "target"), true),
              fs2::file_operation_result::success);
    EXPECT_EQ(read_file(small / "target"), "old contents");
    EXPECT_TRUE(krel::test::exists(dir / "big"));
    // No partial temporary file stays to fill the disk.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(small.path()))
        left.push_back(e.path().filename().string());
    // The list should hold a single name, so the iterator's order does not matter.
    EXPECT_EQ(left, std::vector<std::string>{"target"});
}

TEST_F(FileTest, DeleteFile) {
    ASSERT_TRUE(write_file(dir / "f", "x"));
    ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(fs2::delete_file(kref(dir / "link")), fs2::delete_result::success);
    EXPECT_TRUE(krel::test::exists(dir / "f")); // the link went, not its target
    EXPECT_EQ(fs2::delete_file(kref(dir / "f")), fs2::delete_result::success);
    EXPECT_FALSE(krel::test::exists(dir / "f"));

    log_recorder log;
    EXPECT_EQ(fs2::delete_file(kref(dir / "f")), fs2::delete_result::not_found);
    // Checked before the folder is tried below, so that the count covers the one failed call on
    // the missing file.
    ASSERT_EQ(log.with_message("unlink()").size(), 1u);
    // Deleting a file does not remove folders: the call is refused with access_denied, and the
    // test folder stays.
    EXPECT_EQ(fs2::delete_file(kref(dir.path())), fs2::delete_result::access_denied);
    try {
        // The throwing variant reports the same missing file through the exception, with ENOENT
        // and the expression that was logged.
        fs2::delete_file_or_throw(kref(dir / "f"));
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), ENOENT);
        EXPECT_STREQ(e.expression(), "unlink()");
    }
}

TEST_F(FileTest, AccessDenied) {
    // The superuser may open a file whatever its permission bits say, so mode 0 would deny nothing
    // and the checks below would fail.
    if (krel::test::running_as_root())
        GTEST_SKIP() << "permissions do not bind the superuser";
    ASSERT_TRUE(write_file(dir / "locked", "x"));
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0), 0);
    file::open_result r;
    EXPECT_FALSE(file::open(kref(dir / "locked"), 22, &r).valid());
    EXPECT_EQ(r, file::open_result::access_denied);
    // The size query reports the denial as well, although stat() needs no permission on the file
    // itself, so callers should not expect a size for a file they may not open.
    EXPECT_EQ(fs2::file_size(kref(dir / "locked")).code, fs2::size_result::access_denied);
}
