// The messaging activation window against nginx on 127.0.0.1 (two servers: the page and a frame
// embedded from a second port): a posted true reports completion once per post, from the page and
// from the frame; the string "true" and a post before the channel is ready report nothing; the
// page gets no camera, microphone, screen or location; a network change reloads the page.
#include "Gui/Web/MessageActivation/MessageActivationMediator.h"
#include "Gui/Web/MessageActivation/MessageActivationWidget.h"
#include "web_test_support.h"

#include "child_process_test_support.h"
#include "command_test_support.h"
#include "storage_test_support.h"
#include "tcp_port_test_support.h"

#include <gtest/gtest.h>

#include <QWebEngineSettings>

#include <sys/stat.h>

#include <fstream>
#include <vector>
#include <memory>
#include <string>

namespace {

using web_test::waitUntil;

// Runs the activation widget against a page served by a private nginx and counts the completion
// signals that come out. SetUp writes the page, the frame and the server's configuration and
// starts nginx; open() then creates the widget and waits for both the load and the web channel,
// and has to come before any run(). Scripts sent through run() make the page post values or report
// its state, and the server's access log tells how often the page was fetched. The last two tests
// need no server and call the permission rule and the mediator directly.
constexpr char nginxPath[] = "/usr/sbin/nginx";

// The page keeps what its requests got in window.results: "granted" or the error's name.
const char pageHtml[] = R"(<!DOCTYPE html><html><body><script>
window.results = {};
window.addEventListener("message", function (e) { window.frameState = e.data; });
// Posted at once: the channel is not ready yet, so this report is lost.
window.Tarvento.messageChannel.port2.postMessage(true);
function post(value) { window.Tarvento.messageChannel.port2.postMessage(value); }
function ask(name, request) {
  request.then(function () { window.results[name] = "granted"; },
               function (e) { window.results[name] = e.name || String(e); });
}
function askAll() {
  ask("microphone", navigator.mediaDevices.getUserMedia({audio: true}));
  ask("camera", navigator.mediaDevices.getUserMedia({video: true}));
  ask("screen", navigator.mediaDevices.getDisplayMedia({video: true}));
  ask("location", new Promise(function (ok, no) {
    navigator.geolocation.getCurrentPosition(ok, function (e) { no({name: "geolocation" + e.code}); });
  }));
}
</script><iframe id="frame" src="http://127.0.0.1:FRAMEPORT/frame.html"></iframe></body></html>)";

// The frame does nothing until it gets a message, so the test picks the moment. It reports first
// and posts second, and the try keeps a missing channel from raising an error. typeof is used
// because naming an undeclared qt directly would throw.
const char frameHtml[] = R"(<!DOCTYPE html><html><body><script>
function post(value) { window.Tarvento.messageChannel.port2.postMessage(value); }
window.addEventListener("message", function () {
  parent.postMessage({tarvento: !!window.Tarvento, transport: typeof qt !== "undefined"}, "*");
  try { post(true); } catch (e) {}
});
</script></body></html>)";

