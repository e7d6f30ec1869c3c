// Standalone web windows and the developer tools, off screen: a window of its own also with a parent,
// deleted when its page calls window.close(), its page keeping the origin; the tools window on the
// inspected page; the inspector and edit entries of context menus.
#include "web_test_support.h"

#include "Gui/Web/WebEnginePage.h"
#include "Utils/WebUtils.h"

#include "Qt/krel_qt_str_utils.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QWebEngineView>

#include <memory>

namespace {

using web_test::waitUntil;

// Waits until the object is gone, which a QPointer shows by turning null. Objects marked with
// deleteLater may not be destroyed by a nested event loop, so each round delivers the deferred
// deletions explicitly.
bool deleted(const QPointer<QObject>& object) {
    return waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return object.isNull();
    });
}

TEST(WebWindows, AStandaloneWindowIsItsOwnAndGoesWithWindowClose) {
    // Declared first and so destroyed last, since the view's page uses this profile until the
    // window is gone.
    QWebEngineProfile profile;
    QWidget parent;
    QWebEngineView* view = WebUtils::createStandaloneWebView(&profile, "Portal", "https://portal.example/", std::nullopt,
                                                             QRect(), &parent);
    ASSERT_NE(view, nullptr);
    // Guarded pointers are needed here, because the window and the view destroy themselves during
    // the test and plain pointers to them would dangle.
    QPointer<QObject> window = view->window();
    ASSERT_NE(window, nullptr);
    EXPECT_NE(view->window(), &parent);
    EXPECT_TRUE(view->window()->isWindow());
    EXPECT_TRUE(view->window()->isVisible());
    EXPECT_EQ(view->window()->windowTitle(), "Portal");
    // A null QRect was passed as the geometry, so the default size of 1024 by 768 applies.
    EXPECT_EQ(view->window()->size(), QSize(1024, 768));
    auto* page = qobject_cast<WebEnginePage*>(view->page());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->origin(), krel::string_ref("https://portal.example/"));

    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&loaded](bool) { loaded = true; });
    page->setHtml("<html><body>bye</body></html>", QUrl("https://portal.example/"));
    // The page has to be loaded before window.close() runs in it; otherwise the script could run
    // in the document that is being replaced.
    ASSERT_TRUE(waitUntil([&] { return loaded; }));
    QPointer<QObject> viewAlive = view;
    // After this call neither view nor page may be used again: only the two guarded pointers are
    // still valid to ask.
    page->runJavaScript("window.close();");
    EXPECT_TRUE(deleted(window)) << "the window deletes itself";
    EXPECT_TRUE(viewAlive.isNull()) << "and its view with it";
}

TEST(WebWindows, GeometryAndTheDeveloperTools) {
    QWebEngineProfile profile;
    QWebEngineView* view = WebUtils::createStandaloneWebView(&profile, "t", "o", QUrl(), QRect(40, 30, 640, 480), nullptr);
    QPointer<QObject> window = view->window();
    // Only the size is compared, as the position of a window may be adjusted by the window system.
    EXPECT_EQ(view->window()->geometry().size(), QSize(640, 480));

    QWebEngineView* first = WebUtils::openDevTools(view);
    // A second call opens another tools window instead of returning the first. The inspected page
    // can have one devToolsPage, and the later call takes it over.
    QWebEngineView* second = WebUtils::openDevTools(view);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->windowTitle(), "DevTools");
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(view->page()->devToolsPage(), second->page()) << "the latest tools inspect the page";
    EXPECT_EQ(second->page()->profile(), &profile);
    QPointer<QObject> tools = first;
    // The older tools window is closed first and must delete itself on close, although it no
    // longer inspects the page. All windows are closed before the test ends, because their pages
    // use the local profile.
    first->close();
    EXPECT_TRUE(deleted(tools));
    second->close();
    view->window()->close();
    EXPECT_TRUE(deleted(window));
}

TEST(WebWindows, ContextMenuEntries) {
    QWebEngineProfile profile;
    QWebEngineView view;
    // The view is the page's parent and is declared after the profile, so the page goes with the
    // view and before its profile.
    view.setPage(new QWebEnginePage(&profile, &view));
    // These actions belong to the view and are shared by all the cases. Only the first case puts
    // the inspect action into a menu, so its relabelling doesn't affect the others.
    QAction* inspect = view.pageAction(QWebEnginePage::InspectElement);
    QAction* source = view.pageAction(QWebEnginePage::ViewSource);

    const struct {
        const char* what;
        QList<QAction*> existing;
        QStringList texts; // of the menu after the call, separators as "-"
    } cases[] = {
        {"the engine's entry is relabelled", {inspect}, {krel::qt::to_qstring(krel::qt::translate("inspect_element"))}},
        {"neither entry: a separator first", {}, {"-", "Open inspector"}},
        {"view source: no separator", {source}, {source->text(), "Open inspector"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new menu. Adding an existing action to it doesn't transfer ownership,
        // so the view's actions survive the menu.
        QMenu menu;
        for (QAction* action : c.existing)
            menu.addAction(action);
        WebUtils::addInspectorAction(&menu, &view);
        QStringList texts;
        for (QAction* action : menu.actions())
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        EXPECT_EQ(texts, c.texts);
    }

    // Without a context-menu request there is nothing to copy or paste.
    QMenu menu;
    // Two calls in a row must leave the menu empty, so not even a separator may be added when
    // there is no entry to separate.
    WebUtils::addEditActions(&menu, &view);
    WebUtils::addEditActions(&menu, &view);
    EXPECT_TRUE(menu.actions().isEmpty());
    EXPECT_FALSE(WebUtils::isWebViewDebugEnabled()) << "a release build without the SDK's keys";
}

} // namespace
