/*
 * Hosts the browser view in a window and ties the lifetimes of view and web profile together. The
 * constructor puts an empty container into a layout, obtains the profile and places the view
 * inside the container but outside any layout, so resizeEvent has to size it by hand. The page's
 * report passes from the view's signal straight to the window's; the end of the render process
 * leads to a notice and then to closing.
 */
#include "Gui/Web/MessageActivation/MessageActivationWidget.h"

#include "Gui/Translation.h"
#include "Utils/WebUtils.h"

#include "Qt/krel_qt_str_utils.h"

#include <QMessageBox>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <QWebEngineProfile>

MessageActivationWidget::MessageActivationWidget(const QString& url, QWidget* parent,
                                                 MessageActivationWebView::Prompt prompt)
    : QWidget(parent), _url(url) {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("MessageActivationWidget"));
    setWindowModality(Qt::NonModal);
    resize(640, 480);
    setMinimumSize(0, 0);
    setLayoutDirection(Qt::LeftToRight);
    setAutoFillBackground(true);
    setProperty("lineWidth", 0);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout_2"));
    layout->setSpacing(0);
    // Keeps the layout from imposing a minimum size of its own on the window.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setContentsMargins(0, 0, 0, 0);
    _container = new QWidget(this);
    _container->setObjectName(QStringLiteral("webViewContainer"));
    layout->addWidget(_container, 5);
    setWindowTitle(Rurezizer::translated("message_activation"));
    QWebEngineProfile* profile = WebUtils::defaultProfile();
    // Without the program's profile a fresh one is made for the caller: it goes with this window
    // (after the view, whose page must end first).
    if (profile != nullptr && profile->parent() == nullptr)
        profile->setParent(this);
    _webView = new MessageActivationWebView(url, _container, profile, std::move(prompt));
    connect(_webView, &QWebEngineView::renderProcessTerminated, this, &MessageActivationWidget::onRenderProcessTerminated);
    connect(_webView, &MessageActivationWebView::messageActivationStateChanged, this,
            &MessageActivationWidget::messageActivationStateChanged);
    _webView->show();
    // No layout manages the view, so it takes its preferred size here until a resizeEvent fits it
    // to the container.
    _webView->adjustSize();
}

MessageActivationWidget::~MessageActivationWidget() {
    // Deleted by hand before the base class removes the children: the profile may be one of them,
    // and a page must not outlive its profile.
    delete _webView;
}

QString MessageActivationWidget::terminationTitle(QWebEnginePage::RenderProcessTerminationStatus status) {
    switch (status) {
    case QWebEnginePage::NormalTerminationStatus:
        return Rurezizer::translated("render_process_normal_exit");
    case QWebEnginePage::AbnormalTerminationStatus:
        return Rurezizer::translated("render_process_abnormal_exit");
    case QWebEnginePage::CrashedTerminationStatus:
        return Rurezizer::translated("render_process_crashed");
    case QWebEnginePage::KilledTerminationStatus:
        return Rurezizer::translated("render_process_killed");
    }
    // Reached only for a value outside the four statuses; the notice then has an empty title.
    return QString();
}

QString MessageActivationWidget::terminationText(int exitCode) {
    krel::array<krel::qt::translation_arg> arguments;
    arguments.push_back(krel::qt::translation_arg(static_cast<std::int32_t>(exitCode)));
    return krel::qt::to_qstring(krel::qt::translate("render_process_exited_with_code_1", arguments));
}

void MessageActivationWidget::onRenderProcessTerminated(QWebEnginePage::RenderProcessTerminationStatus status,
                                                        int exitCode) {
    // Blocks until the user dismisses it, so the window stays open behind the notice. No status is
    // exempt: a normal exit is reported and closes the window too.
    QMessageBox::critical(window(), terminationTitle(status), terminationText(exitCode), QMessageBox::Ok,
                          QMessageBox::NoButton);
    // Hides the window; Qt destroys it here only if WA_DeleteOnClose is set on it.
    close();
}

void MessageActivationWidget::resizeEvent(QResizeEvent* event) {
    // The null check covers a resize that comes before the view exists. Qt lets the layout handle
    // the event first, so the container already has its new size here.
    if (_webView != nullptr)
        _webView->setGeometry(QRect(QPoint(0, 0), _container->frameSize()));
    QWidget::resizeEvent(event);
}

// The window manager draws the frame: there are no frame colours to set on Linux.
void MessageActivationWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
}

void MessageActivationWidget::onNetworkChangeDetected(Rurezizer::Network::Type type) {
    // A type of value 0 leaves the page as it is; any other value reloads it.
    if (static_cast<std::int32_t>(type) != 0 && _webView != nullptr)
        _webView->reload();
}
