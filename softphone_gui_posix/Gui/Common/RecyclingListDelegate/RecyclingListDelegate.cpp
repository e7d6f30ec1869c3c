/*
 * Shows list rows as live widgets by moving them between two stores: _placed, the widgets now
 * assigned to rows, sorted by row, and _pools, the spare ones, sorted by kind. Painting a row
 * first pools the widgets that lie outside the view, then finds or obtains the row's widget,
 * records it in _placed and fits it to the row's rectangle. Both stores are searched by binary
 * search, so whatever changes them has to keep their order.
 */
#include "Gui/Common/RecyclingListDelegate/RecyclingListDelegate.h"

#include <QLayout>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QWidget>

#include <algorithm>
#include <map>
#include <typeindex>
#include <typeinfo>

namespace {

// One measured row size per concrete delegate class: delegates of different rows must not share
// the first one's size.
// By the concrete class (which need not have a meta-object of its own).
std::map<std::type_index, QSize>& measuredSizes() {
    static std::map<std::type_index, QSize> sizes;
    return sizes;
}

} // namespace

RecyclingListDelegate::RecyclingListDelegate(QObject* parent) : QAbstractItemDelegate(parent) {}

RecyclingListDelegate::~RecyclingListDelegate() {
    _pools.clear();
    _placed.clear();
}

// Adds an empty pool at its sorted place when the kind is new. The reference points into the
// vector, so it holds only until another pool is inserted.
RecyclingListDelegate::Pool& RecyclingListDelegate::poolOf(const krel::string& kind) const {
    auto at = std::lower_bound(_pools.begin(), _pools.end(), kind,
                               [](const Pool& p, const krel::string& k) { return p.kind.view() < k.view(); });
    if (at == _pools.end() || at->kind.view() != kind.view())
        at = _pools.insert(at, Pool{kind, {}});
    return *at;
}

void RecyclingListDelegate::recycle(const krel::string& kind, krel::shared_ptr<QWidget> widget) const {
    poolOf(kind).widgets.push_back(std::move(widget));
}

std::size_t RecyclingListDelegate::pooledCount(const krel::string& kind) const {
    for (const Pool& p : _pools)
        if (p.kind.view() == kind.view())
            return p.widgets.size();
    return 0;
}

krel::shared_ptr<QWidget> RecyclingListDelegate::takeRecycledWidget(const krel::string& kind) const {
    for (Pool& p : _pools) {
        if (p.kind.view() != kind.view() || p.widgets.empty())
            continue;
        krel::shared_ptr<QWidget> widget = std::move(p.widgets.back());
        p.widgets.pop_back();
        return widget;
    }
    return {};
}

bool RecyclingListDelegate::hasWidgetForRow(int row) const {
    // binary_search calls the comparison with the row number on either side, so the generic lambda
    // picks its branch by which argument is the int.
    return std::binary_search(_placed.begin(), _placed.end(), row, [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, int>)
            return a < b.row;
        else
            return a.row < b;
    });
}

std::vector<krel::shared_ptr<QWidget>> RecyclingListDelegate::activeWidgetsOfKind(const krel::string& kind) const {
    std::vector<krel::shared_ptr<QWidget>> out;
    for (const Placed& p : _placed)
        if (p.kind.view() == kind.view())
            out.push_back(p.widget);
    return out;
}

void RecyclingListDelegate::recycleInvisibleWidgets(const QRect& viewRect) const {
    std::vector<Placed> kept;
    kept.reserve(_placed.size());
    for (Placed& p : _placed) {
        const QRect geometry = p.widget->geometry();
        // QRect::bottom is top plus height minus one: a 40 pixel row at y -40 ends at -1 and is
        // pooled, while at y -39 it ends at 0 and stays.
        if (geometry.bottom() < 0 || viewRect.bottom() < geometry.top()) {
            p.widget->hide();
            recycle(p.kind, std::move(p.widget));
        } else {
            kept.push_back(std::move(p));
        }
    }
    _placed = std::move(kept);
    // The limit is applied here and not in recycle, so a pool can exceed it until the next call.
    for (Pool& pool : _pools)
        while (pool.widgets.size() > maximumPooledPerKind)
            pool.widgets.pop_back();
}

RecyclingListDelegate::KindAndWidget RecyclingListDelegate::acquireWidget(const QModelIndex& index) const {
    const int row = index.row();
    const auto at = std::lower_bound(_placed.begin(), _placed.end(), row,
                                     [](const Placed& p, int r) { return p.row < r; });
    // A row that already has a widget gets it back as it was last filled; widgetForIndex is not
    // asked again.
    if (at != _placed.end() && at->row == row)
        return {at->kind, at->widget};
    return widgetForIndex(index);
}

void RecyclingListDelegate::paint(QPainter*, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QWidget* view = const_cast<QWidget*>(option.widget);
    if (view == nullptr)
        return;
    QWidget* viewport = view->findChild<QWidget*>(QStringLiteral("qt_scrollarea_viewport"));
    if (viewport == nullptr)
        return;
    // Runs before a widget is acquired, so that one just scrolled out of view can serve this row.
    recycleInvisibleWidgets(view->rect());
    KindAndWidget got = acquireWidget(index);
    if (!got.second)
        return;
    const int row = index.row();
    const auto at = std::lower_bound(_placed.begin(), _placed.end(), row,
                                     [](const Placed& p, int r) { return p.row < r; });
    // Inserting at the lower bound keeps _placed sorted and holds it to one entry per row.
    if (at != _placed.end() && at->row == row)
        *at = Placed{row, got.first, got.second};
    else
        _placed.insert(at, Placed{row, got.first, got.second});

    QWidget* widget = got.second.get();
    // setParent hides a widget even when the parent stays the same, so it is called only on a real
    // change, and the widget is shown again at the end.
    if (widget->parentWidget() != viewport)
        widget->setParent(viewport);
    widget->move(option.rect.topLeft());
    widget->resize(option.rect.size());
    if (QLayout* layout = widget->layout())
        layout->activate();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    // A new widget has no such property, which reads as false, so an unselected row needs no
    // polish.
    if (widget->property("selected").toBool() != selected) {
        widget->setProperty("selected", selected);
        widget->style()->polish(widget);
    }
    if (!widget->isVisible())
        widget->show();
}

QSize RecyclingListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    // typeid(*this) names the concrete class, so two instances of one class share a size, taken
    // from whichever index is asked for first. If no widget comes back, the entry stays invalid
    // and the next call measures again.
    QSize& size = measuredSizes()[std::type_index(typeid(*this))];
    if (!size.isValid()) {
        KindAndWidget made = widgetForIndex(index);
        if (!made.second)
            return {};
        size = made.second->sizeHint();
        recycle(made.first, std::move(made.second));
    }
    return size;
}

void RecyclingListDelegate::clearRecycledWidgets() {
    // Dropping the last reference deletes a widget; one still held through activeWidgetsOfKind
    // outlives this call. The measured row size is kept.
    _placed.clear();
    _pools.clear();
}
