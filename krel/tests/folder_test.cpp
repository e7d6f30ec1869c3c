#include "krel_folder.h"

#include "Posix/krel_platform_error_Posix.h"
#include "filesystem_test_support.h"
#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>

namespace fs2 = krel::filesystem2;
namespace folder = krel::filesystem2::folder;
using krel::string;
using krel::test::exists;
using krel::test::log_recorder;
using krel::test::temp_folder;
using krel::test::write_file;
using action = folder::remove_entry_action;

namespace {

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

fs2::path path_of(const std::string& s) {
    return fs2::path(kref(s));
}

std::string text_of(const string& s) {
    return std::string(s.c_str(), static_cast<std::size_t>(s.size()));
}

std::map<std::string, std::pair<std::int32_t, std::int64_t>>
listed(const krel::array<folder::entry>& entries) {
    std::map<std::string, std::pair<std::int32_t, std::int64_t>> out;
    for (const auto& e : entries)
        out[text_of(e.name)] = {e.kind, e.size};
    return out;
}

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }

    // a/ (f1 "12345", b/ (f2 "x", c/ (f3)), link -> outside), top "top"
    void make_tree() {
        ASSERT_TRUE(outside.ok());
        ASSERT_TRUE(write_file(outside / "precious", "keep me"));
        ASSERT_EQ(mkdir((dir / "a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir / "a/b/c").c_str(), 0700), 0);
        ASSERT_TRUE(write_file(dir / "a/f1", "12345"));
        ASSERT_TRUE(write_file(dir / "a/b/f2", "x"));
        ASSERT_TRUE(write_file(dir / "a/b/c/f3", ""));
        ASSERT_EQ(symlink(outside.path().c_str(), (dir / "a/link").c_str()), 0);
        ASSERT_TRUE(write_file(dir / "top", "t"));
    }

    temp_folder dir;
    temp_folder outside;
};

} // namespace

TEST_F(FolderTest, CreateOneFolder) {
    log_recorder log;
    EXPECT_EQ(fs2::create_directory(kref(dir / "new")), fs2::file_operation_result::success);
    EXPECT_EQ(krel::test::permissions_of(dir / "new") & 077, 0u);
    EXPECT_EQ(fs2::create_directory(kref(dir / "new")), fs2::file_operation_result::already_exists);
    EXPECT_EQ(fs2::create_directory(kref(dir / "no/such")), fs2::file_operation_result::not_found);
    const auto failures = log.with_message("mkdir()");
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].property("Path"), dir / "new");
}

TEST_F(FolderTest, CreateEveryLevel) {
    const fs2::path deep = path_of(dir / "x/y/z");
    EXPECT_EQ(fs2::create_directories(deep), fs2::create_directories_result::success);
    EXPECT_EQ(fs2::get_kind(kref(dir / "x/y/z")), fs2::kind::folder);

    // An existing tree is success, with an entry for each level that was there.
    log_recorder log;
    EXPECT_EQ(fs2::create_directories(deep), fs2::create_directories_result::success);
    EXPECT_EQ(static_cast<std::int32_t>(log.with_message("mkdir()").size()), deep.segment_count());

    // Every level but the file name.
    EXPECT_EQ(fs2::create_parent_directories(path_of(dir / "p/q/file.txt")),
              fs2::create_directories_result::success);
    EXPECT_EQ(fs2::get_kind(kref(dir / "p/q")), fs2::kind::folder);
    EXPECT_FALSE(exists(dir / "p/q/file.txt"));
    // One segment: nothing to make.
    EXPECT_EQ(fs2::create_parent_directories(fs2::path("single")), fs2::create_directories_result::success);
    EXPECT_FALSE(exists("single"));
    EXPECT_EQ(fs2::create_directories(fs2::path()), fs2::create_directories_result::success);

    // A file in the way fails the level below it.
    ASSERT_TRUE(write_file(dir / "file", ""));
    EXPECT_EQ(fs2::create_directories(path_of(dir / "file/sub")),
              fs2::create_directories_result::general_error);
    try {
        fs2::create_parent_directories_or_throw(path_of(dir / "file/sub/name"));
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), ENOTDIR);
        EXPECT_STREQ(e.expression(), "mkdir()");
    }
    EXPECT_NO_THROW(fs2::create_directories_or_throw(path_of(dir / "x/y/z/w")));
    EXPECT_EQ(string::format("%{}", fs2::create_directories_result::access_denied), "Access Denied");
}

