/*
 * Runs a small web browser from building the QApplication to destroying it, all inside one
 * blocking call on the calling thread. The page is the centre: the toolbar and the context menu
 * share its actions, the address field and the view follow each other, and the page's feature
 * requests are answered by testBrowserPermission. The window, page, profile and application depend
 * on each other, so they are held by separate owners and released in a fixed order after the event
 * loop ends.
 */
#include "Gui/Console/TestBrowser.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QSizePolicy>
#include <QToolBar>
#include <QUrl>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

namespace Rurezizer::Console {

// Keeps screen capture apart from a plain refusal, so that a caller with a source selector could
// tell the two; runTestBrowser grants on Grant alone and thus denies both other answers.
BrowserPermission testBrowserPermission(QWebEnginePage::Feature feature) {
    switch (feature) {
    case QWebEnginePage::MediaAudioCapture:
    case QWebEnginePage::MediaVideoCapture:
    case QWebEnginePage::MediaAudioVideoCapture:
        return BrowserPermission::Grant;
    case QWebEnginePage::DesktopVideoCapture:
    case QWebEnginePage::DesktopAudioVideoCapture:
        return BrowserPermission::AskForCaptureSource;
    default:
        return BrowserPermission::Deny;
    }
}

void runTestBrowser(const std::optional<std::string>& url) {
    const QUrl address = url ? QUrl::fromUserInput(QString::fromStdString(*url))
                             : QUrl::fromLocalFile(QDir::current().absoluteFilePath(QStringLiteral("test.html")));

    // The arguments outlive the application, as Qt asks.
    static int argc = 1;
    // An array and not a literal, because argv must point to writable characters.
    static char name[] = "softphone";
    static char* argv[] = {name, nullptr};
    // Has to be set before the QApplication is constructed; Qt WebEngine needs the shared OpenGL
    // contexts and a later call would come too late.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto application = std::make_unique<QApplication>(argc, argv);
    auto profile = std::make_unique<QWebEngineProfile>();
    auto page = std::make_unique<QWebEnginePage>(profile.get());
    // Off by default in Qt. With it on, a page may ask for the screen at all, and the request then
    // reaches the permission handler below.
    page->settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
    QWebEnginePage* pagePointer = page.get();
    QObject::connect(pagePointer, &QWebEnginePage::featurePermissionRequested, pagePointer,
                     [pagePointer](const QUrl& origin, QWebEnginePage::Feature feature) {
                         // Without a capture-source selector no screen is shared.
                         const bool grant = testBrowserPermission(feature) == BrowserPermission::Grant;
                         pagePointer->setFeaturePermission(origin, feature,
                                                           grant ? QWebEnginePage::PermissionGrantedByUser
                                                                 : QWebEnginePage::PermissionDeniedByUser);
                     });

    auto window = std::make_unique<QMainWindow>();
    auto* view = new QWebEngineView(window.get());
    // The view does not become the owner: the page has no parent and stays with its unique_ptr,
    // which is why the shutdown below detaches it first.
    view->setPage(pagePointer);
    QToolBar* bar = window->addToolBar(QStringLiteral("Navigation"));
    QList<QAction*> pageActions;
    for (QWebEnginePage::WebAction action : {QWebEnginePage::Back, QWebEnginePage::Forward, QWebEnginePage::Reload,
                                             QWebEnginePage::Stop, QWebEnginePage::InspectElement})
        pageActions.append(pagePointer->action(action));
    bar->addActions(pageActions);
    auto* field = new QLineEdit(bar);
    field->setSizePolicy(QSizePolicy::Expanding, field->sizePolicy().verticalPolicy());
    bar->addWidget(field);
    QObject::connect(field, &QLineEdit::returnPressed, view, [field, view] {
        view->load(QUrl::fromUserInput(field->text()));
        view->setFocus();
    });
    // Keeps the field in step with links, redirects and the Back and Forward actions, not just
    // with addresses typed into it.
    QObject::connect(view, &QWebEngineView::urlChanged, field, [field](const QUrl& now) { field->setText(now.toString()); });

    // Inspect Element shows the page's developer tools in a window of their own.
    std::unique_ptr<QWebEngineView> tools;
    // The lambda refers to the local variables tools and profile. That holds because its signal
    // arrives while exec() below is still running in this same call.
    QObject::connect(pagePointer->action(QWebEnginePage::InspectElement), &QAction::triggered, pagePointer,
                     [&tools, pagePointer, &profile] {
                         if (!tools) {
                             tools = std::make_unique<QWebEngineView>();
                             // Child of the tools view, so it is destroyed together with it, and
                             // on the same profile as the inspected page.
                             tools->setPage(new QWebEnginePage(profile.get(), tools.get()));
                             pagePointer->setDevToolsPage(tools->page());
                         }
                         tools->show();
                         tools->raise();
                     });

    // Replaces the web engine's own context menu by the actions added to the view, the same five
    // as in the toolbar.
    view->setContextMenuPolicy(Qt::ActionsContextMenu);
    view->addActions(pageActions);
    window->setCentralWidget(view);
    view->load(address);
    window->resize(1024, 768);
    window->show();
    QApplication::exec();

    // Order matters: both pages must be gone before the profile they use, and every widget before
    // the application. The tools page is unhooked and destroyed first, then the view lets go of
    // the page, then window, page, profile and application follow.
    pagePointer->setDevToolsPage(nullptr);
    tools.reset();
    view->setPage(nullptr);
    window.reset();
    page.reset();
    profile.reset();
    application.reset();
}

} // namespace Rurezizer::Console

void softphone_run_test_browser(const char* url) {
    Rurezizer::Console::runTestBrowser(url != nullptr ? std::optional<std::string>(url) : std::nullopt);
}
