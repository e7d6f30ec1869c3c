// The troubleshooting exports and clearing: archives GNU tar and gzip read (nested ".tar" archives of
// sub-folders, dot names and deeper files left out), scratch copies removed also on cancel, a full disk
// that leaves no partial archive and says so, the confirmations, and the SIP log written on a thread
// of its own with the outcome back on the GUI thread.
#include "Utils/DiagnosticUtils.h"
#include "Utils/FileUtils.h"

#include "Rurezizer/SoftphoneDelegate.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

krel::filesystem2::path kpath(const fs::path& path) {
    return krel::filesystem2::path(krel::string_ref(path.string().c_str()));
}

// ASSERT_TRUE only returns from this helper, so after a failed open the calling test goes on
// without the file. The parent folders come first because QFile creates none, and an existing file
// is overwritten.
void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    QFile file(QString::fromStdString(path.string()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content.data(), qint64(content.size()));
}

// Standard output comes back as raw bytes, so a caller can also fetch a binary archive member
// through it. The wait ends after 60 seconds, and it is an EXPECT because ASSERT cannot be used in
// a function that returns a value.
std::pair<int, QByteArray> run(const QStringList& arguments) {
    QProcess process;
    process.start("/usr/bin/tar", arguments);
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), process.readAllStandardOutput()};
}

// The names are sorted so that comparisons do not depend on the order inside the archive. Because
// of -z, an archive that is not gzip-compressed fails the exit code check.
QStringList members(const fs::path& archive) {
    const auto [code, out] = run({"-tzf", QString::fromStdString(archive.string())});
    EXPECT_EQ(code, 0) << archive;
    QStringList names = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    names.sort();
    return names;
}

// Each box is flattened to one string of icon number, title and text, so icon 1 with title "info"
// is recorded as "1 info no_files_to_export_at_the_moment". The answer starts as false, so a test
// that prepares nothing refuses every question.
class RecordingPrompts final : public DiagnosticUtils::Prompts {
public:
    void showMessageBox(int icon, const char* title, const char* text) override {
        boxes.push_back(std::to_string(icon) + " " + title + " " + text);
    }
    bool confirm(const char* question) override {
        questions.push_back(question);
        return answer;
    }
    std::vector<std::string> boxes;
    std::vector<std::string> questions;
    bool answer = false;
};

// An empty answer plays the user cancelling the dialog. The recorded requests tell whether a
// dialog was opened at all and which file name it suggested.
class RecordingDialog final : public SaveFileDialog {
public:
    QString run(const SaveFileRequest& request) override {
        requests.push_back(request);
        return answer;
    }
    std::vector<SaveFileRequest> requests;
    QString answer;
};

// Claims success without starting anything, so a test can check which folder would have been
// shown.
class RecordingOpener final : public SystemOpener {
public:
    bool openUrl(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<QUrl> opened;
};

// A troubleshooting tree of a test, its prompts, dialog and file browser.
struct Rig {
    // folders() already reads root here, which works only because root is declared before hooks.
    Rig()
        : hooks(folders(), &prompts), desktop(&opener, &dialog) {}

    // The scratch folder lies beside the troubleshooting folder, not inside it, so an export of
    // the whole tree does not meet its own copies.
    DiagnosticUtils::Folders folders() const {
        DiagnosticUtils::Folders f;
        f.troubleshooting = kpath(root.path() / "Troubleshooting");
        f.logs = kpath(root.path() / "Troubleshooting" / "Logs");
        f.diagnosticData = kpath(root.path() / "Troubleshooting" / "DiagnosticData");
        f.problemReports = kpath(root.path() / "Troubleshooting" / "ProblemReports");
        f.exportScratch = kpath(root.path() / "troubleshootExport");
        return f;
    }
    // The name must be one of the sub-folders set in folders(), such as "Logs"; otherwise the test
    // fills a folder the exports do not read.
    fs::path dir(const char* name) const { return root.path() / "Troubleshooting" / name; }
    fs::path scratch() const { return root.path() / "troubleshootExport"; }
    // Files and folders left in the scratch folder that are not nested archives.
    std::vector<std::string> scratchFolders() const {
        std::vector<std::string> found;
        // The scratch folder may not exist yet, and directory_iterator throws on a missing path,
        // so a missing folder counts as nothing left over.
        if (fs::exists(scratch()))
            for (const auto& item : fs::directory_iterator(scratch()))
                if (item.is_directory())
                    found.push_back(item.path().filename().string());
        return found;
    }

