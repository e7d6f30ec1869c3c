// The folder store: files made, opened, sized and removed inside its folder, and the random names.

#include "storage_test_support.h"

#include "krel_exception.h"
#include "shared/Storage/FileStorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

using storage_test::kstring;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::text;

// The length comes from strlen, so this helper cannot carry a NUL inside a name; the test that
// needs one builds it from a std::string with an explicit size.
krel::string_ref ref(const char* s) {
    return krel::string_ref(s, static_cast<std::int32_t>(std::strlen(s)));
}

// Only the root exists beforehand, so the constructor has to create both "Data" and "qdimages".
// The steps share one file, abc.png, whose size goes from 5 to 0, so their order matters.
TEST(FileStorage, FilesLiveInTheFolderWithPrivateModes) {
    TempFolder root;
    Rurezizer::FileStorage::Storage store(krel::filesystem2::path(kstring(root / "Data/qdimages")));
    struct stat info {};
    ASSERT_EQ(::stat((root / "Data/qdimages").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: 0700 for the folder
    // and 0600 for a file, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const krel::filesystem2::path file = store.filePath(ref("abc"), ref("png"));
    EXPECT_EQ(text(file.to_string()), root / "Data/qdimages/abc.png");
    {
        // The inner scope ends the stream before the file's mode and size are looked at.
        auto stream = store.createFileStream(ref("abc"), ref("png"));
        const unsigned char bytes[] = {1, 2, 3, 4, 5};
        EXPECT_EQ(stream->write(krel::array_const_ref<unsigned char>(bytes, 5)), 5);
    }
    ASSERT_EQ(::stat((root / "Data/qdimages/abc.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(store.fileSize(file).status, 0);
    EXPECT_EQ(store.fileSize(file).size, 5);
    {
        // Opening without create keeps the contents; createFile truncates.
        auto stream = store.openFileStream(file, false);
        // Seeking to offset 0 from the end returns the position there, so 5 shows that opening
        // left the five bytes in place.
        EXPECT_EQ(stream->seek_from_end(0), 5);
    }
    (void)store.createFile(ref("abc"), ref("png"));
    EXPECT_EQ(store.fileSize(file).size, 0);

    // The folder went away (a reset emptied the data folder): creating brings it back.
    std::filesystem::remove_all(root / "Data/qdimages");
    // The same store object is used after its folder was deleted, so the folder must be made again
    // on opening and not only in the constructor.
    auto again = store.openFileStream(store.filePath(ref("x"), ref("jpg")), true);
    EXPECT_TRUE(std::filesystem::exists(root / "Data/qdimages/x.jpg"));

    EXPECT_TRUE(store.removeFile(store.filePath(ref("x"), ref("jpg"))));
    // Removing a file that is not there counts as success, because the wanted state is already
    // reached. fileSize does tell the cases apart: status 0 for a file found, 1 with size 0 for a
    // missing one.
    EXPECT_TRUE(store.removeFile(store.filePath(ref("missing"), ref("jpg"))));
    EXPECT_EQ(store.fileSize(store.filePath(ref("missing"), ref("jpg"))).status, 1);
    EXPECT_EQ(store.fileSize(store.filePath(ref("missing"), ref("jpg"))).size, 0);
}

TEST(FileStorage, FailuresAreReportedNotHidden) {
    TempFolder root;
    Rurezizer::FileStorage::Storage store(krel::filesystem2::path(kstring(root.text())));
    EXPECT_THROW((void)store.openFile(store.filePath(ref("absent"), ref("bin")), false), krel::exception);
    // A file where a folder of the path should be.
    storage_test::writeFile(root / "blocker", "x");
    // The second argument asks for creation, yet "blocker" is a regular file and cannot hold
    // "inner.bin", so the open has to throw. The content check further down shows that "blocker"
    // itself was left alone.
    EXPECT_THROW((void)store.openFile(krel::filesystem2::path(kstring(root / "blocker/inner.bin")), true),
                 krel::exception);
    // A folder is not a file to delete.
    std::filesystem::create_directory(root / "sub");
    // removeFile answers false for a folder, even an empty one, and leaves it there. removeFolder
    // deletes it with its contents, and a second call on the missing folder still returns true.
    EXPECT_FALSE(store.removeFile(krel::filesystem2::path(kstring(root / "sub"))));
    storage_test::writeFile(root / "sub/a", "a");
    EXPECT_TRUE(store.removeFolder(krel::filesystem2::path(kstring(root / "sub"))));
    EXPECT_FALSE(std::filesystem::exists(root / "sub"));
    EXPECT_TRUE(store.removeFolder(krel::filesystem2::path(kstring(root / "sub"))));
    EXPECT_EQ(read_file(root / "blocker"), "x");

    // Names that would lead out of the folder or are no names at all.
    Rurezizer::FileStorage::Storage inner(krel::filesystem2::path(kstring(root / "inner")));
    // The last name is given its length of 3 so that the NUL and the "b" after it reach the store;
    // as a plain literal it would end at "a" and be accepted.
    const std::pair<std::string, std::string> refused[] = {
        {"../escaped", "png"}, {"a/b", "png"}, {".", ""}, {"", ""}, {std::string("a\0b", 3), "png"}};
    for (const auto& [name, extension] : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW((void)inner.createFile(kstring(name), kstring(extension)), krel::general_exception);
    }
    // "../escaped" with "png" would land here, one level above the store's folder. The empty inner
    // folder then shows that no refused name left a file behind.
    EXPECT_FALSE(std::filesystem::exists(root / "escaped.png"));
    EXPECT_TRUE(std::filesystem::is_empty(root / "inner"));
}

TEST(FileStorage, RandomNamesAreTenFileSafeCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = text(Rurezizer::FileStorage::randomFileName());
        ASSERT_EQ(name.size(), 10u);
        // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char
        // before the call.
        for (char c : name)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Zero and negative lengths give an empty string. The lengths 4, 5 and 16 must be met exactly,
    // neither cut short nor rounded up.
    struct Case {
        std::int32_t length;
        std::size_t expected;
    } cases[] = {{-3, 0}, {0, 0}, {1, 1}, {4, 4}, {5, 5}, {16, 16}};
    for (const Case& c : cases)
        EXPECT_EQ(Rurezizer::FileStorage::generateRandomString(c.length).size(), static_cast<std::int32_t>(c.expected));
}

} // namespace
