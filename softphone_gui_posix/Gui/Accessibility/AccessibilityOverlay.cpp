/*
 * Draws a translucent frame around a target widget from a layer laid over that widget's window.
 * setTarget moves the event filter to the new target and fits the layer to its parent; later moves
 * and resizes reach eventFilter, which refits and repaints. paintEvent asks frameRect for the
 * position each time, so no geometry is stored.
 */
#include "Gui/Accessibility/AccessibilityOverlay.h"

#include "Gui/MainApplicationScreenWidgets/LoggedUserInfoStatus.h"

#include <QEvent>
#include <QPainter>

namespace Rurezizer::Accessibility {

AccessibilityOverlay::AccessibilityOverlay(QWidget* parent, int margin)
    : QWidget(parent), _margin(margin),
      _frameColor(QColor::fromString(LoggedUserInfo::themeColor("desktopth_color_base_error"))) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The fill is the frame colour at alpha 20 of 255, about 8 percent, so the target stays
    // readable beneath it.
    _fillColor = _frameColor;
    _fillColor.setAlpha(20);
}

void AccessibilityOverlay::setTarget(QWidget* target) {
    if (_target && _target == target)
        return;
    if (_target)
        _target->removeEventFilter(this);
    _target = target;
    if (_target) {
        QWidget* window = _target->window();
        if (window != parentWidget() && window != this)
            setParent(window);
        fitToParent();
        _target->installEventFilter(this);
    }
    update();
}

void AccessibilityOverlay::fitToParent() {
    if (QWidget* parent = parentWidget()) {
        setGeometry(parent->rect());
        raise();
    }
}

// Window coordinates serve as overlay coordinates because the overlay covers the window from its
// origin. A target of 80 by 20 at (100, 50) with margin 3 gives corners (97, 47) and (182, 72).
QRect AccessibilityOverlay::frameRect() const {
    if (!_target || window() == nullptr)
        return {};
    QWidget* const targetWindow = _target->window();
    const QPoint topLeft = _target->mapTo(targetWindow, _target->rect().topLeft());
    const QPoint bottomRight = _target->mapTo(targetWindow, _target->rect().bottomRight());
    return QRect(topLeft, bottomRight).adjusted(-_margin, -_margin, _margin, _margin);
}

bool AccessibilityOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget != nullptr && _target && (widget == _target || widget->isAncestorOf(_target))) {
            fitToParent();
            update();
        }
    }
    // False lets the target handle its own event as usual.
    return false;
}

void AccessibilityOverlay::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    // Source mode overwrites the pixels with transparency, where blending transparent paint would
    // change nothing. SourceOver must be back before the translucent fill is drawn.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QWidget::paintEvent(event);
    const QRect frame = frameRect();
    if (frame.isNull())
        return;
    painter.setPen(QPen(QBrush(_frameColor), 4.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(QBrush(_fillColor, Qt::SolidPattern));
    painter.drawRects(&frame, 1);
}

} // namespace Rurezizer::Accessibility
