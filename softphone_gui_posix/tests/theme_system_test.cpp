// The theme in the program itself, on an X server of the test's own: the window comes up in the
// built-in theme; a theme package served by nginx on 127.0.0.1, handed to the SDK context's
// theme-installation hook and followed by its theme-updated hook, re-themes the running window; a
// hostile package changes neither the screen nor anything on disk.
#include "app_test_support.h"
#include "child_process_test_support.h"
#include "command_test_support.h"
#include "tcp_port_test_support.h"

#include "DesktopApplication.h"
#include "Gui/MainApplicationScreen.h"
#include "Rurezizer/SoftphoneContext_Nelvario_Desktop.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Themes/Resources.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

constexpr const char* nginx = "/usr/sbin/nginx";

// nginx on 127.0.0.1 serving one folder.
class PackageServer {
public:
    // The port is chosen before the configuration is written, because it is part of it, and the
    // process starts last. ASSERT macros cannot be used in a constructor, so the outcome is kept
    // for the test to check through listening().
    explicit PackageServer(const std::string& folder) : _folder(folder) {
        std::filesystem::create_directories(folder + "/www");
        _port = krel_test::free_tcp_port();
        const std::string f = folder + "/";
        // Without daemon and master process, nginx stays a single foreground process, so the child
        // started below is the server itself. The log, pid file and temporary folders are all
        // placed in the test's folder, so that an ordinary user can run it without the system's
        // default paths.
        storage_test::writeFile(f + "nginx.conf",
                                "daemon off;\nmaster_process off;\nerror_log " + f + "error.log;\npid " + f +
                                    "nginx.pid;\nevents { worker_connections 16; }\nhttp {\n access_log off;\n"
                                    " client_body_temp_path " + f + "body;\n proxy_temp_path " + f + "proxy;\n"
                                    " fastcgi_temp_path " + f + "fcgi;\n uwsgi_temp_path " + f + "uwsgi;\n"
                                    " scgi_temp_path " + f + "scgi;\n default_type application/zip;\n server {\n"
                                    "  listen 127.0.0.1:" + std::to_string(_port) + ";\n  root " + f + "www;\n }\n}\n");
        _server = std::make_unique<krel_test::child_process>(std::vector<std::string>{nginx, "-p", f, "-c", f + "nginx.conf"});
        _listening = krel_test::wait_tcp_listening(_port);
    }
    bool listening() const { return _listening; }
    std::string www() const { return _folder + "/www"; }
    QUrl url(const char* name) const { return QUrl(QString("http://127.0.0.1:%1/%2").arg(_port).arg(name)); }

private:
    std::string _folder;
    std::uint16_t _port = 0;
    // A pointer, because the process can be started just after the constructor body has written
    // its configuration.
    std::unique_ptr<krel_test::child_process> _server;
    bool _listening = false;
};

// The entries are lines of Python that write to the archive z, and each must end with a line break
// because the closing call is appended directly. Writing them by script allows any entry name,
// including one with "..". The path goes between single quotes and must not contain one.
bool zip(const std::string& path, const std::string& entries) {
    const std::string script = "import zipfile\nz = zipfile.ZipFile('" + path + "', 'w', zipfile.ZIP_DEFLATED)\n" + entries +
                               "z.close()\n";
    // Waits for the script to end. If Python cannot be started or crashes the result is negative,
    // so that counts as a failure too.
    return QProcess::execute("python3", {"-c", QString::fromStdString(script)}) == 0;
}

// What provisioning's updater does with a theme: downloads it to a file of the SDK's.
QString download(const QUrl& url, const QString& to) {
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Makes the request synchronous: the local loop delivers the network events and ends when the
    // reply has finished, with success or with an error.
    loop.exec();
    QFile file(to);
    // The target is not opened when the request failed. Either failure gives an empty path, which
    // the callers assert on.
    if (reply->error() != QNetworkReply::NoError || !file.open(QIODevice::WriteOnly))
        return {};
    // The file is closed when the function returns, so the content is complete on disk before the
    // caller passes the path on.
    file.write(reply->readAll());
    reply->deleteLater();
    return to;
}

