/*
 * Tells clicks, double clicks and long presses of the left button apart with two timers. A press
 * stores its index and starts the long-press timer; the release ends that timer and starts the
 * click timer, whose timeout reports the stored index. The two flags carry the outcome of a double
 * click or long press to the later steps, so that one press sequence is not reported twice.
 */
#include "Gui/Common/ListViewWithMouseEvents/ListViewWithMouseEvents.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimerEvent>

ListViewWithMouseEvents::ListViewWithMouseEvents(QWidget* parent) : QListView(parent) {
    connect(&_singleClickTimer, &QTimer::timeout, this, &ListViewWithMouseEvents::singleClickTimedOut);
    _singleClickTimer.setSingleShot(true);
}

ListViewWithMouseEvents::~ListViewWithMouseEvents() {
    killLongPressTimer();
}

void ListViewWithMouseEvents::killLongPressTimer() {
    if (_longPressTimerId != 0) {
        killTimer(_longPressTimerId);
        _longPressTimerId = 0;
    }
}

void ListViewWithMouseEvents::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        // Stored even when invalid, so that a press on the empty area replaces an earlier row; the
        // later steps check it before reporting.
        _pressedIndex = index;
        _longPressed = false;
        // A second press before the first one's release (a press of the other button meanwhile)
        // would leave the first timer running with nobody holding its id.
        killLongPressTimer();
        _longPressTimerId = startTimer(_longPressDelay, Qt::CoarseTimer);
    } else if (event->button() == Qt::RightButton) {
        if (index.isValid())
            Q_EMIT rightClicked(index);
        return;
    }
    QAbstractItemView::mousePressEvent(event);
}

void ListViewWithMouseEvents::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        killLongPressTimer();
        // The release that ends a double click finds the flag set, arms nothing and clears the
        // flag for the next press.
        if (_pressedIndex.isValid() && !_doubleClicked)
            _singleClickTimer.start(QApplication::doubleClickInterval());
        _doubleClicked = false;
    }
    QListView::mouseReleaseEvent(event);
}

void ListViewWithMouseEvents::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        _doubleClicked = true;
        // Drops the click armed by the first release of the pair.
        _singleClickTimer.stop();
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid())
            Q_EMIT leftDoubleClicked(index);
    }
    QAbstractItemView::mouseDoubleClickEvent(event);
}

void ListViewWithMouseEvents::timerEvent(QTimerEvent* event) {
    if (event->timerId() == _longPressTimerId && _longPressTimerId != 0) {
        // A timer from startTimer repeats, so it must be killed here to fire once per press.
        killLongPressTimer();
        if (!_longPressed && _pressedIndex.isValid()) {
            Q_EMIT longPressed(_pressedIndex);
            _longPressed = true;
        }
    }
    QListView::timerEvent(event);
}

void ListViewWithMouseEvents::singleClickTimedOut() {
    // The release after a long press still starts this timer; the flag is what keeps the click
    // from being reported.
    if (_pressedIndex.isValid() && !_longPressed) {
        _singleClickTimer.stop();
        Q_EMIT leftClicked(_pressedIndex);
    }
}