// Both servers share one root folder and differ only in port, which is enough to make the page and
// the frame different origins.
class MessageActivationOverNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!krel_test::have_program(nginxPath))
            GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh)";
        const std::string www = folder / "www";
        ::mkdir(www.c_str(), 0755);
        // The ports are chosen first because their numbers are written into the page and the
        // configuration.
        port = krel_test::free_tcp_port();
        framePort = krel_test::free_tcp_port();
        std::string page = pageHtml;
        // 9 is the length of the word FRAMEPORT. The word has to stay in the page: if find()
        // failed, replace() would throw.
        page.replace(page.find("FRAMEPORT"), 9, std::to_string(framePort));
        storage_test::writeFile(www + "/activate.html", page);
        storage_test::writeFile(www + "/frame.html", frameHtml);
        // With daemon and master_process off nginx is a single foreground process, so the child
        // started below is the one that holds the ports. Logs, the PID file and temporary paths
        // all lie in the test's folder, so no system folder has to be writable. no-store makes a
        // reload reach the server, which pageRequests() depends on.
        const std::string conf =
            "daemon off;\nmaster_process off;\nerror_log " + (folder / "error.log") + ";\npid " + (folder / "nginx.pid") +
            ";\nevents { worker_connections 32; }\nhttp {\n access_log " + (folder / "access.log") +
            ";\n client_body_temp_path " + (folder / "body") + ";\n proxy_temp_path " + (folder / "proxy") +
            ";\n fastcgi_temp_path " + (folder / "fcgi") + ";\n uwsgi_temp_path " + (folder / "uwsgi") +
            ";\n scgi_temp_path " + (folder / "scgi") + ";\n types { text/html html; }\n add_header Cache-Control no-store;\n"
            " server {\n  listen 127.0.0.1:" + std::to_string(port) + ";\n  root " + www + ";\n }\n" +
            " server {\n  listen 127.0.0.1:" + std::to_string(framePort) + ";\n  root " + www + ";\n }\n}\n";
        storage_test::writeFile(folder / "nginx.conf", conf);
        server = std::make_unique<krel_test::child_process>(
            std::vector<std::string>{nginxPath, "-p", folder.text() + "/", "-c", folder / "nginx.conf"});
        // Both ports must be listening before a page is opened, or its load or that of its frame
        // could fail.
        ASSERT_TRUE(krel_test::wait_tcp_listening(port));
        ASSERT_TRUE(krel_test::wait_tcp_listening(framePort));
    }
    // The widget goes first, so that no page is open when its server stops. gtest calls this after
    // a skipped SetUp too, where both pointers are empty and reset() does nothing.
    void TearDown() override {
        widget.reset();
        server.reset();
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1/activate.html").arg(port); }

    // runJavaScript delivers its value later, through a callback. Waiting for done while events
    // are handled turns that into an ordinary call with a return value.
    QVariant run(const QString& script) {
        QVariant answer;
        bool done = false;
        widget->webView()->page()->runJavaScript(script, [&](const QVariant& value) {
            answer = value;
            done = true;
        });
        EXPECT_TRUE(waitUntil([&] { return done; }));
        return answer;
    }
    // The load can finish before the channel is set up, and posts made in between are lost, so
    // open() polls this as well. A missing object makes the expression undefined, which toBool()
    // reads as false.
    bool channelReady() { return run(QStringLiteral("window.Tarvento && window.Tarvento.native !== undefined")).toBool(); }

    // Reads the log afresh on each call. Requests for the frame are in the same log and are not
    // counted.
    int pageRequests() {
        std::ifstream log(folder / "access.log");
        std::string line;
        int count = 0;
        while (std::getline(log, line))
            if (line.find("GET /activate.html") != std::string::npos)
                ++count;
        return count;
    }

    void open() {
        // Counting and refusing lets a test tell a refusal made without a question, where prompts
        // stays 0, from one given as the answer.
        widget = std::make_unique<MessageActivationWidget>(url(), nullptr, [this](const QUrl&, QWebEnginePage::Feature) {
            ++prompts;
            return false;
        });
        loaded = 0;
        // Only successful loads count: 1 after open(), 2 after one reload.
        QObject::connect(widget->webView(), &QWebEngineView::loadFinished, [this](bool ok) { loaded += ok ? 1 : 0; });
        widget->show();
        ASSERT_TRUE(waitUntil([this] { return loaded > 0; }));
        ASSERT_TRUE(waitUntil([this] { return channelReady(); }));
    }

    // Declared before the server and the widget, so the folder is destroyed after them.
    storage_test::TempFolder folder;
    std::uint16_t port = 0;
    std::uint16_t framePort = 0;
    std::unique_ptr<krel_test::child_process> server;
    std::unique_ptr<MessageActivationWidget> widget;
    int loaded = 0;
    int prompts = 0;
};

TEST_F(MessageActivationOverNginx, APostedTrueReportsOncePerPostAndTheStringTrueNothing) {
    open();
    std::vector<int> done;
    QObject::connect(widget.get(), &MessageActivationWidget::messageActivationStateChanged, [&] { done.push_back(1); });
    // The post made while the page loaded, before the channel was ready, was lost.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_EQ(done.size(), 0);
    run(QStringLiteral("post(\"true\")"));
    // Handles what is pending, for at most 300 ms, so that a wrong report would have a chance to
    // arrive before the count is checked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_EQ(done.size(), 0) << "the string arrives as \"\\\"true\\\"\"";
    run(QStringLiteral("post(true)"));
    ASSERT_TRUE(waitUntil([&] { return done.size() == 1; }));
    // Three posts, two of them true: the count goes from 1 to 3 and the false adds nothing.
    run(QStringLiteral("post(true); post(false); post(true)"));
    ASSERT_TRUE(waitUntil([&] { return done.size() == 3; }));
    // Further events are handled after the third report, so that a surplus one would show in the
    // next check.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_EQ(done.size(), 3);
    // The script also runs in the frame from the other port. Qt 6.4 gives the web channel's transport
    // to the main frame only: there the script's first step (the channel) fails and the frame gets no
    // window.Tarvento, so its post is lost; an engine that gives frames the transport reaches the
    // same mediator.
    run(QStringLiteral("document.getElementById('frame').contentWindow.postMessage('go', '*')"));
    // frameState is set by the page's own listener once the frame has answered.
    ASSERT_TRUE(waitUntil([&] { return run(QStringLiteral("window.frameState !== undefined")).toBool(); }));
    const QVariantMap frame = run(QStringLiteral("window.frameState")).toMap();
    // The frame has either both the transport and the channel object or neither, so the check
    // holds for either kind of engine.
    EXPECT_EQ(frame.value(QStringLiteral("tarvento")).toBool(), frame.value(QStringLiteral("transport")).toBool());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    // With the transport, the frame's single post adds one to the three reports from the page.
    EXPECT_EQ(done.size(), frame.value(QStringLiteral("transport")).toBool() ? 4u : 3u);
    EXPECT_EQ(widget->webView()->page()->settings()->testAttribute(QWebEngineSettings::ScreenCaptureEnabled), false);
}

