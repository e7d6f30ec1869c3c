// File helpers: listing and copying tables over real folders (links out of the tree included), single
// copies, whole-file reads and writes (a size limit that cuts the write short), the addresses the
// desktop is handed, and the save dialog's request.
#include "Utils/FileUtils.h"

#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Qt/krel_qt_str_utils.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// krel's path type is built from a plain C string, so the text passes through c_str() and ends at
// the first NUL.
krel::filesystem2::path kpath(const fs::path& path) {
    return krel::filesystem2::path(krel::string_ref(path.string().c_str()));
}

// Missing parent folders are created first, so a nested path needs no setup, and WriteOnly
// truncates a file that is already there. A failed ASSERT here leaves only this helper: the
// calling test records the failure and goes on.
void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), qint64(content.size()));
}

// The marker keeps a missing file apart from an empty one, which gives "". The file is opened
// without the Text flag, so line endings come back as the bytes on disk.
std::string contentOf(const fs::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return "(missing)";
    return file.readAll().toStdString();
}

// Sorted, so that the expected lists don't depend on the order in which the folder is enumerated.
std::vector<std::string> namesOf(const krel::array<FileUtils::entry>& entries) {
    std::vector<std::string> names;
    for (const FileUtils::entry& item : entries)
        names.emplace_back(item.name.data(), std::size_t(item.name.size()));
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below the folder, relative, sorted (links shown as such, never followed).
std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> paths;
    // The iterator throws when the folder does not exist, so callers create it first. The "@"
    // makes a copied link differ from a copied file of the same name.
    for (const fs::directory_entry& item : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(item.path(), folder).string() + (item.is_symlink() ? "@" : ""));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The two flags work together: "." and ".." are folders as well as dot names, so they show up only
// when folders are included and dot entries are not skipped. ".hidden" is a file and depends on
// the second flag alone.
TEST(FileUtils, ListingFollowsItsTwoFlags) {
    storage_test::TempFolder folder;
    put(folder.path() / "a.txt", "a");
    put(folder.path() / ".hidden", "h");
    fs::create_directory(folder.path() / "sub");
    const struct {
        bool includeFolders, skipDotEntries;
        std::vector<std::string> names;
    } cases[] = {
        {false, true, {"a.txt"}},
        {true, true, {"a.txt", "sub"}},
        {true, false, {".", "..", ".hidden", "a.txt", "sub"}},
        {false, false, {".hidden", "a.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.includeFolders << c.skipDotEntries);
        EXPECT_EQ(namesOf(FileUtils::enumerateFilesAndFolders(kpath(folder.path()), c.includeFolders,
                                                              c.skipDotEntries)),
                  c.names);
    }
    // A folder that does not exist lists as empty, the same result as a folder without entries.
    EXPECT_TRUE(FileUtils::enumerateFilesAndFolders(kpath(folder.path() / "missing"), true, true).empty());
}

// The return value says whether anything was copied, not whether the source was there: an empty
// source and a missing one both give false, while a source holding just one empty sub-folder gives
// true.
TEST(FileUtils, FolderCopiesStayInsideTheTreeAndSkipDotNames) {
    storage_test::TempFolder folder;
    const fs::path outside = folder.path() / "outside";
    put(outside / "secret.txt", "secret");
    put(outside / "deep" / "more.txt", "more");

    const struct {
        const char* what;
        // Builds the source folder at the given path. The missing-source case leaves the path
        // uncreated on purpose.
        std::function<void(const fs::path& source)> make;
        bool copied;
        std::vector<std::string> tree;
    } cases[] = {
        {"an empty source", [](const fs::path& source) { fs::create_directories(source); }, false, {}},
        {"a missing source", [](const fs::path&) {}, false, {}},
        {"only an empty sub-folder",
         [](const fs::path& source) { fs::create_directories(source / "empty"); }, true, {"empty"}},
        {"files at two depths, dot names skipped",
         [](const fs::path& source) {
             // These two "new" texts are read again at the end of the test, where this source is
             // copied over older files.
             put(source / "a.txt", "new a");
             put(source / ".config", "dot");
             put(source / "logs" / "b.log", "new b");
             put(source / "logs" / ".cache" / "c", "c");
         },
         true, {"a.txt", "logs", "logs/b.log"}},
        {"links out of the tree are neither copied nor entered",
         [&](const fs::path& source) {
             put(source / "kept.txt", "kept");
             fs::create_directories(source);
             // Three kinds of link: to a file outside, to a folder outside, and to a file inside
             // the source. The last shows that a link is left out even when its target lies within
             // the tree.
             fs::create_symlink(outside / "secret.txt", source / "secret.txt");
             fs::create_directory_symlink(outside / "deep", source / "deep");
             fs::create_symlink(source / "kept.txt", source / "inner-link.txt");
         },
         true, {"kept.txt"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path source = folder.path() / ("source" + std::to_string(n));
        // The increment comes with the second name, so source and destination of one case share a
        // number.
        const fs::path destination = folder.path() / ("destination" + std::to_string(n++));
        c.make(source);
        // The destination must exist even where nothing gets copied, because treeOf cannot walk a
        // missing folder.
        fs::create_directories(destination);
        EXPECT_EQ(FileUtils::copyFolder(kpath(source), kpath(destination)), c.copied);
        EXPECT_EQ(treeOf(destination), c.tree);
    }
    EXPECT_EQ(contentOf(outside / "secret.txt"), "secret");

    // A copy over an earlier copy replaces its files.
    const fs::path source = folder.path() / "source3";
    // "source3" above is the folder left by the case at index 3, counting from 0: the files at two
    // depths. Adding or moving a case before it changes which tree is copied here.
    const fs::path destination = folder.path() / "again";
    put(destination / "a.txt", "old a");
    put(destination / "logs" / "b.log", "old b");
    ASSERT_TRUE(FileUtils::copyFolder(kpath(source), kpath(destination)));
    EXPECT_EQ(contentOf(destination / "a.txt"), "new a");
    EXPECT_EQ(contentOf(destination / "logs" / "b.log"), "new b");
}

krel::string ks(const fs::path& path) {
    return krel::string(krel::string_ref(path.string().c_str()));
}

// The steps build on each other: b.txt must still hold "b" after the refused copy for the
// overwriting one to prove anything.
TEST(FileUtils, SingleCopies) {
    storage_test::TempFolder folder;
    const fs::path a = folder.path() / "a.txt";
    const fs::path b = folder.path() / "b.txt";
    put(a, "a");
    put(b, "b");
    EXPECT_TRUE(FileUtils::copyFile(ks(a), ks(a), false)) << "the same text needs no copy";
    EXPECT_EQ(contentOf(a), "a");
    EXPECT_FALSE(FileUtils::copyFile(ks(a), ks(b), false));
    EXPECT_EQ(contentOf(b), "b") << "an existing file stays without overwrite";
    EXPECT_TRUE(FileUtils::copyFile(ks(a), ks(b), true));
    EXPECT_EQ(contentOf(b), "a");
    // This needs a file system that tells upper and lower case apart; otherwise A.txt would be the
    // existing a.txt and the copy would be refused.
    EXPECT_TRUE(FileUtils::copyFile(ks(a), ks(folder.path() / "A.txt"), false)) << "another spelling is another file";
    EXPECT_EQ(contentOf(folder.path() / "A.txt"), "a");
    EXPECT_FALSE(FileUtils::copyFile(ks(folder.path() / "missing"), ks(folder.path() / "c.txt"), true));
}

TEST(FileUtils, WholeFilesReadAndWritten) {
    storage_test::TempFolder folder;
    const QString text = QString::fromStdString((folder.path() / "t.txt").string());
    put(folder.path() / "t.txt", "one\r\ntwo\n");
    // Reading as text turns "\r\n" into "\n", so the 9 bytes on disk come back as 8 characters.
    EXPECT_EQ(FileUtils::readTextFile(text), "one\ntwo\n");
    EXPECT_TRUE(FileUtils::readTextFile(text + ".missing").isEmpty());

    const struct {
        const char* content;
        bool null;
        // Empty and truncated input both give a null document, whose array() is empty, hence 0
        // items; a caller cannot tell the two apart.
        int items;
    } documents[] = {{"", true, 0}, {"[1, 2", true, 0}, {"[1, 2, 3]", false, 3}};
    for (const auto& d : documents) {
        SCOPED_TRACE(d.content);
        put(folder.path() / "d.json", d.content);
        const QJsonDocument document = FileUtils::readJsonFile(QString::fromStdString((folder.path() / "d.json").string()));
        EXPECT_EQ(document.isNull(), d.null);
        EXPECT_EQ(document.array().size(), d.items);
    }

    // The two escaped bytes are one UTF-8 character. The file is compared byte for byte, so
    // neither the encoding nor the line ending may change on the way out.
    EXPECT_TRUE(FileUtils::writeTextFile(text, krel::string(krel::string_ref("caf\xC3\xA9\nline"))));
    EXPECT_EQ(contentOf(folder.path() / "t.txt"), "caf\xC3\xA9\nline");
    EXPECT_FALSE(FileUtils::writeTextFile(text + "/../no/such/folder/x", krel::string(krel::string_ref("x"))));
}

// A write the size limit cuts short is a failure and keeps what the file held.
TEST(FileUtils, AWriteCutShortReportsFailure) {
    // The signal disposition and the size limit belong to the whole process and would hit later
    // tests, so they are changed in a separate one.
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder folder;
        const fs::path target = folder.path() / "report.txt";
        put(target, "before");
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG, which
        // is the error the code under test has to report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // Only the soft limit drops, to 1024 bytes. The 65536-byte text below exceeds it 64 times
        // over, while the 5 bytes of "small" fit.
        limit.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const std::string large(64 * 1024, 'x');
        EXPECT_FALSE(FileUtils::writeTextFile(QString::fromStdString(target.string()),
                                              krel::string(krel::string_ref(large.c_str()))));
        EXPECT_TRUE(FileUtils::writeTextFile(QString::fromStdString(target.string()), krel::string(krel::string_ref("small"))));
        EXPECT_EQ(contentOf(target), "small");
        // The second oversized write follows a successful one, so finding "small" afterwards shows
        // that the failure left the previous content in place.
        EXPECT_FALSE(FileUtils::writeTextFile(QString::fromStdString(target.string()),
                                              krel::string(krel::string_ref(large.c_str()))));
        EXPECT_EQ(contentOf(target), "small");
        EXPECT_EQ(treeOf(folder.path()), std::vector<std::string>{"report.txt"}) << "no temporary file stays";
    });
}

// Opens nothing and reports success each time, so a false result in the test must come from
// FileUtils and not from the opener.
class RecordingOpener final : public SystemOpener {
public:
    bool openUrl(const QUrl& url) override {
        opened.append(url);
        return true;
    }
    QList<QUrl> opened;
};

TEST(FileUtils, TheDesktopGetsFilesAndSafeAddressesOnly) {
    RecordingOpener opener;
    // The opener is declared first and so outlives this object, which holds a pointer to it. The
    // null stands in the place of the dialog, which this test does not use.
    FileUtils::ScopedDesktop desktop(&opener, nullptr);
    // The upper-case "SIPS:" entry shows that the case of the scheme does not matter. An address
    // without a scheme is refused like an unlisted one.
    const struct {
        const char* url;
        bool handed;
    } cases[] = {
        {"https://example.com/a?b=c", true}, {"http://example.com", true}, {"mailto:a@example.com", true},
        {"tel:+15551234", true},              {"sip:alice@example.com", true}, {"SIPS:bob@example.com", true},
        {"callto:12345", true},               {"nelvariosip:12345", true},   {"javascript:alert(1)", false},
        {"smb://server/share", false},        {"ftp://example.com", false},  {"vukzcommand:quit", false},
        {"data:text/html,x", false},          {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        opener.opened.clear();
        EXPECT_EQ(FileUtils::openUrlInDefaultApp(QUrl(QString::fromUtf8(c.url))), c.handed);
        // A refusal has to keep the address from the opener too, not merely return false.
        EXPECT_EQ(opener.opened.size(), c.handed ? 1 : 0);
    }

    opener.opened.clear();
    // The relative name is resolved against the current directory before it becomes a file URL.
    // The test creates no such file, so existence is not a condition.
    EXPECT_TRUE(FileUtils::openFileInDefaultApp("relative/name.txt"));
    EXPECT_TRUE(FileUtils::openUrlInDefaultApp(QUrl::fromLocalFile("/tmp/voicemail.wav")));
    EXPECT_TRUE(FileUtils::openDirectoryInDefaultExplorer(krel::filesystem2::path(krel::string_ref("/var/log"))));
    ASSERT_EQ(opener.opened.size(), 3);
    EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(QDir::current().absoluteFilePath("relative/name.txt")));
    EXPECT_EQ(opener.opened[1], QUrl::fromLocalFile("/tmp/voicemail.wav"));
    EXPECT_EQ(opener.opened[2], QUrl::fromLocalFile("/var/log"));
}

// Keeps a copy of each request and replies with the preset answer; an empty answer plays the part
// of a cancelled dialog.
class RecordingDialog final : public SaveFileDialog {
public:
    QString run(const SaveFileRequest& request) override {
        requests.push_back(request);
        return answer;
    }
    std::vector<SaveFileRequest> requests;
    QString answer;
};

// A null text means that no content type is known. Text that does not parse fails the test but
// still returns a value.
krel::optional<krel::mime::content_type> typeOf(const char* text) {
    if (text == nullptr)
        return {};
    krel::mime::content_type type;
    EXPECT_TRUE(type.parse(krel::string_ref(text)));
    return type;
}

TEST(FileUtils, TheSaveDialogIsAskedWithTheFilterOfTheContentType) {
    RecordingDialog dialog;
    FileUtils::ScopedDesktop desktop(nullptr, &dialog);
    ::setenv("XDG_DOWNLOAD_DIR", "/home/user/Downloads", 1);
    // audio, video, text and image are chosen by the main type, archives by the exact subtype,
    // both ignoring case. So "application/TAR" gets the tar filter, while "application/x-tar"
    // falls back to all files.
    const struct {
        const char* type;
        const char* key;
    } cases[] = {
        {nullptr, "all_file_types"},          {"audio/ogg", "audio_file_types"},
        {"VIDEO/mp4", "video_file_types"},    {"text/plain", "text_file_types"},
        {"image/png", "image_file_types"},    {"application/TAR", "tar_file_types"},
        {"application/x-tar", "all_file_types"}, {"application/zip", "zip_file_types"},
        {"application/pdf", "all_file_types"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        dialog.requests.clear();
        dialog.answer = "/chosen/report.tar.gz";
        EXPECT_EQ(FileUtils::askSaveFilePath("/some/where/report.tar.gz", "Save the logs", typeOf(c.type)),
                  "/chosen/report.tar.gz");
        ASSERT_EQ(dialog.requests.size(), 1u);
        const SaveFileRequest& request = dialog.requests[0];
        // The expected filter goes through the same translation as the real one, so the check does
        // not depend on the language in use.
        EXPECT_EQ(request.filter, krel::qt::to_qstring(krel::qt::translate(krel::string_ref(c.key))));
        EXPECT_EQ(request.fileName, "report.tar.gz");
        // Only the file name of the suggested path survives: "/some/where" gives way to the folder
        // in XDG_DOWNLOAD_DIR, set above.
        EXPECT_EQ(request.folder, "/home/user/Downloads");
        EXPECT_EQ(request.title, "Save the logs");
    }
    dialog.answer.clear();
    EXPECT_TRUE(FileUtils::askSaveFilePath("x.txt", "t", {}).isEmpty()) << "a cancelled dialog gives nothing";
}

} // namespace
