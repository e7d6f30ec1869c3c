// A layout that places its items side by side at their size hints and wraps them into further rows
// when the width runs out, every row centred and aligned to its top; a scroll area whose wheel scrolls
// sideways. A negative spacing is taken from the surroundings (the parent widget's style, a parent
// layout's spacing, or the item's own style).
//
// Thread: the GUI thread.
#pragma once

#include <QLayout>
#include <QList>
#include <QScrollArea>
#include <QStyle>

class FlowLayout : public QLayout {
    Q_OBJECT
public:
    explicit FlowLayout(int margin = -1, int horizontalSpacing = -1, int verticalSpacing = -1);
    ~FlowLayout() override;

    void setSpacing(int spacing) override;
    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override;
    void setGeometry(const QRect& rect) override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

    int horizontalSpacing() const { return _horizontalSpacing; }
    int verticalSpacing() const { return _verticalSpacing; }

private:
    int doLayout(const QRect& rect, bool testOnly) const;
    int spacingFor(const QLayoutItem* item, Qt::Orientation orientation) const;

    QList<QLayoutItem*> _items;
    int _horizontalSpacing;
    int _verticalSpacing;
};

class HorizontalScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit HorizontalScrollArea(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};
