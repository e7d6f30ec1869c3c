// The item delegate of long lists whose rows are real widgets: painting a row places its widget
// over the row's rectangle in the view's viewport, and only the rows on screen keep one. Widgets of
// rows that left the view are hidden and pooled by kind (at most 10 per kind), so that the next row
// of that kind reuses one instead of building a widget. A row's widget carries the dynamic property
// "selected" of its row (re-polished only when it changes).
//
// A concrete delegate implements widgetForIndex: take a pooled widget of the row's kind
// (takeRecycledWidget) or make one with makeRowWidget, fill it from the index, return both. A placed
// widget is a child of the viewport; the holder makeRowWidget gives deletes it only while Qt has
// not (a view destroyed before its delegate takes its viewport's children with it). The row
// size is measured once per concrete delegate class from one such widget, which is then pooled.
// The delegate does not follow the model: clearRecycledWidgets drops every row widget (after a
// model reset, say).
//
// Thread: the GUI thread.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <QAbstractItemDelegate>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <utility>
#include <vector>

class RecyclingListDelegate : public QAbstractItemDelegate {
    Q_OBJECT
public:
    static constexpr std::size_t maximumPooledPerKind = 10;

    using KindAndWidget = std::pair<krel::string, krel::shared_ptr<QWidget>>;

    explicit RecyclingListDelegate(QObject* parent = nullptr);
    ~RecyclingListDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    virtual void clearRecycledWidgets();

    std::size_t placedCount() const { return _placed.size(); }
    std::size_t pooledCount(const krel::string& kind) const;
    bool hasWidgetForRow(int row) const;
    std::vector<krel::shared_ptr<QWidget>> activeWidgetsOfKind(const krel::string& kind) const;

protected:
    virtual KindAndWidget widgetForIndex(const QModelIndex& index) const = 0;

    // A new row widget without a parent, shared by the pools and the placed rows.
    template <class W, class... Args> static krel::shared_ptr<QWidget> makeRowWidget(Args&&... args) {
        auto* widget = new W(std::forward<Args>(args)...);
        auto holder = krel::make_shared<RowWidgetHolder>();
        holder->widget = widget;
        return krel::shared_ptr<QWidget>(holder, widget);
    }

    krel::shared_ptr<QWidget> takeRecycledWidget(const krel::string& kind) const;
    void recycleInvisibleWidgets(const QRect& viewRect) const;
    KindAndWidget acquireWidget(const QModelIndex& index) const;

private:
    struct RowWidgetHolder {
        QPointer<QWidget> widget;
        ~RowWidgetHolder() { delete widget.data(); }
    };
    struct Placed {
        int row = 0;
        krel::string kind;
        krel::shared_ptr<QWidget> widget;
    };
    struct Pool {
        krel::string kind;
        std::vector<krel::shared_ptr<QWidget>> widgets;
    };
    Pool& poolOf(const krel::string& kind) const;
    void recycle(const krel::string& kind, krel::shared_ptr<QWidget> widget) const;

    // Painting is const in Qt's interface; the placement is the delegate's own cache.
    mutable std::vector<Pool> _pools;
    mutable std::vector<Placed> _placed;
};