TEST_F(FolderTest, RemoveEmptyFolder) {
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir / "d/f", ""));
    EXPECT_EQ(fs2::remove_directory(kref(dir / "d")), fs2::remove_directory_result::not_empty);
    ASSERT_EQ(unlink((dir / "d/f").c_str()), 0);
    EXPECT_EQ(fs2::remove_directory(kref(dir / "d")), fs2::remove_directory_result::success);
    EXPECT_EQ(fs2::remove_directory(kref(dir / "d")), fs2::remove_directory_result::not_found);
    EXPECT_EQ(string::format("%{}", fs2::remove_directory_result::not_empty), "Not Empty");
}

TEST_F(FolderTest, Listing) {
    make_tree();
    fs2::delete_result r = fs2::delete_result::general_error;
    auto entries = listed(folder::list(path_of(dir / "a"), {}, &r));
    EXPECT_EQ(r, fs2::delete_result::success);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries["f1"], std::make_pair(std::int32_t{folder::entry::file}, std::int64_t{5}));
    EXPECT_EQ(entries["b"].first, folder::entry::folder);
    // A link is listed as a file of its own size, whatever it points at.
    EXPECT_EQ(entries["link"], std::make_pair(std::int32_t{folder::entry::file},
                                              static_cast<std::int64_t>(outside.path().size())));
    // So are its time and kind: the link's own, never its target's.
    const struct timespec long_ago[2] = {{1000000000, 5}, {1000000000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a/link").c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    for (const folder::entry& e : folder::list(path_of(dir / "a"))) {
        const std::string name = text_of(e.name);
        SCOPED_TRACE(name);
        EXPECT_EQ(e.regular, name == "f1");
        if (name == "link") {
            EXPECT_EQ(e.modified_seconds, 1000000000);
            EXPECT_EQ(e.modified_nanoseconds, 5);
        } else {
            EXPECT_GT(e.modified_seconds, 1000000000);
        }
    }

    // A caller's filter is asked about "." and ".." as well.
    std::vector<std::string> asked;
    auto only_files = folder::list(path_of(dir / "a"), [&](const folder::entry& e) {
        asked.push_back(text_of(e.name));
        return e.kind == folder::entry::file;
    });
    EXPECT_EQ(only_files.size(), 2u);
    EXPECT_EQ(asked.size(), 5u);
    EXPECT_NE(std::find(asked.begin(), asked.end(), ".."), asked.end());

    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
    EXPECT_TRUE(folder::list(path_of(dir / "empty"), {}, &r).empty());
    EXPECT_EQ(r, fs2::delete_result::success);
    log_recorder log;
    EXPECT_TRUE(folder::list(path_of(dir / "missing"), {}, &r).empty());
    EXPECT_EQ(r, fs2::delete_result::not_found);
    EXPECT_EQ(log.with_message("opendir()").size(), 1u);
    try {
        (void)folder::list_or_throw(path_of(dir / "missing"));
        FAIL() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        EXPECT_EQ(e.error().code(), ENOENT);
        EXPECT_STREQ(e.expression(), "opendir()/readdir()");
    }
}

