/*
 * Builds the top-level windows that hold web views and adds entries to a view's context menu. Each
 * window deletes itself on close, and Qt parent links take its view and page along. The inspector
 * entry leads to the developer tools window, which is attached to the inspected view's page. Menu
 * functions compare the view's own action objects with those in the menu to avoid duplicates.
 */
#include "Utils/WebUtils.h"

#include "Gui/Web/WebEnginePage.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QRect>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineView>

namespace {

using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

void logInfo(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message(krel::string_ref(text));
}

} // namespace

QWebEngineView* WebUtils::createStandaloneWebView(QWebEngineProfile* profile, const QString& title,
                                                  const QString& origin, std::optional<QUrl> url, const QRect& geometry,
                                                  QWidget* parent) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("WebUtils::createStandaloneWebView");
        // An absent URL is logged as such, since the caller may load the view later.
        s.add_field("URL", url ? krel::qt::to_string(url->toString()) : krel::string(krel::string_ref("Not set. Won't load from here.")));
        s.add_field("Origin", krel::qt::to_string(origin));
    }
    // The window flag keeps this a separate window even with a parent; the parent still deletes it
    // if destroyed first.
    auto* window = new QMainWindow(parent, Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(title);
    auto* view = new QWebEngineView(window);
    // The page belongs to the view, while the profile is only referenced and must outlive the
    // page.
    auto* page = new WebEnginePage(profile, krel::qt::to_string(origin), view);
    view->setPage(page);
    window->setCentralWidget(view);
    // The window is the connection's context, so the handler is dropped with it and cannot use a
    // dead pointer.
    QObject::connect(page, &QWebEnginePage::windowCloseRequested, window, [window] {
        logInfo("WebUtils::createStandaloneWebView - Window close requested");
        window->close();
    });
    // A QRect is valid only when width and height are both above zero; a default-constructed one
    // is not.
    if (geometry.isValid())
        window->setGeometry(geometry);
    else
        window->resize(1024, 768);
    if (url && !url->isEmpty())
        view->load(*url);
    window->show();
    return view;
}

QWebEngineView* WebUtils::openDevTools(QWebEngineView* inspected) {
    if (inspected == nullptr || inspected->page() == nullptr)
        return nullptr;
    auto* tools = new QWebEngineView();
    // Shares the inspected page's profile, so that profile must outlive this window's page too.
    auto* page = new QWebEnginePage(inspected->page()->profile(), tools);
    tools->setPage(page);
    // The tools page is attached before the action is triggered, because InspectElement acts on an
    // attached inspector.
    inspected->page()->setDevToolsPage(page);
    inspected->page()->triggerAction(QWebEnginePage::InspectElement);
    tools->setAttribute(Qt::WA_DeleteOnClose);
    tools->setWindowTitle(QStringLiteral("DevTools"));
    tools->show();
    return tools;
}

void WebUtils::addInspectorAction(QMenu* menu, QWebEngineView* view) {
    if (menu == nullptr || view == nullptr)
        return;
    const QList<QAction*> actions = menu->actions();
    // The view returns the same QAction for a given page action each time, so finding the pointer
    // in the menu means the engine already added the entry.
    if (QAction* inspect = view->pageAction(QWebEnginePage::InspectElement); actions.contains(inspect)) {
        inspect->setText(krel::qt::to_qstring(krel::qt::translate("inspect_element")));
        return;
    }
    if (!actions.contains(view->pageAction(QWebEnginePage::ViewSource)))
        menu->addSeparator();
    QAction* open = menu->addAction(QStringLiteral("Open inspector"));
    // With the view as context, the connection ends when the view is destroyed, before the
    // captured pointer could dangle.
    QObject::connect(open, &QAction::triggered, view, [view] { openDevTools(view); });
}

void WebUtils::addEditActions(QMenu* menu, QWebEngineView* view) {
    if (menu == nullptr || view == nullptr)
        return;
    QWebEngineContextMenuRequest* request = view->lastContextMenuRequest();
    // There is no request until a context menu has been asked for.
    if (request == nullptr)
        return;
    const QList<QAction*> actions = menu->actions();
    if (request->editFlags().testFlag(QWebEngineContextMenuRequest::CanCopy)) {
        QAction* copy = view->pageAction(QWebEnginePage::Copy);
        if (!actions.contains(copy))
            menu->addAction(copy);
    }
    // Paste needs both an editable target and the engine's paste flag; copy above needs only its
    // flag, so it also works on plain page text.
    if (request->isContentEditable() && request->editFlags().testFlag(QWebEngineContextMenuRequest::CanPaste)) {
        QAction* paste = view->pageAction(QWebEnginePage::Paste);
        if (!actions.contains(paste))
            menu->addAction(paste);
    }
}

bool WebUtils::isWebViewDebugEnabled() {
    // Flavor 0 answers true without looking at the preference. Any other flavor, or no runtime
    // service, falls through to the keys.
    if (const auto runtime = Rurezizer::SdkServiceHolder::get<Rurezizer::Runtime::RuntimeInfoService>().lock())
        if (runtime->getBuildFlavor() == 0)
            return true;
    const auto keys = Rurezizer::SdkServiceHolder::get<SharedKeysService>().lock();
    // The order matters: the service pointer and its loaded state are checked before the
    // preference is read.
    return keys && keys->isLoaded() && keys->keys().webviewDebug.getCurrentValue();
}