int pixelsOf(const QImage& image, QRgb rgb) {
    int n = 0;
    // Compares red, green and blue and masks the alpha out, since pixel() returns it in the top
    // byte. Each match adds one to the count.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == rgb;
    return n;
}

// A snapshot for comparing a folder before and after: each path with the digest of its content, or
// "dir" where it cannot be opened as a file. Added, removed and changed files make two snapshots
// differ; times and permissions do not.
std::map<std::string, QByteArray> tree(const QString& folder) {
    std::map<std::string, QByteArray> out;
    for (QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        QFile file(path);
        out[path.toStdString()] =
            file.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256) : "dir";
    }
    return out;
}

// Set in the environment of the new run, which then carries out the test itself instead of
// starting yet another run.
constexpr const char* childMark = "SOFTPHONE_THEME_SYSTEM_CHILD";

// The X platform reaches the session bus through Qt D-Bus as soon as a widget has a text (the
// accessibility bridge): in a process forked after another test used Qt D-Bus, its connection
// thread is gone and that call never returns. The test therefore runs in a new run of this binary
// that runs nothing else, and is judged by its exit status.
bool runInNewProcess(const char* test) {
    char self[4096] = {};
    // readlink does not terminate the text, so one byte of the zero-filled buffer is held back for
    // that.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return false;
    storage_test::TempFolder logs;
    const std::string log = logs.text() + "/child.log";
    // The shell sets the mark for this one command, so the environment of the calling process
    // stays as it was.
    const std::string command = std::string(childMark) + "=1 '" + self + "' --gtest_filter='" + test + "' > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    // Both halves are needed: a run ended by a signal has no exit status and must not count as
    // passed.
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The log is in a temporary folder that goes away with this function, so a failed run's output
    // is copied to stderr before the return.
    if (!passed)
        std::fputs(krel_test::read_file(log).c_str(), stderr);
    return passed;
}

