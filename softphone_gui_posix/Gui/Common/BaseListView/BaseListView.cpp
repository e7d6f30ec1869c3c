/*
 * Adapts QListView for the desktop lists: the base view consumes gesture events, and the
 * conversation view adds file drops and a fixed scroll step. A drag is accepted on enter and move,
 * and dropEvent then hands its URLs to the receivers of onFilesDragged.
 */
#include "Gui/Common/BaseListView/BaseListView.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QScrollBar>

namespace {

// Queued connections and inspection of the drop signal need the list type known by name.
const int urlListType = qRegisterMetaType<QList<QUrl>>("QList<QUrl>");

} // namespace

BaseListView::BaseListView(QWidget* parent) : QListView(parent) {}

bool BaseListView::event(QEvent* event) {
    if (event->type() == QEvent::Gesture)
        return true;
    return QListView::event(event);
}

ConversationListView::ConversationListView(QWidget* parent) : BaseListView(parent) {
    (void)urlListType;
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ConversationListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
}

void ConversationListView::dragEnterEvent(QDragEnterEvent* event) {
    // Accepted without a look at the contents; only dropEvent checks, and a drop without URLs
    // emits nothing.
    event->acceptProposedAction();
}

void ConversationListView::dragMoveEvent(QDragMoveEvent* event) {
    event->acceptProposedAction();
}

void ConversationListView::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
}

void ConversationListView::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (data != nullptr && data->hasUrls())
        Q_EMIT onFilesDragged(data->urls());
}

void ConversationListView::updateGeometries() {
    QListView::updateGeometries();
    // Has to follow the base call, which sets up the scroll bars itself and could replace the
    // step.
    verticalScrollBar()->setSingleStep(10);
}
