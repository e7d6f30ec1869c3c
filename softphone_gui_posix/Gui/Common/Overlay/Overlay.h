// Pins small widgets on top of a host widget, outside any layout, at a corner, an edge or the centre
// with offsets, and keeps them there when the host is resized. The pinned widgets are the host's
// children; the overlay is owned by its creator (or by a widget it is re-parented to, which then
// becomes its host).
//
// Thread: the GUI thread.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

class QWidget;

class Overlay : public QObject {
    Q_OBJECT
public:
    explicit Overlay(QWidget* host);

    // A null widget is ignored.
    void addWidget(QWidget* widget, Qt::Alignment alignment, int x, int y);
    void setHost(QWidget* host);
    QWidget* host() const { return _host; }

    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Where a widget of `size` lands on a host of `hostSize`.
    static QPoint place(const QSize& hostSize, const QSize& size, Qt::Alignment alignment, int x, int y);

private:
    struct Placement {
        QPointer<QWidget> widget;
        Qt::Alignment alignment;
        int x;
        int y;
    };
    void attach();
    void followParent();
    void layoutWidgets();

    QPointer<QWidget> _host;
    QList<Placement> _placements;
};
