// Installing theme packages: the package root, the entries written and skipped, and packages that
// try to write outside the theme folder, lie about their kinds or sizes, or cannot be written: those
// write nothing outside the theme folder and leave the installed theme whole.
#include "Themes/ThemePackage.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <vector>

namespace {

// Entries as python3's zipfile writes them: a name and its bytes, or one of the special kinds.
struct Entry {
    // Stored in the archive exactly as written here, including parent steps, backslashes and a
    // leading slash.
    std::string name;
    // For a symlink this is the path it points to.
    std::string data;
    // The default lets a plain file be written as just a name and its data in the tables below.
    const char* kind = "file"; // "file", "symlink", "zeros" (data holds the count in MiB)
};

// Makes a Python literal in single quotes. The name ..\x has to become '..\\x' in the script,
// because Python would read a lone \x as the start of a hexadecimal escape. Line breaks are not
// escaped, so the texts must not contain them.
std::string pyString(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Builds a Python script and runs it with python3 -c; the result is true only if the script ends
// with exit code 0. A positive repeat adds that many empty files, named f0.svg and upwards. A
// missing python3 gives false, which fails the calling test.
bool makeZip(const QString& path, const std::vector<Entry>& entries, int repeat = 0) {
    std::string script = "import zipfile\nz = zipfile.ZipFile(" + pyString(path.toStdString()) +
                         ", 'w', zipfile.ZIP_DEFLATED)\n";
    for (const Entry& e : entries) {
        const std::string kind = e.kind;
        if (kind == "symlink") {
            // System 3 stands for Unix, where the upper 16 bits of the external attributes hold
            // the file mode: 0o120000 marks a symbolic link and 0777 is its permissions. The
            // entry's content is the link's target.
            script += "i = zipfile.ZipInfo(" + pyString(e.name) + ")\ni.create_system = 3\n"
                      "i.external_attr = 0o120777 << 16\nz.writestr(i, " + pyString(e.data) + ")\n";
        } else if (kind == "zeros") {
            // A count of 40 gives 40 << 20 bytes, which is 40 MiB of zeros that deflate packs into
            // a small archive.
            script += "z.writestr(" + pyString(e.name) + ", bytes(" + e.data + " << 20))\n";
        } else {
            script += "z.writestr(" + pyString(e.name) + ", " + pyString(e.data) + ")\n";
        }
    }
    // The loop runs in Python, so the script passed on the command line stays short even for
    // 100000 entries.
    if (repeat > 0)
        script += "for n in range(" + std::to_string(repeat) + "):\n    z.writestr('f%d.svg' % n, '')\n";
    script += "z.close()\n";
    return QProcess::execute(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromStdString(script)}) == 0;
}

// The names `unzip -l` lists, to show that the archive holds what the case says.
QStringList unzipNames(const QString& path) {
    QProcess unzip;
    // -Z1 prints bare names, one to a line, without the header and totals of the normal listing.
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-Z1"), path});
    unzip.waitForFinished(60000);
    return QString::fromUtf8(unzip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Every file and folder below the folder with the digest of its bytes (links as links).
std::map<std::string, QByteArray> tree(const QString& folder) {
    std::map<std::string, QByteArray> out;
    // The System flag is needed for links whose target is missing, which would otherwise not be
    // listed.
    for (QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        const QFileInfo info(path);
        QByteArray digest = info.isSymLink() ? "link:" + info.symLinkTarget().toUtf8() : QByteArray("dir");
        // isFile() follows links, so links are excluded here; their digest is the target recorded
        // above and not the content behind it.
        if (info.isFile() && !info.isSymLink()) {
            QFile file(path);
            digest = file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256)
                                                    : QByteArray("unreadable");
        }
        out[QDir(folder).relativeFilePath(path).toStdString()] = digest;
    }
    return out;
}

// Takes only the top level and keeps the contents themselves, so a failed comparison shows which
// bytes were found.
std::map<std::string, QByteArray> files(const QString& folder) {
    std::map<std::string, QByteArray> out;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden); it.hasNext();) {
        QFile file(it.next());
        out[it.fileName().toStdString()] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?");
    }
    return out;
}