TEST_F(MessageActivationOverNginx, ThePageGetsNoCaptureAndNoLocation) {
    open();
    // Browsers offer navigator.mediaDevices to https pages and to loopback ones, so this page can
    // make the requests over plain http.
    run(QStringLiteral("askAll()"));
    // askAll() returns before its requests settle. Each writes one entry whether granted or
    // refused, so four entries mean that all have ended.
    ASSERT_TRUE(waitUntil([&] {
        return run(QStringLiteral("Object.keys(window.results).length")).toInt() == 4;
    }));
    const QVariantMap results = run(QStringLiteral("window.results")).toMap();
    for (const char* name : {"microphone", "camera", "screen", "location"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(results.value(QString::fromLatin1(name)).toString(), QStringLiteral("granted"));
        // A missing entry would read as an empty string and pass the check above, so an error name
        // is required too.
        EXPECT_FALSE(results.value(QString::fromLatin1(name)).toString().isEmpty());
    }
    EXPECT_EQ(prompts, 0) << "refused without a question";
}

TEST_F(MessageActivationOverNginx, ANetworkChangeReloadsThePageAndNoneDoesNot) {
    open();
    // Taken as a starting point, so that the check below counts only the requests the network
    // change causes.
    const int before = pageRequests();
    widget->onNetworkChangeDetected(Rurezizer::Network::Type::None);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 300);
    EXPECT_EQ(loaded, 1);
    widget->onNetworkChangeDetected(Rurezizer::Network::Type::Wifi);
    ASSERT_TRUE(waitUntil([this] { return loaded == 2; }));
    // The server may write its log line a little after the browser has finished loading, so the
    // count is waited for.
    EXPECT_TRUE(waitUntil([&] { return pageRequests() == before + 1; }));
}

TEST(MessageActivationPermissions, OnlyThePagesOriginIsAskedAndNeverForCaptureOrLocation) {
    const QUrl page(QStringLiteral("https://activate.example.com:8443/start"));
    int asked = 0;
    // Says yes to everything, so each refusal in the table comes from the rule itself.
    const MessageActivationWebView::Prompt yes = [&](const QUrl&, QWebEnginePage::Feature) {
        ++asked;
        return true;
    };
    // Besides the capture and location rows, three rows change one part of the origin each: the
    // port (https without one means 443), the scheme and the host.
    struct {
        const char* origin;
        QWebEnginePage::Feature feature;
        bool allowed;
    } cases[] = {
        {"https://activate.example.com:8443", QWebEnginePage::Notifications, true},
        {"https://activate.example.com:8443", QWebEnginePage::MediaAudioCapture, false},
        {"https://activate.example.com:8443", QWebEnginePage::MediaVideoCapture, false},
        {"https://activate.example.com:8443", QWebEnginePage::MediaAudioVideoCapture, false},
        {"https://activate.example.com:8443", QWebEnginePage::DesktopVideoCapture, false},
        {"https://activate.example.com:8443", QWebEnginePage::DesktopAudioVideoCapture, false},
        {"https://activate.example.com:8443", QWebEnginePage::Geolocation, false},
        {"https://activate.example.com", QWebEnginePage::Notifications, false},
        {"http://activate.example.com:8443", QWebEnginePage::Notifications, false},
        {"https://frame.example.net:8443", QWebEnginePage::Notifications, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin << " " << static_cast<int>(c.feature));
        EXPECT_EQ(MessageActivationWebView::allows(page, QUrl(QString::fromLatin1(c.origin)), c.feature, yes), c.allowed);
    }
    // Of the ten rows only the first, notifications for the page's own origin, reaches the prompt.
    EXPECT_EQ(asked, 1);
    // With no prompt to ask, the answer is no.
    EXPECT_FALSE(MessageActivationWebView::allows(page, page, QWebEnginePage::Notifications, nullptr));
}

TEST(MessageActivationMediatorText, TrueInAnyCaseCompletesAndNothingElse) {
    MessageActivationMediator mediator;
    int done = 0;
    QObject::connect(&mediator, &MessageActivationMediator::messageActivationStateChanged, [&] { ++done; });
    for (const char* text : {"true", "TRUE", "True"})
        mediator.onMessageActivationStateChanged(QString::fromLatin1(text));
    // Near misses: the first is how the string "true" arrives from a page, with its quotes, and
    // "true " shows that spaces are not trimmed.
    for (const char* text : {"\"true\"", "false", "", "true ", "1"})
        mediator.onMessageActivationStateChanged(QString::fromLatin1(text));
    // One signal for each of the three spellings and none for the five other texts.
    EXPECT_EQ(done, 3);
}

} // namespace
