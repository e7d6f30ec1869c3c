// The master list of a tab page as the page's base sees it: the widget that goes into the list
// area, the item view inside it whose selection drives the details pane, and what the page does
// with a row the user picked. A page that swaps the view's model does it through setModel, so that
// the base follows the new model's resets and selection.
//
// Thread: the GUI thread.
#pragma once

#include <QAbstractItemView>
#include <QModelIndex>
#include <QObject>
#include <QPointer>

#include <functional>

class QAbstractItemModel;
class QItemSelectionModel;

class TabListView : public QObject {
    Q_OBJECT

public:
    using ItemSelected = std::function<void(const QModelIndex& index)>;

    // `widget` holds `view` (they may be the same); neither is owned.
    TabListView(QWidget* widget, QAbstractItemView* view, ItemSelected onItemSelected = {}, QObject* parent = nullptr);

    QWidget* widget() const { return _widget; }
    QAbstractItemView* listView() const { return _view; }
    // Null once the view is gone.
    QItemSelectionModel* selectionModel() const;
    QAbstractItemModel* model() const;
    bool hasSelection() const;
    void onItemSelected(const QModelIndex& index);
    void setModel(QAbstractItemModel* model);

Q_SIGNALS:
    void modelChanged();

private:
    QPointer<QWidget> _widget;
    QPointer<QAbstractItemView> _view;
    ItemSelected _onItemSelected;
};
