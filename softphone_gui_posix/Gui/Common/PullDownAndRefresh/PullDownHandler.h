// Pull down to refresh for a list screen: a press-and-drag pan on the list (ListViewWithEvents with
// pan enabled) moves the list's container down with the pointer and grows the banner into the gap;
// pulled a banner's full height (86 px) below where it rests, the banner says "Release to update"
// and the pull stops following. A pan that ends short of that puts the list back. What a release in
// "Release" does is the screen's: it overrides onPanEnded, disables the container, sets the banner to
// Updating and calls finishRefresh when its refresh is done. canPullDown lets a screen refuse pulls
// (while its list is scrolled, say).
//
// The list's resting place is taken the first time the list is shown and kept.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/PullDownAndRefresh/PullDownAndRefreshWidget.h"
#include "Gui/TabView/TabListView.h"

#include <QPoint>
#include <QPointer>

class ListViewWithEvents;

class PullDownHandler : public TabListView {
    Q_OBJECT
public:
    PullDownHandler(QWidget* widget, QAbstractItemView* view, ItemSelected onItemSelected = {},
                    QObject* parent = nullptr);

    // Each non-null argument replaces what was set; none is owned.
    void setupPullDown(QWidget* movingWidget, ListViewWithEvents* listView, PullDownAndRefreshWidget* banner);
    // The banner to Idle, the container back where it rests and enabled again.
    void finishRefresh();
    void hideBanner();

    // The resting place; y is -1 until the list was first shown.
    QPoint firstPosition() const { return {_firstX, _firstY}; }

protected:
    virtual bool canPullDown(const QPoint& offset);

protected Q_SLOTS:
    void onListViewVisibleChanged();
    void onPanUpdated(QPoint offset);
    virtual void onPanEnded();

protected:
    QPointer<QWidget> _movingWidget;
    QPointer<ListViewWithEvents> _listView;
    QPointer<PullDownAndRefreshWidget> _banner;

private:
    void moveBack();

    int _firstX = 0;
    int _firstY = -1;
};
