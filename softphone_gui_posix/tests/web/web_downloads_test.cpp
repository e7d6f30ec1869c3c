// Downloads of the web views against nginx on 127.0.0.1 (started by the test with a configuration of
// its own, stopped by its process id): a PDF is saved without a question under the last part of the
// server's name, beside, never over, an attachment of that name, readable by the user alone, and
// handed to the desktop once; anything else goes through the save-file dialog, whose cancel cancels
// the download.
#include "web_test_support.h"

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"

#include "Gui/Web/WebDownloads.h"

#include <QDir>
#include <QFile>
#include <QWebEngineDownloadRequest>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using web_test::RecordingOpener;
using web_test::TestPage;
using web_test::waitUntil;

// The fixture writes two files and a configuration into a temporary folder and runs nginx on a
// free port. Its download() helper then loads an address in a fresh page, whose profile passes the
// download to the WebDownloads under test. That object gets its dialog, attachments folder and
// opener from the test, so the tests can count questions and openings without a desktop. The last
// test needs neither server nor engine and calls the type and name rules directly.
constexpr char nginxPath[] = "/usr/sbin/nginx";

const std::string pdfBytes = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
// 4 + 18 = 22 bytes. The zeros come from the counted constructor, because a plain C string would
// end at the first of them.
const std::string zipBytes = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WebDownloadsOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves the test body unrun. TearDown still runs and then resets two null
        // pointers, which does nothing.
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        const std::string www = folder / "www";
        ::mkdir(www.c_str(), 0755);
        storage_test::writeFile(www + "/paper", pdfBytes);
        storage_test::writeFile(www + "/archive", zipBytes);
        // Chosen before the configuration is put together, since the listen line and url() must
        // name the same port.
        port = krel_test::free_tcp_port();
        // The PDF's type in capitals and a name that climbs out of any folder it is joined to.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + (folder / "error.log") + ";\npid " + (folder / "nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n access_log off;\n client_body_temp_path " + (folder / "body") +
            ";\n proxy_temp_path " + (folder / "proxy") + ";\n fastcgi_temp_path " + (folder / "fcgi") +
            ";\n uwsgi_temp_path " + (folder / "uwsgi") + ";\n scgi_temp_path " + (folder / "scgi") +
            ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + www +
            ";\n  location = /paper { default_type application/PDF;"
            " add_header Content-Disposition 'attachment; filename=\"../../../.config/report.pdf\"'; }\n"
            "  location = /archive { default_type application/zip;"
            " add_header Content-Disposition 'attachment; filename=\"archive.zip\"'; }\n }\n}\n";
        storage_test::writeFile(folder / "nginx.conf", conf);
        // With daemon and master process off, the process started here is itself the server, so no
        // forked process outlives it.
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.text() + "/", "-c", folder / "nginx.conf"});
        // Without this wait the first load could be refused while nginx is still starting.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
    }
    // The page goes first, so the engine is no longer a client of the server when that stops.
    void TearDown() override {
        page.reset();
        server.reset();
    }

    QUrl url(const char* path) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)));
    }

    // Loads the address in a page whose profile hands its downloads to `downloads`, and waits until
    // the download has ended (completed, cancelled or interrupted).
    QWebEngineDownloadRequest::DownloadState download(WebDownloads& downloads, const char* path) {
        // Replacing the page also ends the previous profile, and with it the connections an
        // earlier call made on it.
        page = std::make_unique<TestPage>();
        // Qt runs slots in the order they were connected, so WebDownloads handles the request
        // before the lambda below notes it.
        QObject::connect(page->profile.get(), &QWebEngineProfile::downloadRequested, &downloads,
                         &WebDownloads::onDownloadRequested);
        // Becomes null if the request is deleted, so neither the condition nor the return below
        // reads a dead object.
        QPointer<QWebEngineDownloadRequest> seen;
        QObject::connect(page->profile.get(), &QWebEngineProfile::downloadRequested,
                         [&seen](QWebEngineDownloadRequest* d) { seen = d; });
        page->page->load(url(path));
        const auto ended = [&seen] {
            return seen && (seen->state() == QWebEngineDownloadRequest::DownloadCompleted ||
                            seen->state() == QWebEngineDownloadRequest::DownloadCancelled ||
                            seen->state() == QWebEngineDownloadRequest::DownloadInterrupted);
        };
        EXPECT_TRUE(waitUntil(ended));
        // A download that was never seen counts as interrupted, a state no test here expects, so
        // the caller's comparison fails too.
        return seen ? seen->state() : QWebEngineDownloadRequest::DownloadInterrupted;
    }

    // Declared first and so destroyed last, after the server whose files and logs lie in it.
    storage_test::TempFolder folder;
    std::uint16_t port = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<TestPage> page;
};

