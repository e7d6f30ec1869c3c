// The web views' helpers: off-the-record profiles sharing one cache folder, the application-details
// script as pages read it (built once the runtime information is there), page scripts, the Chrome
// version of a user agent, and the "webUserAgent" preference as nginx on 127.0.0.1 logs it.
#include "web_test_support.h"

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"

#include "Gui/Web/WebEngineProfiles.h"
#include "Utils/WebUtils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEngineScriptCollection>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using web_test::waitUntil;

// The program's profiles over a test folder, handed to the helpers while the object lives.
struct TestProfiles {
    // The dataFolder source captures this and reads the data member on each call, so the object
    // has to stay at its address. The unique_ptr member rules out copying and the declared
    // destructor leaves no implicit move, so that holds.
    explicit TestProfiles(const QString& userAgent = {}) {
        WebEngineProfiles::Sources sources;
        sources.keysLoaded = [] { return true; };
        sources.dataFolder = [this] { return QString::fromStdString(data.text()); };
        // The agent is captured by value, since the source may be asked long after the
        // constructor's reference argument is gone.
        sources.userAgent = [userAgent] { return userAgent; };
        sources.opener = std::make_shared<web_test::RecordingOpener>();
        profiles = std::make_unique<WebEngineProfiles>(sources);
        // The helpers get a plain pointer and no ownership, so the destructor has to take it back.
        WebUtils::setProfiles(profiles.get());
    }
    // The order matters: the helpers forget the pointer first, so none of them can reach profiles
    // that are being destroyed.
    ~TestProfiles() {
        WebUtils::setProfiles(nullptr);
        profiles.reset();
    }
    // Declared before the profiles and so destroyed after them: the folder is still there while
    // the profiles shut down.
    storage_test::TempFolder data;
    std::unique_ptr<WebEngineProfiles> profiles;
};

// The version holds double quotes on purpose. They show whether values are escaped when they are
// written into the script's string literals.
std::optional<WebUtils::ApplicationDetails> linuxDetails() {
    return WebUtils::ApplicationDetails{4711, QStringLiteral("0123456789a"), QStringLiteral("Linux"),
                                        QStringLiteral("12 (bookworm) \"quoted\"")};
}

// Loads a page of the profile and returns the document title its script ends with.
QString titleOf(QWebEngineProfile* profile, const QString& html, const QString& script) {
    // The page is local, so it is gone before the caller's profile; Qt requires a page to be
    // deleted before the profile it uses.
    QWebEnginePage page(profile);
    QString title;
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&loaded](bool) { loaded = true; });
    // Both connections are made before setHtml, so no signal of the load can be missed.
    QObject::connect(&page, &QWebEnginePage::titleChanged, [&title](const QString& t) { title = t; });
    page.setHtml(html, QUrl(QStringLiteral("https://pages.example/")));
    EXPECT_TRUE(waitUntil([&] { return loaded; }));
    // Loading can already set a title, so the wait below looks for a change from this one and not
    // just for a title that isn't empty.
    const QString before = title;
    page.runJavaScript(script);
    // The outcome of this wait is not checked here. If the script sets no title, the old one is
    // returned, and the caller sees it because the separator it splits on is missing.
    waitUntil([&] { return title != before && !title.isEmpty(); });
    return title;
}

TEST(WebUtils, OffTheRecordProfilesShareOneCacheFolder) {
    TestProfiles program;
    // The caller owns what createIncognitoProfile returns. Both pointers are declared after the
    // program's profiles and so are released while those still exist.
    std::unique_ptr<QWebEngineProfile> first(WebUtils::createIncognitoProfile());
    std::unique_ptr<QWebEngineProfile> second(WebUtils::createIncognitoProfile());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(first->isOffTheRecord());
    const std::string folder = program.data / "incognito_web_cache";
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // The engine keeps an off-the-record profile's HTTP cache in memory and answers no cache path; the
    // folder is where it keeps the rest.
    EXPECT_EQ(first->persistentStoragePath().toStdString(), folder);
    EXPECT_EQ(second->persistentStoragePath().toStdString(), folder);

    // With profiles registered, these helpers hand out the program's own objects. They stay owned
    // by TestProfiles and must not be wrapped in a unique_ptr as the two above are.
    EXPECT_EQ(WebUtils::defaultProfile(), program.profiles->getWebEngineProfile());
    EXPECT_EQ(WebUtils::ipcProfile(), program.profiles->getWebEngineIpcProfile());
    // No expectation follows: the step only runs the clearing while registered profiles and two
    // off-the-record ones are alive.
    WebUtils::clearWebCaches();
}

