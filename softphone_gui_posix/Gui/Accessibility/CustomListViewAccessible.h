// The accessible interface of a list view whose rows are real widgets on its viewport (row widgets of
// the recycling delegates, index widgets): its children are the viewport's direct child widgets that
// are visible, in their child order, so that a screen reader walks the widgets the user sees.
// Widgets inside a row are reached through their row; hidden rows are neither counted nor found.
// Rows scrolled out of sight but not hidden still count. Computed afresh on every call.
//
// Role, name, state and actions are QAccessibleWidget's. Each list-view class installs a factory
// that answers only for its own class name and only for widgets.
//
// Thread: the GUI thread (Qt's accessibility runs there).
#pragma once

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QList>
#include <QPointer>

namespace Rurezizer::Accessibility {

// The rows of a scroll area as the accessible children see them.
inline QList<QWidget*> visibleViewportChildren(QObject* object) {
    QList<QWidget*> rows;
    auto* area = qobject_cast<QAbstractScrollArea*>(object);
    QWidget* const viewport = area != nullptr ? area->viewport() : nullptr;
    if (viewport == nullptr)
        return rows;
    for (QObject* child : viewport->children()) {
        if (!child->isWidgetType())
            continue;
        auto* widget = static_cast<QWidget*>(child);
        if (widget->isVisible())
            rows.append(widget);
    }
    return rows;
}

template <class T> class CustomListViewAccessible final : public QAccessibleWidget {
public:
    CustomListViewAccessible(QWidget* widget, QAccessible::Role role, const QString& name)
        : QAccessibleWidget(widget, role, name) {}

    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> rows = visibleViewportChildren(object());
        if (index < 0 || index >= rows.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(rows.at(index));
    }
    int childCount() const override { return static_cast<int>(visibleViewportChildren(object()).size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr || child->object() == nullptr || !child->object()->isWidgetType())
            return -1;
        return static_cast<int>(visibleViewportChildren(object()).indexOf(static_cast<QWidget*>(child->object())));
    }
};

} // namespace Rurezizer::Accessibility