krel::filesystem2::path pathOf(const QString& text) {
    return krel::filesystem2::path(krel::string_ref(text.toStdString().c_str()));
}

// The theme sits two levels down, in data/theme, and the package beside data. A name such as
// "../x" would land in data/x, still inside the temporary folder, where tree() sees it.
class ThemePackage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        theme = folder.path() + "/data/theme";
        package = folder.path() + "/package.zip";
    }
    // An installed theme to keep: meta.json, an icon, a prepared icon.
    void installOldTheme() {
        ASSERT_TRUE(QDir().mkpath(theme + "/prepared"));
        // The contents start with "old ", so a file left from this theme cannot pass for one out
        // of a package.
        for (const char* name : {"/meta.json", "/old.svg", "/prepared/p.svg"}) {
            QFile file(theme + name);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray("old ") + name);
        }
    }
    bool unpack() { return Themes::unpackThemePackage(pathOf(package), pathOf(theme)); }

    QTemporaryDir folder;
    QString theme;
    QString package;
};

TEST_F(ThemePackage, TheRootsFilesReplaceTheInstalledTheme) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::map<std::string, QByteArray> expected;
    } cases[] = {
        {"files at the top", {{"meta.json", "{}"}, {"bg.svg", "<svg/>"}}, {{"meta.json", "{}"}, {"bg.svg", "<svg/>"}}},
        {"a root folder, its marker in capitals, a file outside skipped",
         {{"MyTheme/META.JSON", "{}"}, {"MyTheme/bg.svg", "b"}, {"readme.txt", "r"}},
         {{"META.JSON", "{}"}, {"bg.svg", "b"}}},
        {"the prefix found again inside a name is not the root", {{"t/meta.json", "{}"}, {"t/t/x.svg", "x"}},
         {{"meta.json", "{}"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        installOldTheme();
        ASSERT_TRUE(makeZip(package, c.entries));
        EXPECT_TRUE(unpack());
        // The maps must be equal, so old.svg has to be gone and readme.txt must not appear. The
        // marker keeps the spelling it has in the archive, META.JSON.
        EXPECT_EQ(files(theme), c.expected);
        EXPECT_FALSE(QFileInfo(theme + "/prepared").exists()) << "the old theme's folders are gone";
        EXPECT_TRUE(QFileInfo(package).isFile()) << "the package is the caller's";
        // Hidden entries are listed too, so a staging folder whose name begins with a dot would be
        // noticed.
        const QStringList left = QDir(folder.path() + "/data").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(left, QStringList{"theme"}) << "no staging folder is left";
        EXPECT_FALSE(QFileInfo(theme).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup));
    }
}

TEST_F(ThemePackage, AThemeFolderIsMadeWhereNoneWas) {
    // No theme is installed first, so even the data folder above the theme is missing and has to
    // be made.
    ASSERT_TRUE(makeZip(package, {{"meta.json", "{}"}}));
    EXPECT_TRUE(unpack());
    EXPECT_EQ(files(theme), (std::map<std::string, QByteArray>{{"meta.json", "{}"}}));
}

// Each case installs the old theme afresh, checks that the archive really holds the odd entry, and
// then compares the whole temporary folder before and after the refused unpacking.
TEST_F(ThemePackage, RefusedPackagesWriteNothingAndKeepTheInstalledTheme) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int repeat;
        const char* listed; // a name unzip lists in the archive, to show the case is real
    } cases[] = {
        {"a name climbing out of the folder", {{"meta.json", "{}"}, {"../x", "escaped"}}, 0, "../x"},
        {"a climbing name below the root", {{"r/meta.json", "{}"}, {"r/../../x", "escaped"}}, 0, "r/../../x"},
        {"an absolute name", {{"meta.json", "{}"}, {"/tmp/theme-absolute-x", "escaped"}}, 0, "/tmp/theme-absolute-x"},
        {"a backslash climb", {{"meta.json", "{}"}, {"..\\x", "escaped"}}, 0, "..\\x"},
        {"a symbolic link", {{"meta.json", "{}"}, {"link.svg", "/etc/passwd", "symlink"}}, 0, "link.svg"},
        {"a folder entry", {{"MyTheme/", ""}, {"MyTheme/meta.json", "{}"}, {"MyTheme/bg.svg", "b"}}, 0, "MyTheme/"},
        {"a file in a sub-folder", {{"a/meta.json", "{}"}, {"a/img/x.svg", "x"}}, 0, "a/img/x.svg"},
        {"two entries of one name", {{"meta.json", "{}"}, {"x.svg", "1"}, {"x.svg", "2"}}, 0, "x.svg"},
        {"a hundred thousand entries", {{"meta.json", "{}"}}, 100000, "f99999.svg"},
        {"a deflate bomb", {{"meta.json", "{}"}, {"bomb.svg", "40", "zeros"}}, 0, "bomb.svg"},
        {"no root marker", {{"xmeta.json", "{}"}}, 0, "xmeta.json"},
        {"an empty archive", {}, 0, nullptr},
    };
    // unzip only confirms the set-up, so the cases still run without it.
    const bool haveUnzip = !QStandardPaths::findExecutable("unzip").isEmpty();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder.path() + "/data").removeRecursively();
        installOldTheme();
        ASSERT_TRUE(makeZip(package, c.entries, c.repeat));
        if (haveUnzip && c.listed) {
            EXPECT_TRUE(unzipNames(package).contains(QString::fromLatin1(c.listed)));
        }
        // Taken after the package is written, so the package itself must stay unchanged as well.
        const auto before = tree(folder.path());
        EXPECT_FALSE(unpack());
        EXPECT_EQ(tree(folder.path()), before);
        // An absolute name would be written outside the temporary folder, where the comparison
        // above cannot see it.
        EXPECT_FALSE(QFileInfo::exists("/tmp/theme-absolute-x"));
    }
}