// No TestProfiles lives here, so the helpers have no registered profiles and make a new one per
// call. Here the caller owns the result, unlike in the test above, hence the unique_ptrs. The test
// depends on ~TestProfiles having reset the pointer in earlier tests.
TEST(WebUtils, WithoutTheProgramsProfilesAViewGetsAnOffTheRecordOne) {
    std::unique_ptr<QWebEngineProfile> general(WebUtils::defaultProfile());
    std::unique_ptr<QWebEngineProfile> ipc(WebUtils::ipcProfile());
    ASSERT_TRUE(general && ipc);
    EXPECT_TRUE(general->isOffTheRecord());
    EXPECT_TRUE(ipc->isOffTheRecord());
    EXPECT_NE(general.get(), ipc.get());
}

TEST(WebUtils, PagesReadTheApplicationDetailsOnceTheRuntimeIsKnown) {
    bool available = false;
    // The flag is captured by reference and declared before the source, so it outlives it.
    // Changing the flag switches what the next call of the source answers.
    WebUtils::ScopedDetailsSource source([&available]() -> std::optional<WebUtils::ApplicationDetails> {
        if (!available)
            return std::nullopt;
        return linuxDetails();
    });
    EXPECT_TRUE(WebUtils::applicationDetailsScript().isEmpty()) << "nothing to say yet";
    available = true;
    const QString script = WebUtils::applicationDetailsScript();
    // The build is written as a bare number and the other values as quoted strings; the typeof
    // check further down depends on that.
    EXPECT_TRUE(script.contains(QStringLiteral("build: 4711,")));
    EXPECT_TRUE(script.contains(QStringLiteral("commit: \"0123456789a\",")));
    EXPECT_TRUE(script.contains(QStringLiteral("platform: \"Linux\",")));
    // From here on the source answers nothing again, so an unchanged script can only come from the
    // kept text. The profiles made below are also created in this state, yet their pages must
    // still see the details.
    available = false;
    EXPECT_EQ(WebUtils::applicationDetailsScript(), script) << "kept once built";

    TestProfiles program;
    std::unique_ptr<QWebEngineProfile> incognito(WebUtils::createIncognitoProfile());
    // A page can only answer through its title here, so two results are packed into it with '|'
    // between them, as in {"build":4711,...}|number. None of the test values contains a '|', so
    // the split gives exactly two parts.
    const QString read = QStringLiteral("document.title = JSON.stringify(window.softphone.applicationDetails) + "
                                        "'|' + typeof window.softphone.applicationDetails.build;");
    // Both kinds of profile are read the same way, because each needs the script installed for its
    // own pages.
    for (QWebEngineProfile* profile : {program.profiles->getWebEngineProfile(), incognito.get()}) {
        SCOPED_TRACE(profile->isOffTheRecord() ? "off the record" : "general");
        const QStringList parts = titleOf(profile, QStringLiteral("<html><body>page</body></html>"), read).split('|');
        // This has to stop the test, since parts[1] below would be out of range for a title
        // without the separator.
        ASSERT_EQ(parts.size(), 2);
        EXPECT_EQ(parts[1], QStringLiteral("number"));
        const QJsonObject details = QJsonDocument::fromJson(parts[0].toUtf8()).object();
        EXPECT_EQ(details.value("build").toInt(), 4711);
        EXPECT_EQ(details.value("commit").toString(), "0123456789a");
        EXPECT_EQ(details.value("platform").toString(), "Linux");
        // An unescaped quote would end the string literal early and make the whole script fail to
        // parse, so every detail would be missing and not just this one.
        EXPECT_EQ(details.value("platform_version").toString(), "12 (bookworm) \"quoted\"")
            << "a quote in a value stays inside its string";
    }
}

TEST(WebUtils, PageScriptsRunInTheMainWorldAtTheirPoint) {
    TestProfiles program;
    QWebEngineProfile* profile = program.profiles->getWebEngineProfile();
    // Declared after the program's profiles, so the page is destroyed before the profile it
    // belongs to.
    QWebEnginePage page(profile);
    WebUtils::addPageScript(&page, {QStringLiteral("marker"), QStringLiteral("window.marker = 'set early';"),
                                    QWebEngineScript::DocumentCreation});
    // addPageScript puts the script into the page's own collection, where it is found by its name
    // exactly once.
    const QList<QWebEngineScript> found = page.scripts().find(QStringLiteral("marker"));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].worldId(), quint32(QWebEngineScript::MainWorld));
    EXPECT_TRUE(found[0].runsOnSubFrames());
    EXPECT_EQ(found[0].injectionPoint(), QWebEngineScript::DocumentCreation);
    // The details script is looked up in the profile's collection instead, which Qt applies to all
    // pages of that profile.
    EXPECT_EQ(profile->scripts()->find(QLatin1String(WebUtils::applicationDetailsScriptName)).size(), 1);
}

