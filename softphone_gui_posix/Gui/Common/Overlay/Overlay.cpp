/*
 * Keeps a list of pinned widgets with their alignment and offsets, and places them all anew from
 * the host's current size when a widget is added, the host is resized or another host takes over.
 * A new host comes through setHost or through re-parenting the overlay; both paths take the filter
 * off the old host and end in attach. Host and widgets are held by guarded pointers, so one
 * deleted elsewhere is skipped.
 */
#include "Gui/Common/Overlay/Overlay.h"

#include "Utils/QWidgetUtils.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

Overlay::Overlay(QWidget* host) : QObject(nullptr), _host(host) {
    // A QObject is told nothing of its own re-parenting; the new parent's ChildAdded is, and every
    // event passes the application's filters.
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(this);
    attach();
}

// Offsets count inwards from the right or bottom edge when aligned there, and otherwise shift
// right or down. On a 200x100 host a 20x10 widget with offsets 5, 5 lands at (175, 85) bottom
// right, and at x = 5 + 90 = 95 when centred horizontally.
QPoint Overlay::place(const QSize& hostSize, const QSize& size, Qt::Alignment alignment, int x, int y) {
    const int W = hostSize.width();
    const int H = hostSize.height();
    const int w = size.width();
    const int h = size.height();
    const int left = alignment & Qt::AlignRight ? W - x - w : alignment & Qt::AlignHCenter ? x + (W - w) / 2 : x;
    const int top = alignment & Qt::AlignBottom ? H - y - h : alignment & Qt::AlignVCenter ? y + (H - h) / 2 : y;
    return QPoint(left, top);
}

void Overlay::addWidget(QWidget* widget, Qt::Alignment alignment, int x, int y) {
    if (widget == nullptr)
        return;
    // Setting a parent hides the widget, so show has to come after it.
    widget->setParent(_host);
    widget->raise();
    widget->show();
    _placements.append({widget, alignment, x, y});
    layoutWidgets();
}

void Overlay::setHost(QWidget* host) {
    if (_host)
        _host->removeEventFilter(this);
    _host = host;
    attach();
}

void Overlay::attach() {
    // With no host the placements stay listed, and the next attach moves them over.
    if (!_host)
        return;
    _host->installEventFilter(this);
    for (const Placement& placement : _placements)
        if (placement.widget)
            QWidgetUtils::reparentWidget(placement.widget, _host);
    layoutWidgets();
}

void Overlay::layoutWidgets() {
    if (!_host)
        return;
    for (const Placement& placement : _placements) {
        if (!placement.widget)
            continue;
        // Only the position follows the host; the widget keeps the size it has now.
        const QSize size = placement.widget->size();
        placement.widget->setGeometry(
            QRect(place(_host->size(), size, placement.alignment, placement.x, placement.y), size));
    }
}

void Overlay::followParent() {
    if (parent() == _host.data())
        return;
    if (_host)
        _host->removeEventFilter(this);
    // A parent that is not a widget leaves the overlay without a host.
    _host = parent() != nullptr && parent()->isWidgetType() ? static_cast<QWidget*>(parent()) : nullptr;
    attach();
}

bool Overlay::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange && parent() != _host.data()) {
        followParent();
        return true;
    }
    return QObject::event(event);
}

bool Overlay::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends ChildAdded after the parent is set, so parent() already names the new one. The
    // event is passed on, as it belongs to that parent.
    if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child() == this) {
        followParent();
        return false;
    }
    if (watched == _host.data() && event->type() == QEvent::Resize) {
        layoutWidgets();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