TEST_F(ThemePackage, UnreadablePackagesAndDestinationsFail) {
    installOldTheme();
    const auto before = tree(folder.path());
    package = folder.path() + "/missing.zip";
    EXPECT_FALSE(unpack());
    QFile notZip(folder.path() + "/not.zip");
    ASSERT_TRUE(notZip.open(QIODevice::WriteOnly));
    // The first two bytes match a zip file's, but there is no archive structure behind them.
    notZip.write("PK but not a zip");
    notZip.close();
    package = notZip.fileName();
    EXPECT_FALSE(unpack());
    // Removed so that the folder can equal the state recorded before this file was made.
    QFile::remove(notZip.fileName());
    EXPECT_EQ(tree(folder.path()), before);

    // A destination that is a link is not followed, nor its target emptied.
    package = folder.path() + "/package.zip";
    // The package is a good one this time, so the destination is the reason for the failure.
    ASSERT_TRUE(makeZip(package, {{"meta.json", "{}"}}));
    ASSERT_TRUE(QDir().mkpath(folder.path() + "/elsewhere"));
    QFile kept(folder.path() + "/elsewhere/kept");
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    // The real folder has to go first, because the link takes over its name.
    QDir(theme).removeRecursively();
    ASSERT_TRUE(QFile::link(folder.path() + "/elsewhere", theme));
    EXPECT_FALSE(unpack());
    EXPECT_TRUE(QFileInfo(kept.fileName()).isFile());
    // The link must also still be there, not replaced by a new folder.
    EXPECT_TRUE(QFileInfo(theme).isSymLink());
}

// Dots are refused only when they are the whole name: "x..y" and ".hidden" pass, "." and ".." do
// not. A backslash counts as a separator here too, although POSIX allows it in file names.
TEST(ThemePackageNames, OnlyPlainNamesNameAFileOfOurs) {
    for (const char* name : {"a.svg", "META.JSON", ".hidden", "a b", "x..y"})
        EXPECT_TRUE(Themes::isPlainFileName(QString::fromUtf8(name))) << name;
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "/a", "../a"})
        EXPECT_FALSE(Themes::isPlainFileName(QString::fromUtf8(name))) << name;
    // The name is put together from a QChar, since a C string literal would end at the zero
    // character and test only "a".
    EXPECT_FALSE(Themes::isPlainFileName(QString("a") + QChar(0) + "b"));
}

} // namespace
