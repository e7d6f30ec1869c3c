// The list of the contact, conversation, call and settings screens: mouse input on its rows becomes
// separate gesture signals that carry the row's index, so that a screen can open a row on a click,
// act on a double click and show a menu on a right click without the three meeting.
//
// - A left click makes the row current and selected on its release; onLeftMouseClicked follows one
//   system double-click interval later (so the first half of a double click is not also a click),
//   with the selection model's current index.
// - A right press on a row reports onRightMouseClicked at once; a double click reports
//   onLeftMouseDoubleClicked only; Qt's tap-and-hold gesture finishing on a row reports
//   onUserLongPressed. Each of the three consumes the rest of its press sequence, whose release then
//   starts no click. Presses on the empty area do nothing at all.
// - With pan enabled (once enabled it stays so) a held press and drag reports panUpdated with each
//   step's offset in screen pixels and the release panEnded; without pan mouse moves never reach
//   QListView (no drag selection or hover tracking from moves).
// - A disabled view reports no click; the click timer keeps ticking until it is enabled again.
//
// Accessibility tools see it as a list whose children are its row widgets (CustomListViewAccessible).
//
// Thread: the GUI thread.
#pragma once

#include <QListView>
#include <QPoint>

class QAccessibleInterface;
class QTimer;

class ListViewWithEvents : public QListView {
    Q_OBJECT
public:
    explicit ListViewWithEvents(QWidget* parent = nullptr);
    ~ListViewWithEvents() override;

    void enablePan();
    bool isPanEnabled() const noexcept { return _panEnabled; }
    // Makes the index current and the only selected row.
    void selectIndex(const QModelIndex& index);
    // Clears the selection; the current index stays.
    void deselectCurrent();

    void setModel(QAbstractItemModel* model) override;

Q_SIGNALS:
    void onLeftMouseDoubleClicked(QModelIndex index);
    void onLeftMouseClicked(QModelIndex index);
    void onRightMouseClicked(QModelIndex index);
    void onUserLongPressed(QModelIndex index);
    // For the screens; the view never emits it itself.
    void onNewCurrentItemSelected(QModelIndex index);
    void panUpdated(QPoint offset);
    void panEnded();
    void visibleChanged();
    void modelChanged(QAbstractItemModel* model);
    void modelDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                          const QList<int>& roles = QList<int>());

public Q_SLOTS:
    void singleClickTimerTicked();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void releaseEnded();

    QTimer* _singleClickTimer;
    bool _pressConsumed = false;
    bool _pressOnItem = false;
    QModelIndex _pressedIndex;
    bool _panEnabled = false;
    bool _panning = false;
    QPoint _lastPanPosition;
};

// The accessible interface of ListViewWithEvents (a list of its visible row widgets), installed as
// each application object is made; null for any other class name and for objects that are no widgets.
QAccessibleInterface* listViewWithEventsAccessibleFactory(const QString& className, QObject* object);
