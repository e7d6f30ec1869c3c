/*
 * Wraps an item view held through a QPointer, so that once the view is destroyed the accessors
 * return null and setModel does nothing.
 */
#include "Gui/TabView/TabListView.h"

#include <QAbstractItemView>
#include <QItemSelectionModel>

TabListView::TabListView(QWidget* widget, QAbstractItemView* view, ItemSelected onItemSelected, QObject* parent)
    : QObject(parent), _widget(widget), _view(view), _onItemSelected(std::move(onItemSelected)) {}

QItemSelectionModel* TabListView::selectionModel() const {
    return _view ? _view->selectionModel() : nullptr;
}

QAbstractItemModel* TabListView::model() const {
    return _view ? _view->model() : nullptr;
}

bool TabListView::hasSelection() const {
    const QItemSelectionModel* selection = selectionModel();
    return selection != nullptr && selection->hasSelection();
}

void TabListView::onItemSelected(const QModelIndex& index) {
    if (_onItemSelected)
        _onItemSelected(index);
}

void TabListView::setModel(QAbstractItemModel* model) {
    if (!_view)
        return;
    _view->setModel(model);
    // Sent only after the view has the new model: QAbstractItemView::setModel also creates a new
    // selection model, and listeners fetch both through model() and selectionModel().
    Q_EMIT modelChanged();
}
