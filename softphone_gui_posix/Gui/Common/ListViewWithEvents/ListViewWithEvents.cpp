/*
 * Sorts the mouse and gesture events of a list view into separate signals about its rows and
 * registers the view's accessible interface with Qt. A press records whether it hit a row and
 * which one, and the handlers that follow rely on that record. A release goes through
 * releaseEnded, which either spends the mark left by a right press, double click or long press, or
 * starts the click timer; the timer's slot then reports the click. Panning runs beside this on its
 * own flags and needs no row under the mouse.
 */
#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"

#include "Gui/Accessibility/CustomListViewAccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QGestureEvent>
#include <QMouseEvent>
#include <QTimer>

#include <cmath>

namespace {

// Null for a class name or object that does not fit lets Qt go on to its other factories. The
// widget check has to come before the static_cast to QWidget.
QAccessibleInterface* makeAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("ListViewWithEvents") || object == nullptr || !object->isWidgetType())
        return nullptr;
    return new Rurezizer::Accessibility::CustomListViewAccessible<ListViewWithEvents>(static_cast<QWidget*>(object),
                                                                                       QAccessible::List, QString());
}

// Qt forgets the factories when an application object goes, so the factory is installed as each
// one is made.
void installAccessibleFactory() {
    QAccessible::installFactory(&makeAccessible);
}
Q_COREAPP_STARTUP_FUNCTION(installAccessibleFactory)

// std::lround rounds halves away from zero, as the pan's positions need.
QPoint rounded(const QPointF& point) {
    return QPoint(static_cast<int>(std::lround(point.x())), static_cast<int>(std::lround(point.y())));
}

// A release over the empty area gives an invalid index with row -1, which cannot equal a stored
// pressed index, since just valid ones are stored.
bool sameIndex(const QModelIndex& a, const QModelIndex& b) {
    return a.row() == b.row() && a.column() == b.column() && a.internalId() == b.internalId() &&
           a.model() == b.model();
}

} // namespace

QAccessibleInterface* listViewWithEventsAccessibleFactory(const QString& className, QObject* object) {
    return makeAccessible(className, object);
}

ListViewWithEvents::ListViewWithEvents(QWidget* parent) : QListView(parent) {
    grabGesture(Qt::TapAndHoldGesture);
    // Mouse and keyboard input then select nothing by themselves; a row gets selected through
    // selectIndex, which talks to the selection model directly.
    setSelectionMode(QAbstractItemView::NoSelection);
    // The timer repeats, so whoever handles the click must stop it, as singleClickTimerTicked
    // does.
    _singleClickTimer = new QTimer(this);
    connect(_singleClickTimer, SIGNAL(timeout()), this, SLOT(singleClickTimerTicked()));
    installEventFilter(this);
}

ListViewWithEvents::~ListViewWithEvents() {
    ungrabGesture(Qt::TapAndHoldGesture);
}

void ListViewWithEvents::enablePan() {
    _panEnabled = true;
}

void ListViewWithEvents::selectIndex(const QModelIndex& index) {
    if (QItemSelectionModel* selection = selectionModel())
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ListViewWithEvents::deselectCurrent() {
    // Setting the current index to itself moves nothing, so just the Clear flag takes effect.
    if (QItemSelectionModel* selection = selectionModel())
        selection->setCurrentIndex(selection->currentIndex(), QItemSelectionModel::Clear | QItemSelectionModel::Rows);
}

void ListViewWithEvents::setModel(QAbstractItemModel* newModel) {
    // Must run before the base call, after which model() no longer returns the old model. The
    // lambda connected below has no slot to name, so it is dropped by its receiver.
    if (QAbstractItemModel* old = model())
        disconnect(old, &QAbstractItemModel::dataChanged, this, nullptr);
    QAbstractItemView::setModel(newModel);
    if (QAbstractItemModel* current = model())
        connect(current, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
                    Q_EMIT modelDataChanged(topLeft, bottomRight, roles);
                });
    // Emitted for a null model too, and after the new model is connected.
    Q_EMIT modelChanged(newModel);
}

