// The list view base of the desktop lists, which swallows gesture events (a touch pan or tap-and-hold
// never reaches the view's scrolling), and the conversation screen's event list built on it: no
// horizontal scroll bar, a 10-pixel scroll step whatever the rows' heights, every drag accepted and
// the files of a drop reported as one list of URLs.
//
// Thread: the GUI thread.
#pragma once

#include <QList>
#include <QListView>
#include <QUrl>

class BaseListView : public QListView {
    Q_OBJECT
public:
    explicit BaseListView(QWidget* parent = nullptr);

protected:
    bool event(QEvent* event) override;
};

class ConversationListView : public BaseListView {
    Q_OBJECT
public:
    explicit ConversationListView(QWidget* parent = nullptr);

Q_SIGNALS:
    void onFilesDragged(QList<QUrl> fileUrlList);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void updateGeometries() override;
};
