/*
 * Restyles the overflow button that Qt creates inside a tool bar and keeps it directly under the
 * last visible item. The constructor does the wiring once: it finds the button by object name,
 * gives the bar the shared proxy style and hangs two event filters on the button. From then on the
 * button's own events drive the work: the icon filter answers Enter, Leave and Show, the
 * reposition filter Show, Move and Resize. Both need the same Show and the icon filter consumes
 * it, so the order in which they are installed matters.
 */
#include "Gui/Common/ToolBar/ToolBar.h"

#include "Qt/krel_qt_str_utils.h"
#include "Qt/krel_qt_string.h"
#include "Themes/Resources.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QTimer>
#include <QToolButton>

namespace {

constexpr char extensionButtonName[] = "qt_toolbar_ext_button";

} // namespace

ToolBar::ToolBar(QWidget* parent) : QToolBar(parent) {
    QToolButton* const button = extensionButton();
    if (button == nullptr)
        return;
    button->setToolTip(krel::qt::to_qstring(krel::qt::translate("show_options")));
    button->setFocusPolicy(Qt::TabFocus);
    setStyle(CustomToolBarStyle::shared());
    // The button keeps the width it has; the height is pinned to the extent the proxy style
    // reports, so the bar's layout and the button agree on 50.
    button->setFixedSize(button->width(), extensionExtent);
    auto* icons = new ToolButtonIconFilter(
        Resources::instance().getImageFile(QStringLiteral(":/Images/Resources/Images/Playback/menu_btn.svg")),
        Resources::instance().getImageFile(QStringLiteral(":/Images/Resources/Images/Playback/menu_btn_hover.svg")),
        button);
    button->installEventFilter(icons);
    // Installed last, it sees each event first.
    button->installEventFilter(new ExtensionButtonRepositionFilter(this, button));
    // arg replaces every %1, so height, min-height and max-height all become 50px.
    button->setStyleSheet(QStringLiteral("QToolBarExtension { border-radius: 0px; margin: 0px; height: %1px; "
                                         "min-height: %1px; max-height: %1px;}")
                              .arg(extensionExtent));
}

QToolButton* ToolBar::extensionButton() const {
    return findChild<QToolButton*>(QLatin1String(extensionButtonName));
}

CustomToolBarStyle::CustomToolBarStyle(QStyle* style) : QProxyStyle(style) {}

CustomToolBarStyle* CustomToolBarStyle::shared() {
    // A proxy takes its base style over, and a widget never owns the style it is given: a proxy over
    // the application's own style object would delete it with the proxy. So every tool bar shares one
    // proxy over a style of the application's kind that the proxy makes itself, and the application
    // object owns the proxy.
    static QPointer<CustomToolBarStyle> style;
    // The QPointer turns null when the application object deletes the proxy, so a later call
    // builds a new one instead of returning a dangling pointer.
    if (!style) {
        style = new CustomToolBarStyle(nullptr);
        style->setParent(QCoreApplication::instance());
    }
    return style;
}

int CustomToolBarStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    if (metric == QStyle::PM_ToolBarExtensionExtent)
        return ToolBar::extensionExtent;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

ToolButtonIconFilter::ToolButtonIconFilter(const QString& normalIconPath, const QString& hoverIconPath, QObject* parent)
    : QObject(parent), _normal(normalIconPath), _hover(hoverIconPath) {}

bool ToolButtonIconFilter::eventFilter(QObject* watched, QEvent* event) {
    auto* button = qobject_cast<QToolButton*>(watched);
    if (button == nullptr)
        return false;
    switch (event->type()) {
    case QEvent::Enter:
        button->setIcon(_hover);
        // True ends the event here: filters installed earlier and the button itself do not receive
        // it.
        return true;
    case QEvent::Leave:
    case QEvent::Show:
        button->setIcon(_normal);
        return true;
    default:
        return false;
    }
}

ExtensionButtonRepositionFilter::ExtensionButtonRepositionFilter(QWidget* toolBar, QToolButton* overflowButton)
    : QObject(overflowButton), _toolBar(toolBar) {}

bool ExtensionButtonRepositionFilter::eventFilter(QObject* watched, QEvent* event) {
    auto* button = qobject_cast<QToolButton*>(watched);
    // While a reposition runs, events pass through untouched: move() on a visible button sends a
    // Move event straight back into this filter, which would otherwise start another reposition
    // from inside the first.
    if (button == nullptr || button->objectName() != QLatin1String(extensionButtonName) || _repositioning)
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::Show: {
        // Qt places the button after its Show; the move waits for that.
        QPointer<QToolButton> target(button);
        // The filter is the timer's context object, so the call is dropped if the filter is
        // destroyed before the event loop gets to it.
        QTimer::singleShot(0, this, [this, target] {
            if (_repositioning)
                return;
            _repositioning = true;
            reposition(_toolBar, target);
            _repositioning = false;
        });
        break;
    }
    case QEvent::Move:
    case QEvent::Resize:
        _repositioning = true;
        reposition(_toolBar, button);
        _repositioning = false;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void ExtensionButtonRepositionFilter::reposition(QWidget* toolBar, QToolButton* button) {
    auto* bar = qobject_cast<QToolBar*>(toolBar);
    if (button == nullptr || button->isHidden() || bar == nullptr)
        return;
    // -1 means no visible item was found, and the button then stays where it is. Example: items
    // ending at 40 and 90 with a spacing of 6 give a bottom of 90 and a y of 96.
    int bottom = -1;
    for (QAction* action : bar->actions()) {
        QWidget* const widget = bar->widgetForAction(action);
        if (widget == nullptr || widget == button || !widget->isVisible())
            continue;
        bottom = std::max(bottom, widget->y() + widget->height());
    }
    if (bottom < 0)
        return;
    const int gap = bar->layout() != nullptr ? bar->layout()->spacing() : 10;
    const int y = bottom + gap;
    if (button->y() == y)
        return;
    button->setUpdatesEnabled(false);
    button->move(button->x(), y);
    button->setUpdatesEnabled(true);
}