TEST_F(WebDownloadsOverNginx, APdfIsSavedUnderItsBaseNameBesideItsNamesakeAndOpenedOnce) {
    const std::filesystem::path attachments = folder.path() / "data" / "Attachments";
    std::filesystem::create_directories(attachments);
    // Takes the name that "../../../.config/report.pdf" is cut down to, which forces the new file
    // to become "report (1).pdf".
    storage_test::writeFile((attachments / "report.pdf").string(), "the user's own report");
    auto opener = std::make_shared<RecordingOpener>();
    int dialogs = 0;
    // The dialog counts its calls and answers with an empty path, which means cancel. A PDF sent
    // that way would fail the state check as well as the count.
    WebDownloads downloads(
        opener, [&dialogs](const QString&, const QString&, const QString&) { return ++dialogs, QString(); },
        [&attachments] { return QString::fromStdString(attachments.string()); });

    ASSERT_EQ(download(downloads, "/paper"), QWebEngineDownloadRequest::DownloadCompleted);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(contents(attachments / "report.pdf"), "the user's own report");
    const std::filesystem::path saved = attachments / "report (1).pdf";
    EXPECT_EQ(contents(saved), pdfBytes);
    // The mask leaves out the set-id and sticky bits, so the comparison is with exactly 0600.
    EXPECT_EQ(std::filesystem::status(saved).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The folder existed already with the permissions the umask gave it, so 0700 shows that an
    // existing folder is narrowed too.
    EXPECT_EQ(std::filesystem::status(attachments).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Nothing was written where the server's name points.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / ".config"));
    // The user's report and the new copy; a leftover partial file would make it three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(attachments), {}), 2);
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], QUrl::fromLocalFile(QString::fromStdString(saved.string())));
}

TEST_F(WebDownloadsOverNginx, OtherTypesAskWhereToSaveAndCancelWithTheDialog) {
    auto opener = std::make_shared<RecordingOpener>();
    const std::string chosen = folder / "chosen.zip";
    struct Case {
        QString answer;
        QWebEngineDownloadRequest::DownloadState state;
    };
    // One opener and one target path serve both rounds, while WebDownloads and the list of
    // proposals are new in each, so one question per round is expected.
    for (const Case& c : {Case{QString(), QWebEngineDownloadRequest::DownloadCancelled},
                          Case{QString::fromStdString(chosen), QWebEngineDownloadRequest::DownloadCompleted}}) {
        SCOPED_TRACE(c.answer.toStdString());
        std::vector<QString> proposed;
        WebDownloads downloads(
            opener,
            [&](const QString&, const QString& path, const QString&) {
                proposed.push_back(path);
                return c.answer;
            },
            [this] { return QString::fromStdString(folder / "attachments"); });
        EXPECT_EQ(download(downloads, "/archive"), c.state);
        ASSERT_EQ(proposed.size(), 1u);
        // Only the end is compared, because the folder proposed is not what this test is about.
        EXPECT_TRUE(proposed[0].endsWith(QLatin1String("/archive.zip"))) << proposed[0].toStdString();
    }
    EXPECT_EQ(contents(chosen), zipBytes);
    EXPECT_TRUE(opener->opened.empty());
    // The attachments folder was named to WebDownloads but never created, so its absence shows
    // that this route leaves it alone.
    EXPECT_FALSE(std::filesystem::exists(folder / "attachments"));
}

TEST(WebDownloadRules, WhatCountsAsPdfAndWhatNameItGets) {
    // Capitals, an "x-" subtype and a trailing parameter still count as PDF, but a bare "pdf"
    // without a slash does not.
    const struct {
        const char* type;
        bool pdf;
    } types[] = {{"application/pdf", true}, {"application/PDF", true},   {"application/x-pdf", true},
                 {"text/pdf; charset=x", true}, {"application/zip", false}, {"x/df", false},
                 {"pdf", false},             {"", false}};
    for (const auto& t : types)
        EXPECT_EQ(WebDownloads::isPdf(QString::fromLatin1(t.type)), t.pdf) << t.type;

    // Both kinds of slash separate folders, leading dots and control characters are dropped, and a
    // name with nothing left becomes "download.pdf".
    const struct {
        const char* suggested;
        const char* name;
    } names[] = {{"report.pdf", "report.pdf"},
                 {"../../.bashrc", "bashrc"},
                 {"..\\..\\Start Menu\\evil.pdf", "evil.pdf"},
                 {"/etc/passwd", "passwd"},
                 {"..", "download.pdf"},
                 {"", "download.pdf"},
                 {"in\nvoice\t.pdf", "invoice.pdf"}};
    for (const auto& n : names)
        EXPECT_EQ(WebDownloads::attachmentName(QString::fromLatin1(n.suggested)).toStdString(), n.name) << n.suggested;
    // 304 characters go in and 255 bytes come out: 251 letters and the four of ".pdf". The length
    // is measured in UTF-8 because file systems commonly limit names in bytes.
    const QString longName = QString(300, QLatin1Char('a')) + QStringLiteral(".pdf");
    const QString shortened = WebDownloads::attachmentName(longName);
    EXPECT_EQ(shortened.toUtf8().size(), 255);
    EXPECT_TRUE(shortened.endsWith(QLatin1String(".pdf")));
}

} // namespace