TEST_F(FolderTest, RemoveContentsWithoutCallbackEmptiesTheFolder) {
    make_tree();
    EXPECT_EQ(folder::remove_contents(path_of(dir / "a")), 0);
    EXPECT_TRUE(exists(dir / "a"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a"));
    // The link went; what it pointed at did not.
    EXPECT_EQ(krel::test::read_file(outside / "precious"), "keep me");
    EXPECT_EQ(folder::remove_contents(path_of(dir / "missing")), 0);
    EXPECT_EQ(folder::remove_contents(fs2::path()), 1);
}

TEST_F(FolderTest, RemoveContentsAsTheCallbackDecides) {
    make_tree();
    std::vector<std::string> seen;
    // Recurse into folders, remove files whose name starts with "f", answer Recurse for the link (a
    // file: a failure) and an unknown action for c (a failure).
    const std::int32_t failures =
        folder::remove_contents(path_of(dir / "a"), [&](const fs2::path& p, const folder::entry& e) {
            seen.push_back(text_of(p.to_string()));
            const std::string name = text_of(e.name);
            if (name == "link")
                return action::recurse;
            if (name == "c")
                return static_cast<action>(7);
            if (e.kind == folder::entry::folder)
                return action::recurse;
            return name[0] == 'f' ? action::remove : action::skip;
        });
    EXPECT_EQ(failures, 2);
    EXPECT_FALSE(exists(dir / "a/f1"));
    EXPECT_FALSE(exists(dir / "a/b/f2"));
    EXPECT_TRUE(exists(dir / "a/b"));      // Recurse leaves the folder
    EXPECT_TRUE(exists(dir / "a/b/c/f3")); // c was not entered
    EXPECT_TRUE(exists(dir / "a/link"));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{dir / "a/b", dir / "a/b/c", dir / "a/b/f2", dir / "a/f1",
                                              dir / "a/link"}));

    // Recurse And Remove If Empty: a folder that keeps something stays and is no failure.
    ASSERT_TRUE(write_file(dir / "a/b/keep", ""));
    EXPECT_EQ(folder::remove_contents(path_of(dir / "a"),
                                      [](const fs2::path&, const folder::entry& e) {
                                          if (e.kind == folder::entry::folder)
                                              return action::recurse_and_remove_if_empty;
                                          return text_of(e.name) == "keep" ? action::skip : action::remove;
                                      }),
              0);
    EXPECT_TRUE(exists(dir / "a/b/keep"));
    EXPECT_FALSE(exists(dir / "a/b/c"));
    EXPECT_EQ(string::format("%{}", action::recurse_and_remove_if_empty), "Recurse And Remove If Empty");
}

TEST_F(FolderTest, TryRemoveRecurse) {
    make_tree();
    EXPECT_EQ(folder::try_remove_recurse(path_of(dir / "a")), folder::remove_recurse_result::success);
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(krel::test::read_file(outside / "precious"), "keep me");
    EXPECT_EQ(folder::try_remove_recurse(kref(dir / "a")), folder::remove_recurse_result::not_found);
    EXPECT_EQ(folder::try_remove_recurse(krel::string_ref("")), folder::remove_recurse_result::general_error);
    // A file is no folder.
    EXPECT_EQ(folder::try_remove_recurse(kref(dir / "top")), folder::remove_recurse_result::general_error);
    EXPECT_TRUE(exists(dir / "top"));

    // A link to a folder is never entered, and its target stays whole.
    ASSERT_EQ(symlink(outside.path().c_str(), (dir / "to_outside").c_str()), 0);
    EXPECT_EQ(folder::try_remove_recurse(kref(dir / "to_outside")),
              folder::remove_recurse_result::general_error);
    EXPECT_EQ(krel::test::read_file(outside / "precious"), "keep me");
}

TEST_F(FolderTest, TryRemoveRecurseRemovesWhatItCan) {
    make_tree();
    krel::test::tiny_tmpfs locked(64 << 10);
    struct unmount_bind {
        std::string at;
        ~unmount_bind() {
            if (!at.empty())
                umount2(at.c_str(), MNT_DETACH);
        }
    } bind;
    std::string stuck;
    if (locked.ok()) {
        // A read-only file system inside the tree: its file cannot go, nor can the mount point.
        ASSERT_EQ(mkdir((dir / "a/b/ro").c_str(), 0700), 0);
        ASSERT_EQ(mount(locked.path().c_str(), (dir / "a/b/ro").c_str(), nullptr, MS_BIND, nullptr), 0);
        bind.at = dir / "a/b/ro";
        ASSERT_TRUE(write_file(dir / "a/b/ro/stuck", "s"));
        ASSERT_EQ(
            mount(nullptr, (dir / "a/b/ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        stuck = dir / "a/b/ro/stuck";
    } else if (!krel::test::running_as_root()) {
        ASSERT_EQ(mkdir((dir / "a/b/ro").c_str(), 0700), 0);
        ASSERT_TRUE(write_file(dir / "a/b/ro/stuck", "s"));
        ASSERT_EQ(chmod((dir / "a/b/ro").c_str(), 0500), 0);
        stuck = dir / "a/b/ro/stuck";
    } else {
        GTEST_SKIP() << "no way to make an undeletable file here";
    }
    EXPECT_EQ(folder::try_remove_recurse(kref(dir / "a")), folder::remove_recurse_result::general_error);
    EXPECT_TRUE(exists(stuck));
    EXPECT_FALSE(exists(dir / "a/f1"));
    EXPECT_FALSE(exists(dir / "a/b/c"));
    EXPECT_FALSE(exists(dir / "a/link"));
}
