/*
 * Places and raises windows, guards popups against a replayed click, empties layouts and measures
 * text. Most functions stand alone and act at once on the widget they are given. The popup guard
 * is the exception: it leaves a `QEventWatcher` on the popup, whose callback runs at later mouse
 * presses.
 */
#include "Utils/QWidgetUtils.h"

#include "Utils/QEventWatcher.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

#include <cmath>

void QWidgetUtils::bringToFront(QWidget* widget) {
    if (widget == nullptr || (widget->isActiveWindow() && widget->hasFocus()))
        return;
    // Clears only the minimised bit, so a maximised or full-screen window comes back as such.
    widget->setWindowState((widget->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    widget->show();
    widget->raise();
    widget->activateWindow();
}

void QWidgetUtils::centerWidget(QWidget* widget, QWidget* reference) {
    if (widget == nullptr)
        return;
    // The parent's top-level window is used, so a parent deep inside a window still centres the
    // widget on the whole window.
    if (reference == nullptr && widget->parentWidget() != nullptr)
        reference = widget->parentWidget()->window();
    QRect target;
    QScreen* screen = nullptr;
    if (reference != nullptr) {
        target = reference->frameGeometry();
        screen = reference->screen();
    } else {
        screen = widget->screen();
        if (screen != nullptr)
            target = screen->availableGeometry();
    }
    // Without a reference or a screen there is nothing to centre on, and the widget stays where it
    // is.
    if (target.isNull())
        return;
    // `target` gives the centre, `bounds` the limits: a reference partly off the screen cannot
    // pull the widget out with it.
    QRect bounds = target;
    if (screen != nullptr)
        bounds = screen->availableGeometry();
    else if (QScreen* primary = QGuiApplication::primaryScreen())
        bounds = primary->availableGeometry();
    // The frame counts because `move` places a window by its frame.
    QSize size = widget->frameSize();
    if (size.isEmpty())
        size = widget->size();
    const QPoint centre = target.center();
    int x = centre.x() - size.width() / 2;
    int y = centre.y() - size.height() / 2;
    // QRect's right and bottom are inclusive, hence the +1.
    const int maxX = std::max(bounds.left(), bounds.right() - size.width() + 1);
    const int maxY = std::max(bounds.top(), bounds.bottom() - size.height() + 1);
    // The lower bound is applied last, so it wins. With columns 0 to 1919 available and a widget
    // 2000 wide, x starts at 959 - 1000 = -41, maxX is max(0, -80) = 0, and x ends at 0.
    x = std::max(std::min(x, maxX), bounds.left());
    y = std::max(std::min(y, maxY), bounds.top());
    widget->move(x, y);
}

void QWidgetUtils::setStayOnTop(QWidget* window, bool onTop, bool show) {
    if (window == nullptr)
        return;
    // Nothing is touched when the hint is already right, which spares the window being hidden and
    // shown again.
    if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
        // setWindowFlag hides the window and forgets where the window manager put it.
        const bool wasVisible = window->isVisible();
        const QRect geometry = window->geometry();
        // Keeps the window from taking the focus when it is shown again below.
        window->setAttribute(Qt::WA_ShowWithoutActivating, true);
        window->setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
        if (wasVisible) {
            window->setGeometry(geometry);
            window->show();
        }
        // Cleared before the last step, so that a hidden window shown on request may be activated
        // as usual.
        window->setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    if (show)
        window->show();
}

void QWidgetUtils::preventPopupClosingClickReplay(QWidget* popup, QWidget* button) {
    // The button may be destroyed before the popup. The raw pointer is captured too, but only to
    // tell "no button given" from "button gone".
    QPointer<QWidget> guarded = button;
    QEventWatcher::watch(popup)->on(QEvent::MouseButtonPress, [popup, guarded, button](QEvent* event) {
        if (button == nullptr) {
            // Qt clears this attribute with each new mouse event of the popup, so it is set per
            // press rather than once. The filter runs before the popup handles the press and
            // closes.
            popup->setAttribute(Qt::WA_NoMouseReplay, true);
            return;
        }
        if (!guarded)
            return;
        // Popup and button have different local coordinates, so the test goes through global ones:
        // for a button at (100, 50), a press at (110.4, 60) rounds to (110, 60) and maps to (10,
        // 10).
        const QPointF global = static_cast<QMouseEvent*>(event)->globalPosition();
        const QPoint at(static_cast<int>(std::lround(global.x())), static_cast<int>(std::lround(global.y())));
        if (guarded->rect().contains(guarded->mapFromGlobal(at)))
            popup->setAttribute(Qt::WA_NoMouseReplay, true);
    });
}

void QWidgetUtils::clearLayoutAndDeleteWidgets(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        // A nested layout is an item without a widget: the layout is deleted, but the widgets it
        // arranged are not.
        delete item->widget();
        delete item;
    }
}

void QWidgetUtils::deleteChildWidgets(QObject* object) {
    // Searches afresh each round, because deleting one child may destroy others, and a list made
    // beforehand would then hold dangling pointers.
    while (QWidget* child = object->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        delete child;
}

void QWidgetUtils::reparentWidget(QWidget* widget, QWidget* newParent) {
    if (QWidget* old = widget->parentWidget())
        if (QLayout* layout = old->layout())
            layout->removeWidget(widget);
    // Moving to another parent hides the widget until it is shown again.
    widget->setParent(newParent);
}

int QWidgetUtils::effectiveMinimumHeight(const QWidget* widget) {
    // A widget that is invisible only because an ancestor is hidden still counts.
    if (widget == nullptr || widget->isHidden())
        return 0;
    return std::max(widget->minimumSizeHint().height(), widget->minimumHeight());
}

void QWidgetUtils::fitComboBoxPopupWidth(QComboBox* comboBox) {
    if (comboBox != nullptr)
        comboBox->view()->setMinimumWidth(comboBox->minimumSizeHint().width());
}

QString QWidgetUtils::describeObject(const QObject* object) {
    if (object == nullptr)
        return QString();
    const QString className = QString::fromLatin1(object->metaObject()->className());
    const QString name = object->objectName();
    if (name.isEmpty() || name == className)
        return className;
    return className + QStringLiteral(" (") + name + QLatin1Char(')');
}

QRect QWidgetUtils::labelTextRect(const QLabel* label, int width) {
    if (label == nullptr)
        return QRect();
    // The height of 0 does not limit the result: the rectangle grows downwards with the wrapped
    // lines.
    return QFontMetrics(label->font()).boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, label->text());
}

int QWidgetUtils::textWidth(const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    int width = metrics.horizontalAdvance(text);
    // The bearings are the font's minima, not those of this text, so the result may be a little
    // generous: an advance of 100 with bearings -2 and -1 gives 103.
    if (metrics.minLeftBearing() < 0)
        width -= metrics.minLeftBearing();
    if (metrics.minRightBearing() < 0)
        width -= metrics.minRightBearing();
    return width;
}

void QWidgetUtils::clearLayout(QLayout* layout) {
    // The widgets remain children of their parent and keep their last geometry.
    while (QLayoutItem* item = layout->takeAt(0))
        delete item;
}
