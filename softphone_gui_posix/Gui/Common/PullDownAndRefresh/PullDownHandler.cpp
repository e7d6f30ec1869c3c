/*
 * Turns the pan signals of a list into the position of its container and the state of a banner.
 * The first visibility change of the list records where the container rests, and until then pans
 * are ignored. Pan updates move the container and grow the banner by the same step; the end of the
 * pan then either puts both back or leaves them for finishRefresh. The widgets are held by
 * QPointer, so one that has been deleted reads as null and is left out.
 */
#include "Gui/Common/PullDownAndRefresh/PullDownHandler.h"

#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"
#include "Themes/Resources.h"

#include <QColor>

PullDownHandler::PullDownHandler(QWidget* widget, QAbstractItemView* view, ItemSelected onItemSelected, QObject* parent)
    : TabListView(widget, view, std::move(onItemSelected), parent) {}

void PullDownHandler::setupPullDown(QWidget* movingWidget, ListViewWithEvents* listView,
                                    PullDownAndRefreshWidget* banner) {
    if (movingWidget != nullptr)
        _movingWidget = movingWidget;
    if (listView != nullptr) {
        _listView = listView;
        listView->enablePan();
        connect(listView, &ListViewWithEvents::panUpdated, this, &PullDownHandler::onPanUpdated);
        // onPanEnded is virtual, so this connection runs a subclass's override.
        connect(listView, &ListViewWithEvents::panEnded, this, &PullDownHandler::onPanEnded);
        connect(listView, &ListViewWithEvents::visibleChanged, this, &PullDownHandler::onListViewVisibleChanged);
    }
    if (banner != nullptr) {
        _banner = banner;
        const QString page = Resources::instance().getColor(QStringLiteral("desktopth_color_bg_main"),
                                                            QStringLiteral("#00000000"));
        // darker(110) divides the brightness by 1.1, so a value of 220 becomes 200.
        const QString darker = QColor(page).darker(110).name();
        banner->setStyleSheet(QStringLiteral("PullDownAndRefreshWidget{background-color: qlineargradient(spread:pad, "
                                             "x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 ") +
                              darker + QStringLiteral(", stop: 1 ") + page + QStringLiteral(");}"));
    }
}

bool PullDownHandler::canPullDown(const QPoint&) {
    return true;
}

void PullDownHandler::onListViewVisibleChanged() {
    if (_firstY != -1 || !_movingWidget)
        return;
    _firstX = _movingWidget->x();
    _firstY = _movingWidget->y();
}

void PullDownHandler::onPanUpdated(QPoint offset) {
    if (!_movingWidget || !_banner || _firstY == -1)
        return;
    const PullDownAndRefreshWidget::State state = _banner->state();
    if (!canPullDown(offset) ||
        (state != PullDownAndRefreshWidget::State::Idle && state != PullDownAndRefreshWidget::State::Pull))
        return;
    // The offset is added to the current position, so it counts as the step since the last update,
    // not as the distance from the start of the pan.
    const int next = _movingWidget->y() + offset.y();
    if (_firstY >= next)
        return;
    _banner->resize(_banner->width(), _banner->height() + offset.y());
    _movingWidget->move(_movingWidget->x(), next);
    // With a rest at y 100 and a maximum height of 86, a step from 180 to 190 passes 186 and sets
    // Release; the state check above then ignores further updates.
    if (next >= _firstY + _banner->maximumHeight()) {
        if (offset.y() < 0)
            return;
        _banner->setState(PullDownAndRefreshWidget::State::Release);
    } else {
        _banner->setState(PullDownAndRefreshWidget::State::Pull);
    }
}

void PullDownHandler::moveBack() {
    if (_movingWidget && _firstY != -1)
        _movingWidget->move(_firstX, _firstY);
}

void PullDownHandler::onPanEnded() {
    if (!_banner)
        return;
    const PullDownAndRefreshWidget::State state = _banner->state();
    // In these states the container stays pulled down until finishRefresh moves it back.
    if (state == PullDownAndRefreshWidget::State::Release || state == PullDownAndRefreshWidget::State::Updating)
        return;
    moveBack();
    _banner->setState(PullDownAndRefreshWidget::State::Idle);
}

void PullDownHandler::finishRefresh() {
    if (_banner)
        _banner->setState(PullDownAndRefreshWidget::State::Idle);
    moveBack();
    if (_movingWidget)
        _movingWidget->setEnabled(true);
}

void PullDownHandler::hideBanner() {
    if (_banner)
        _banner->hide();
}