    // The declaration order matters: the hooks and the desktop are built last from pointers to the
    // recorders, and so are destroyed first, while the recorders still exist.
    storage_test::TempFolder root;
    // A place apart from root for what the user saves, so that an empty folder proves an export
    // wrote nothing there.
    storage_test::TempFolder user;
    RecordingPrompts prompts;
    RecordingDialog dialog;
    RecordingOpener opener;
    DiagnosticUtils::ScopedHooks hooks;
    FileUtils::ScopedDesktop desktop;
};

// Of the five files, only softphone_1.log and calls/b.log may arrive, the latter inside calls.tar.
// The dot files, the file two levels down and the folder without files leave no entry.
TEST(DiagnosticUtils, AnExportHoldsTheTopFilesAndOneNestedArchivePerSubFolder) {
    Rig rig;
    const fs::path logs = rig.dir("Logs");
    put(logs / "softphone_1.log", "first");
    put(logs / ".hidden", "dot");
    put(logs / "calls" / "b.log", "nested");
    put(logs / "calls" / ".c", "dot in a sub-folder");
    put(logs / "calls" / "deeper" / "d.log", "too deep");
    fs::create_directories(logs / "empty");
    const fs::path chosen = rig.user.path() / "allSipLogs.tar";
    rig.dialog.answer = QString::fromStdString(chosen.string());

    ASSERT_TRUE(DiagnosticUtils::exportAllSipLogs()) << testing::PrintToString(rig.prompts.boxes);
    ASSERT_EQ(rig.dialog.requests.size(), 1u);
    EXPECT_EQ(rig.dialog.requests[0].fileName, "allSipLogs.tar");
    EXPECT_TRUE(rig.prompts.boxes.empty());
    QProcess gzip;
    // With -t gzip decodes the whole stream and writes nothing, so a truncated archive fails here
    // too.
    gzip.start("/usr/bin/gzip", {"-t", QString::fromStdString(chosen.string())});
    ASSERT_TRUE(gzip.waitForFinished());
    EXPECT_EQ(gzip.exitCode(), 0) << "a gzip stream although the name ends in .tar";
    EXPECT_EQ(members(chosen), QStringList({"calls.tar", "softphone_1.log"}));
    const fs::path nested = rig.user.path() / "calls.tar";
    // -O sends the member to standard output, from where its bytes are stored as a file of their
    // own. Listing that file with -z then shows that the nested archive is gzip-compressed as
    // well.
    put(nested, run({"-xOzf", QString::fromStdString(chosen.string()), "calls.tar"}).second.toStdString());
    EXPECT_EQ(members(nested), QStringList({"b.log"}));
    EXPECT_TRUE(rig.scratchFolders().empty()) << "the scratch copy is gone";
    // After a successful export the folder that holds the archive is opened, not the archive
    // itself.
    ASSERT_EQ(rig.opener.opened.size(), 1u);
    EXPECT_EQ(rig.opener.opened[0], QUrl::fromLocalFile(QString::fromStdString(rig.user.text())));
}

TEST(DiagnosticUtils, NothingToExportCancelAndMissingSources) {
    Rig rig;
    // The folder exists but is empty, which gives the info box. A folder that does not exist gives
    // the warning further down.
    fs::create_directories(rig.dir("ProblemReports"));
    EXPECT_FALSE(DiagnosticUtils::exportProblemReports());
    EXPECT_EQ(rig.prompts.boxes, std::vector<std::string>{"1 info no_files_to_export_at_the_moment"});
    EXPECT_TRUE(rig.dialog.requests.empty());

    rig.prompts.boxes.clear();
    // The troubleshooting folder does have an entry here, so the check for emptiness has to look
    // below the top level.
    EXPECT_FALSE(DiagnosticUtils::exportAllTroubleshootData()) << "only an empty problem-report folder";
    EXPECT_EQ(rig.prompts.boxes, std::vector<std::string>{"1 info no_files_to_export_at_the_moment"});
    EXPECT_TRUE(rig.dialog.requests.empty());

    rig.prompts.boxes.clear();
    EXPECT_FALSE(DiagnosticUtils::exportFolderCopy(kpath(rig.root.path() / "missing"), "x.tar"));
    EXPECT_EQ(rig.prompts.boxes, std::vector<std::string>{"2 warning failed_to_export_the_logs"});
    EXPECT_TRUE(rig.scratchFolders().empty());

    // A cancelled save writes nothing at the user's place and still removes the scratch copy.
    rig.prompts.boxes.clear();
    // Both exports now have something to pack, so they get past the empty check and reach the
    // dialog.
    put(rig.dir("DiagnosticData") / "run1" / "stats.json", "{}");
    put(rig.dir("Logs") / "a.log", "a");
    rig.dialog.answer.clear();
    EXPECT_FALSE(DiagnosticUtils::exportAllTroubleshootData());
    EXPECT_FALSE(DiagnosticUtils::exportDiagnosticData());
    EXPECT_TRUE(rig.prompts.boxes.empty());
    EXPECT_TRUE(rig.scratchFolders().empty());
    EXPECT_TRUE(fs::is_empty(rig.user.path()));
    // The requests are never cleared in this test, so a count of two also proves that the export
    // of the missing folder opened no dialog.
    ASSERT_EQ(rig.dialog.requests.size(), 2u);
    EXPECT_EQ(rig.dialog.requests[0].fileName, "allTroubleshootData.tar");
    EXPECT_EQ(rig.dialog.requests[1].fileName, "diagnosticData.tar");
}

TEST(DiagnosticUtils, AFullDiskLeavesNoPartialArchiveAndSaysSo) {
    // The file size limit and the signal setting hold for a whole process and would otherwise stay
    // in force for the tests that follow.
    sdk_test::inFreshProcess([] {
        Rig rig;
        std::string noise;
        // The product wraps at 32 bits: 1 gives 2654435761 and 2 gives 1013904226. That makes
        // about 2.9 MB of digits that compress poorly, so the archive grows well past the limit
        // set below.
        for (int i = 0; i < 300000; ++i)
            noise += std::to_string(i * 2654435761u);
        // Written before the limit is lowered, since this file alone is larger than 64 KiB.
        put(rig.dir("ProblemReports") / "VUKZDAPR-big.tar.gz", noise);
        const fs::path chosen = rig.user.path() / "problemReports.tar";
        rig.dialog.answer = QString::fromStdString(chosen.string());
        // By default SIGXFSZ ends the process. When it is ignored, a write past the limit fails
        // with an error instead, which the export can handle like a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // Only the soft limit changes, to 65536 bytes per file; the hard limit keeps the value
        // just read.
        limit.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_FALSE(DiagnosticUtils::exportProblemReports());
        EXPECT_EQ(rig.prompts.boxes, std::vector<std::string>{"2 warning failed_to_export_the_logs"});
        EXPECT_TRUE(fs::is_empty(rig.user.path())) << "no partial archive, no temporary file";
        EXPECT_TRUE(rig.opener.opened.empty());
    });
}

TEST(DiagnosticUtils, ClearingWaitsForYes) {
    Rig rig;
    const struct {
        const char* folder;
        // clearSipLogs returns a bool and does not fit this pointer type, so it is checked on its
        // own after the loop.
        void (*clear)();
        const char* question;
    } cases[] = {
        {"DiagnosticData", DiagnosticUtils::clearDiagnosticData, "do_you_want_to_remove_all_diagnostic_data"},
        {"ProblemReports", DiagnosticUtils::clearProblemReports, "do_you_want_to_remove_all_problem_reports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        put(rig.dir(c.folder) / "x" / "y.txt", "y");
        // Emptied for each case, so the final comparison expects exactly two questions, one
        // refused and one agreed to.
        rig.prompts.questions.clear();
        rig.prompts.answer = false;
        c.clear();
        EXPECT_TRUE(fs::exists(rig.dir(c.folder) / "x" / "y.txt")) << "no, or a closed box, removes nothing";
        rig.prompts.answer = true;
        c.clear();
        // Agreeing removes the folder itself, not only what is in it.
        EXPECT_FALSE(fs::exists(rig.dir(c.folder)));
        EXPECT_EQ(rig.prompts.questions, (std::vector<std::string>{c.question, c.question}));
    }
    rig.prompts.answer = false;
    EXPECT_FALSE(DiagnosticUtils::clearSipLogs());
    rig.prompts.answer = true;
    EXPECT_TRUE(DiagnosticUtils::clearSipLogs());
}

TEST(DiagnosticUtils, TheSipLogIsWrittenAwayAndReportedOnTheGuiThread) {
    sdk_test::inFreshProcess([] {
        // QCoreApplication keeps a reference to argc and uses argv throughout its life, so both
        // are declared before it and outlive it.
        int argc = 1;
        char name[] = "diagnostics";
        char* argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        Rig rig;

        rig.dialog.answer = "/chosen.log";
        // An empty prefix suggests the plain log file name, while "call_" is put in front of it.
        // The chosen path comes back unchanged.
        EXPECT_EQ(DiagnosticUtils::pickLogSaveLocation(QString()), "/chosen.log");
        EXPECT_EQ(DiagnosticUtils::pickLogSaveLocation("call_"), "/chosen.log");
        ASSERT_EQ(rig.dialog.requests.size(), 2u);
        EXPECT_EQ(rig.dialog.requests[0].fileName, SoftphoneDelegate::logFileName());
        EXPECT_EQ(rig.dialog.requests[1].fileName, "call_" + SoftphoneDelegate::logFileName());

        const struct {
            const char* what;
            QString path;
            bool written;
        } cases[] = {
            {"a writable place", QString::fromStdString((rig.user.path() / "sip.log").string()), true},
            {"a folder that is not there", QString::fromStdString((rig.user.path() / "no" / "sip.log").string()), false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            std::optional<bool> outcome;
            QThread* thread = nullptr;
            // The callback writes to locals of this loop pass, so the pass has to wait for it
            // before it ends.
            DiagnosticUtils::exportLogFile(c.path, krel::string(krel::string_ref("INVITE sip:bob@example.com\n")),
                                           [&](bool ok) {
                                               outcome = ok;
                                               thread = QThread::currentThread();
                                           });
            // The outcome arrives through this thread's event queue, so events must be processed
            // while waiting. The 500 rounds make a lost callback fail the assertion instead of
            // hanging the test.
            for (int i = 0; i < 500 && !outcome; ++i) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                QThread::msleep(1);
            }
            ASSERT_TRUE(outcome);
            EXPECT_EQ(*outcome, c.written);
            EXPECT_EQ(thread, application.thread());
        }

        // The third hook receives the work and returns false without running it, which plays a
        // thread that could not be started.
        DiagnosticUtils::ScopedHooks refused({}, nullptr, [](std::function<void()>) { return false; });
        std::optional<bool> outcome;
        DiagnosticUtils::exportLogFile(QString::fromStdString((rig.user.path() / "never.log").string()),
                                       krel::string(krel::string_ref("x")), [&](bool ok) { outcome = ok; });
        // No other thread is working, so one pass over the event queue is enough for the outcome
        // to arrive.
        QCoreApplication::processEvents();
        ASSERT_TRUE(outcome) << "a thread that cannot start still reports";
        EXPECT_FALSE(*outcome);
        EXPECT_FALSE(fs::exists(rig.user.path() / "never.log"));
    });
}

} // namespace