bool ListViewWithEvents::event(QEvent* event) {
    if (event->type() == QEvent::Gesture) {
        auto* gestures = static_cast<QGestureEvent*>(event);
        // Stopping the timer drops a click still waiting, and the consumed mark makes the coming
        // release arm no new one. Gesture events end here whether or not they match.
        if (QGesture* hold = gestures->gesture(Qt::TapAndHoldGesture);
            _pressOnItem && hold != nullptr && hold->state() == Qt::GestureFinished) {
            _singleClickTimer->stop();
            _pressConsumed = true;
            Q_EMIT onUserLongPressed(currentIndex());
        }
        return true;
    }
    // A release outside the viewport (on a frame or scroll bar of the view) reaches the view itself.
    if (event->type() == QEvent::MouseButtonRelease)
        releaseEnded();
    return QListView::event(event);
}

bool ListViewWithEvents::eventFilter(QObject* watched, QEvent* event) {
    return QAbstractItemView::eventFilter(watched, event);
}

// One mark cancels one release. A double click arrives as press, release (timer starts), double
// click (timer stops, mark set), release (mark cleared, timer stays off).
void ListViewWithEvents::releaseEnded() {
    if (_pressConsumed)
        _pressConsumed = false;
    else
        _singleClickTimer->start(QApplication::doubleClickInterval());
}

void ListViewWithEvents::mousePressEvent(QMouseEvent* event) {
    // Comes before the row check, so a pan can start on the empty area as well. Global coordinates
    // keep the offsets right even if the view moves under the mouse.
    if (_panEnabled) {
        _panning = true;
        _lastPanPosition = rounded(event->globalPosition());
    }
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) {
        _pressOnItem = false;
        return;
    }
    _pressOnItem = true;
    _pressedIndex = index;
    if (event->button() == Qt::RightButton) {
        // Set before the signal, because a slot that opens a menu may run for a long time before
        // it returns. The base class is not called, so a right press leaves the current row alone.
        _pressConsumed = true;
        Q_EMIT onRightMouseClicked(_pressedIndex);
        return;
    }
    QAbstractItemView::mousePressEvent(event);
}

void ListViewWithEvents::mouseReleaseEvent(QMouseEvent* event) {
    if (_panEnabled) {
        _panning = false;
        Q_EMIT panEnded();
    }
    if (!_pressOnItem)
        return;
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        // A press on row 3 released over row 5 selects nothing. The selection has to precede
        // releaseEnded, as the click is later reported with the current index.
        if (sameIndex(index, _pressedIndex))
            selectIndex(index);
    }
    // Reached for the right button too, whose consumed mark is cleared here.
    releaseEnded();
    QListView::mouseReleaseEvent(event);
}

void ListViewWithEvents::mouseDoubleClickEvent(QMouseEvent* event) {
    if (!_pressOnItem)
        return;
    if (event->button() != Qt::LeftButton) {
        QAbstractItemView::mouseDoubleClickEvent(event);
        return;
    }
    // Cancels the click that the first release armed; the mark below does the same for the second
    // release.
    _singleClickTimer->stop();
    _pressConsumed = true;
    Q_EMIT onLeftMouseDoubleClicked(currentIndex());
}

void ListViewWithEvents::mouseMoveEvent(QMouseEvent* event) {
    if (!_panEnabled)
        return;
    if (!_panning) {
        QListView::mouseMoveEvent(event);
        return;
    }
    // Positions are rounded, not offsets, so rounding errors do not add up: x of 100.4, 100.8 and
    // 101.2 becomes 100, 101, 101, with steps of 1 and 0.
    const QPoint position = rounded(event->globalPosition());
    const QPoint offset = position - _lastPanPosition;
    _lastPanPosition = position;
    Q_EMIT panUpdated(offset);
}

void ListViewWithEvents::wheelEvent(QWheelEvent* event) {
    QListView::wheelEvent(event);
}

void ListViewWithEvents::showEvent(QShowEvent* event) {
    QListView::showEvent(event);
    Q_EMIT visibleChanged();
}

void ListViewWithEvents::singleClickTimerTicked() {
    // Disabled, the timer keeps ticking, so a click armed before is reported once the view is
    // enabled again.
    if (!isEnabled())
        return;
    _singleClickTimer->stop();
    Q_EMIT onLeftMouseClicked(currentIndex());
}