// The table fixes the rules of the text overload: the version ends at the next space, the last
// "Chrome/" wins (so "Chrome/1 x Chrome/2.5" gives 2.5), the match is case-sensitive, and a
// missing or empty version gives an empty string.
TEST(WebUtils, ChromeVersionOfAUserAgent) {
    const struct {
        const char* userAgent;
        const char* version;
    } cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/102.0.5005.177 Safari/537.36", "102.0.5005.177"},
        {"Tarvento/1.0", ""},
        {"Chrome/1 x Chrome/2.5", "2.5"},
        {"chrome/9 Chrome/", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userAgent);
        EXPECT_EQ(WebUtils::chromeVersion(QString::fromUtf8(c.userAgent)), QString::fromUtf8(c.version));
    }
    // The overload for a profile is checked against a real engine, whose version depends on the
    // installation, so only its presence can be expected.
    QWebEngineProfile engine;
    EXPECT_FALSE(WebUtils::chromeVersion(&engine).isEmpty()) << engine.httpUserAgent().toStdString();
}

constexpr char nginxPath[] = "/usr/sbin/nginx";

TEST(WebUtilsOverNginx, TheServerSeesTheUserAgentOfThePreference) {
    if (!krel_test::have_program(nginxPath))
        GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
    storage_test::TempFolder folder;
    const std::string www = folder / "www";
    ::mkdir(www.c_str(), 0755);
    storage_test::writeFile(www + "/index.html", "<html><head><title>served</title></head></html>");
    // The port is chosen at run time, so the test doesn't depend on a fixed number being unused on
    // the machine.
    const std::uint16_t port = krel_test::free_tcp_port();
    // With "daemon off" and "master_process off" nginx stays one foreground process that the
    // child_process object can end. The logs, the pid file and the temporary folders all lie in
    // the test folder, so no system folder has to be writable. The log format is the user agent
    // alone, which makes each log line directly comparable.
    const std::string conf =
        "daemon off;\nmaster_process off;\nerror_log " + (folder / "error.log") + ";\npid " + (folder / "nginx.pid") +
        ";\nevents { worker_connections 32; }\nhttp {\n log_format agent '$http_user_agent';\n access_log " +
        (folder / "access.log") + " agent;\n client_body_temp_path " + (folder / "body") + ";\n proxy_temp_path " +
        (folder / "proxy") + ";\n fastcgi_temp_path " + (folder / "fcgi") + ";\n uwsgi_temp_path " + (folder / "uwsgi") +
        ";\n scgi_temp_path " + (folder / "scgi") + ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
        ";\n  root " + www + ";\n }\n}\n";
    storage_test::writeFile(folder / "nginx.conf", conf);
    // Held by pointer so that the server can be ended in the middle of the test, before its log is
    // read.
    auto server = std::make_unique<krel_test::child_process>(
        std::vector<std::string>{nginxPath, "-p", folder.text() + "/", "-c", folder / "nginx.conf"});
    // Without this wait the page could ask before nginx listens, and the refused load would never
    // give the expected title.
    ASSERT_TRUE(krel_test::wait_tcp_listening(port));

    // The two escaped bytes are the UTF-8 form of one letter outside ASCII. They show that the
    // preference reaches the request header as UTF-8, because the log must name the bytes C3 and
    // AB.
    const QString agent = QString::fromUtf8("Tarvento-Test/2.0 (Linux; Zo\xC3\xAB)");
    TestProfiles program(agent);
    {
        // The inner scope destroys the page before the server is ended and before the profiles go.
        QWebEnginePage page(program.profiles->getWebEngineProfile());
        QString title;
        QObject::connect(&page, &QWebEnginePage::titleChanged, [&title](const QString& t) { title = t; });
        page.load(QUrl(QStringLiteral("http://127.0.0.1:%1/index.html").arg(port)));
        // The title comes from the served index.html, so seeing it proves that the request reached
        // nginx and was answered.
        ASSERT_TRUE(waitUntil([&] { return title == QStringLiteral("served"); }));
    }
    // The server is ended first, so nothing is still writing to the log while it is read.
    server.reset();
    std::ifstream log(folder / "access.log");
    std::string line;
    // Only the first line counts, which is the request for the page. Any further request the
    // engine might make on its own doesn't disturb the check.
    ASSERT_TRUE(std::getline(log, line));
    // nginx writes bytes above 0x7F as \xHH.
    EXPECT_EQ(line, "Tarvento-Test/2.0 (Linux; Zo\\xC3\\xAB)");
}

} // namespace
