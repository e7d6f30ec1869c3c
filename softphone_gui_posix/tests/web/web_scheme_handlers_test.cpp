// The web views' scheme handlers inside the engine: "appcontent" requests of a page answered from the
// content URI service (GET and HEAD served, other methods refused before the service is asked, a
// request of a closed page cancelled), and links to the program's own schemes handed to the desktop
// only where that is safe, every request answered so that no page hangs.
#include "web_test_support.h"

#include "Gui/Web/SchemeHandlers/ContentUrlSchemeHandler.h"
#include "Gui/Web/SchemeHandlers/CustomUrlSchemeHandler.h"
#include "Utils/SupportedSchemes.h"

#include <QWebEngineHttpRequest>
#include <QWebEngineUrlScheme>

namespace {

using web_test::RecordingOpener;
using web_test::TableContent;
using web_test::TestPage;
using web_test::waitUntil;

const QUrl contentBase(QStringLiteral("appcontent://content/"));

// A page of the content origin with the handler over the table.
struct ContentPage : TestPage {
    explicit ContentPage(krel::shared_ptr<TableContent> table) : content(std::move(table)) {
        auto* handler = new ContentUrlSchemeHandler(profile.get(), [c = content] { return krel::shared_ptr<Rurezizer::Content::ContentURIService>(c); });
        profile->installUrlSchemeHandler("appcontent", handler);
        EXPECT_TRUE(show(QStringLiteral("<html><body>content test</body></html>"), contentBase));
    }
    // The script's answer to one XHR of the method, as "status:length" or "error".
    std::string ask(const char* method, const char* path) {
        return titleAfter(QStringLiteral("(function(){var x=new XMLHttpRequest();x.open('%1','%2');"
                                         "x.onload=function(){document.title='%1 '+x.status+':'+x.responseText;};"
                                         "x.onerror=function(){document.title='%1 error';};x.send();})()")
                              .arg(QLatin1String(method), QLatin1String(path)))
            .toStdString();
    }
    krel::shared_ptr<TableContent> content;
};

TEST(WebContentScheme, ServesGetAndHeadAndRefusesOtherMethods) {
    auto content = krel::make_shared<TableContent>();
    content->items["appcontent://content/greeting"] = "hello from the SDK";
    ContentPage page(content);

    EXPECT_EQ(page.ask("GET", "appcontent://content/greeting"), "GET 200:hello from the SDK");
    // Served as GET is (the engine hands a custom scheme's body to the page even then).
    EXPECT_EQ(page.ask("HEAD", "appcontent://content/greeting").rfind("HEAD 200:", 0), 0u);
    const std::size_t asked = content->asked.size();
    EXPECT_EQ(asked, 2u);
    EXPECT_EQ(page.ask("POST", "appcontent://content/greeting"), "POST error");
    EXPECT_EQ(page.ask("PUT", "appcontent://content/greeting"), "PUT error");
    // A POST navigation is refused as well, and none of them reached the service.
    const std::size_t loads = page.loads.size();
    page.page->load(QWebEngineHttpRequest(QUrl(QStringLiteral("appcontent://content/greeting")),
                                          QWebEngineHttpRequest::Post));
    ASSERT_TRUE(waitUntil([&] { return page.loads.size() > loads; }));
    EXPECT_FALSE(page.loads.back());
    EXPECT_EQ(content->asked.size(), asked);
    EXPECT_EQ(content->nativeAsked, 0);
}

TEST(WebContentScheme, UnknownContentAndAMissingServiceFailTheRequest) {
    auto content = krel::make_shared<TableContent>();
    ContentPage page(content);
    EXPECT_EQ(page.ask("GET", "appcontent://content/nothing"), "GET error");
    ASSERT_EQ(content->asked.size(), 1u);
    EXPECT_EQ(content->asked[0], "appcontent://content/nothing");

    // Before the SDK runs there is no service: the request fails instead of waiting.
    TestPage early;
    early.profile->installUrlSchemeHandler(
        "appcontent", new ContentUrlSchemeHandler(early.profile.get(), [] {
            return krel::shared_ptr<Rurezizer::Content::ContentURIService>();
        }));
    ASSERT_TRUE(early.show(QStringLiteral("<html></html>"), contentBase));
    EXPECT_EQ(early.titleAfter(QStringLiteral("(function(){var x=new XMLHttpRequest();x.open('GET','appcontent://content/a');"
                                              "x.onload=function(){document.title='loaded';};"
                                              "x.onerror=function(){document.title='error';};x.send();})()")),
              QStringLiteral("error"));
}

TEST(WebContentScheme, AClosedPageCancelsItsPendingRequest) {
    auto content = krel::make_shared<TableContent>();
    content->held.push_back("appcontent://content/slow");
    auto page = std::make_unique<ContentPage>(content);
    page->page->runJavaScript(QStringLiteral("var x=new XMLHttpRequest();x.open('GET','appcontent://content/slow');x.send();"));
    ASSERT_TRUE(waitUntil([&] { return content->pending.size() == 1; }));
    EXPECT_EQ(content->cancelled, 0);
    // The view goes, the profile stays, as the program's persistent profiles do.
    page->page.reset();
    EXPECT_TRUE(waitUntil([&] { return content->cancelled == 1; }));
    page.reset();
}

// The supported-schemes list of the tests: call, provisioning and command schemes.
SupportedSchemes testSchemes() {
    return SupportedSchemes(QByteArrayLiteral("<schemes><scheme type='call' value='sip'/><scheme type='call' value='tel'/>"
                                              "<scheme type='provisioning' value='vukzc'/>"
                                              "<scheme type='call' value='file'/>"
                                              "<scheme type='command' value='app'/></schemes>"));
}

TEST(WebCustomScheme, OnlyCallAndProvisioningSchemesReachTheDesktop) {
    const SupportedSchemes schemes = testSchemes();
    const CustomUrlSchemeHandler handler(schemes, std::make_shared<RecordingOpener>());
    const struct {
        const char* url;
        bool opens;
    } cases[] = {
        {"sip:alice@example.com", true},  {"SIP:alice@example.com", true}, {"tel:+4312345", true},
        {"vukzc:provision?x=1", true},    {"app:ForceQuit", false},        {"file:///etc/passwd", false},
        {"FILE:///etc/passwd", false},    {"https://example.com/", false}, {"javascript:alert(1)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handler.mayOpenExternally(QUrl(QString::fromLatin1(c.url))), c.opens) << c.url;
}

// Every request of the handler's schemes ends, whatever the desktop does with it: a link the desktop
// takes or cannot open, and a command link it is never given.
TEST(WebCustomScheme, EveryRequestIsAnsweredAndCommandsNeverLeave) {
    const SupportedSchemes schemes = testSchemes();
    for (const bool desktopOpens : {true, false}) {
        SCOPED_TRACE(desktopOpens);
        auto opener = std::make_shared<RecordingOpener>(desktopOpens);
        TestPage page;
        auto* handler = new CustomUrlSchemeHandler(schemes, opener, page.profile.get());
        for (const char* scheme : {"sip", "tel", "vukzc", "app"})
            page.profile->installUrlSchemeHandler(scheme, handler);
        for (const char* url : {"sip:alice@example.com", "app:ForceQuit"}) {
            const std::size_t before = page.loads.size();
            page.page->load(QUrl(QString::fromLatin1(url)));
            ASSERT_TRUE(waitUntil([&] { return page.loads.size() > before; })) << url << " left unanswered";
            EXPECT_FALSE(page.loads.back());
        }
        ASSERT_EQ(opener->opened.size(), 1u);
        EXPECT_EQ(opener->opened[0], QUrl(QStringLiteral("sip:alice@example.com")));
    }
}

} // namespace