TEST(ThemeSystem, AServedThemePackageReThemesTheRunningWindowAndAHostileOneChangesNothing) {
    if (::access(nginx, X_OK) != 0 || ::access("/usr/bin/Xvfb", X_OK) != 0)
        GTEST_SKIP() << "nginx or Xvfb is not installed (scripts/install-deps.sh)";
    if (std::getenv(childMark) == nullptr) {
        // The filter has to stay equal to the suite and test name above. GoogleTest by default
        // exits with 0 when a filter matches nothing, so after a rename the result would no longer
        // say anything.
        EXPECT_TRUE(runInNewProcess("ThemeSystem.AServedThemePackageReThemesTheRunningWindowAndAHostileOneChangesNothing"));
        return;
    }
    sdk_test::inFreshProcess([] {
        x_server_test::PrivateXServer x("800x700x24");
        ASSERT_FALSE(x.display().empty());
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The home folder and the environment are set before the application object is created,
        // because Qt chooses its platform and display at that moment, and so that the program's
        // data goes into the temporary folder.
        storage_test::TempFolder home;
        app_test::pointHomeAt(home.text());
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Rurezizer::registerApplicationModules(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        krel::message_pump pump;
        // QApplication keeps referring to argc and argv, so they are locals that outlive it.
        char program[] = "softphone";
        char* argv[] = {program, nullptr};
        int argc = 1;
        QApplication application(argc, argv);
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        {
            // The enclosing block ends the life of the window before shutdown() is called below.
            // The theme is applied first, so that the window is created with its style sheet in
            // place.
            DesktopApplication::applyApplicationTheme();
            MainApplicationScreen window;
            window.initialize();
            window.resize(640, 600);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            const auto screen = [&] { return application.primaryScreen()->grabWindow(window.winId()).toImage(); };
            const auto shows = [&](QRgb rgb) {
                // Repainting takes some turns of the event loop, which qWait runs between the
                // tries, for about 5 seconds at most. The threshold of 5000 pixels is a little
                // over one per cent of the 640 by 600 window, so a few chance pixels do not count
                // as the background.
                for (int i = 0; i < 100; ++i) {
                    if (pixelsOf(screen(), rgb) > 5000)
                        return true;
                    QTest::qWait(50);
                }
                return false;
            };
            EXPECT_TRUE(shows(0xEAE3F6)) << "the built-in theme's main background";

            PackageServer server(home.text() + "/nginx");
            ASSERT_TRUE(server.listening());
            // The theme sits in a folder of the archive, whose place becomes the root; the text
            // file beside that folder is there to show that it is not unpacked.
            ASSERT_TRUE(zip(server.www() + "/theme.zip",
                            "z.writestr('Night/meta.json', '{\"values\": {\"desktopth_color_bg_main\": \"#203040\","
                            " \"desktopth_color_text_main_headings\": \"#F1F2F3\"}}')\n"
                            "z.writestr('Night/defaultRingtone.ogg', 'the theme ring tone')\n"
                            "z.writestr('readme.txt', 'outside the root: skipped')\n"));
            // The document in this package is well formed and sets a glaring colour, so a partial
            // installation would show on the screen as well as on disk.
            ASSERT_TRUE(zip(server.www() + "/hostile.zip",
                            "z.writestr('meta.json', '{\"values\": {\"desktopth_color_bg_main\": \"#FF00FF\"}}')\n"
                            "z.writestr('../escaped.svg', 'x')\n"));
            // Gives null both when there is no context and when it is of another type; the next
            // line covers the two cases.
            auto* context = dynamic_cast<Rurezizer::Nelvario::DesktopContext*>(Rurezizer::Context::currentOrNull());
            ASSERT_NE(context, nullptr);
            const QString theme = Resources::instance().getThemeDirectory();

            const QString package = download(server.url("theme.zip"), QString::fromStdString(home.text()) + "/theme.zip");
            ASSERT_FALSE(package.isEmpty());
            ASSERT_TRUE(context->installThemePackage(krel::filesystem2::path(krel::string_ref(package.toStdString().c_str()))));
            // Installing comes first and this call second: it is what makes the running window
            // take up the installed theme.
            context->onApplicationThemeUpdated();
            EXPECT_TRUE(shows(0x203040)) << "the new theme's main background";
            // Checked after the new colour has appeared, so the repaint has happened and not one
            // pixel of the old background may remain.
            EXPECT_EQ(pixelsOf(screen(), 0xEAE3F6), 0);
            QFile arrow(theme + "/prepared/arrow_left.svg");
            ASSERT_TRUE(arrow.open(QIODevice::ReadOnly));
            EXPECT_TRUE(arrow.readAll().contains("#F1F2F3")) << "the icons are recoloured";
            EXPECT_FALSE(QFileInfo(theme + "/readme.txt").exists());
            // The default ring tone is the theme's from now on, as the tone player asks for it.
            const krel::filesystem2::path ring = Resources::instance().getRingtoneFilePath();
            QFile ringFile(QString::fromStdString(std::string(ring.to_string().view().data(), ring.to_string().view().size())));
            ASSERT_TRUE(ringFile.open(QIODevice::ReadOnly)) << ringFile.fileName().toStdString();
            // The content is that of the package's .ogg entry, which shows that it has taken the
            // place of the built-in ring tone, a .wav file.
            EXPECT_EQ(ringFile.readAll(), "the theme ring tone");
            EXPECT_EQ(QFileInfo(ringFile).absolutePath(), theme + "/prepared");

            // A package that climbs out of the theme folder is refused whole.
            const QString data = QFileInfo(theme).absolutePath();
            const auto before = tree(data);
            const QImage shown = screen();
            const QString hostile = download(server.url("hostile.zip"), QString::fromStdString(home.text()) + "/hostile.zip");
            ASSERT_FALSE(hostile.isEmpty());
            EXPECT_FALSE(context->installThemePackage(krel::filesystem2::path(krel::string_ref(hostile.toStdString().c_str()))));
            // Called although the installation was refused. The theme is taken up again from the
            // files of the first package, and the result must match them byte for byte.
            context->onApplicationThemeUpdated();
            EXPECT_EQ(tree(data), before);
            EXPECT_FALSE(QFileInfo(data + "/escaped.svg").exists());
            EXPECT_TRUE(shows(0x203040));
            // Compares the whole picture with the one taken before, which also catches changes
            // outside the background colour.
            EXPECT_EQ(screen(), shown);
        }
        // Runs after the window is gone and while the application object still exists.
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace
