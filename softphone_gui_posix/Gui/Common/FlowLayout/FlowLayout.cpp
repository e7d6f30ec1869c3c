#include "Gui/Common/FlowLayout/FlowLayout.h"

#include <QCoreApplication>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <vector>

FlowLayout::FlowLayout(int margin, int horizontalSpacing, int verticalSpacing)
    : _horizontalSpacing(horizontalSpacing), _verticalSpacing(verticalSpacing) {
    if (margin >= 0)
        setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::setSpacing(int spacing) {
    _horizontalSpacing = spacing;
    _verticalSpacing = spacing;
    QLayout::setSpacing(spacing);
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < _items.size() ? _items.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int FlowLayout::count() const {
    return static_cast<int>(_items.size());
}

QSize FlowLayout::sizeHint() const {
    return minimumSize();
}

QSize FlowLayout::minimumSize() const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : _items) {
        width = std::max(width, item->minimumSize().width());
        height = std::max(height, item->minimumSize().height());
    }
    const QMargins margins = contentsMargins();
    return QSize(width + margins.left() + margins.right(), height + margins.top() + margins.bottom());
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    doLayout(rect, false);
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

int FlowLayout::heightForWidth(int width) const {
    return doLayout(QRect(0, 0, width, 0), true);
}

int FlowLayout::spacingFor(const QLayoutItem* item, Qt::Orientation orientation) const {
    const int stored = orientation == Qt::Horizontal ? _horizontalSpacing : _verticalSpacing;
    if (stored >= 0)
        return stored;
    int spacing = -1;
    if (QObject* owner = parent()) {
        if (owner->isWidgetType()) {
            auto* widget = static_cast<QWidget*>(owner);
            spacing = widget->style()->pixelMetric(
                orientation == Qt::Horizontal ? QStyle::PM_LayoutHorizontalSpacing : QStyle::PM_LayoutVerticalSpacing,
                nullptr, widget);
        } else {
            spacing = static_cast<QLayout*>(owner)->spacing();
        }
    }
    // Items without a widget (spacers, nested layouts) have no style to ask: no spacing.
    if (spacing == -1) {
        const QWidget* widget = item->widget();
        spacing = widget != nullptr
                      ? widget->style()->layoutSpacing(QSizePolicy::PushButton, QSizePolicy::PushButton, orientation)
                      : 0;
    }
    return spacing;
}

int FlowLayout::doLayout(const QRect& rect, bool testOnly) const {
    const QMargins margins = contentsMargins();
    const QRect effective = rect.adjusted(margins.left(), margins.top(), -margins.right(), -margins.bottom());
    int x = effective.x();
    int y = effective.y();
    int lineHeight = 0;
    int rowWidth = 0;
    std::vector<QLayoutItem*> row;
    const auto placeRow = [&](int top, int spaceX) {
        int left = effective.x() + (effective.width() - rowWidth) / 2;
        for (QLayoutItem* item : row) {
            const QSize size = item->sizeHint();
            item->setGeometry(QRect(QPoint(left, top), size));
            left += size.width() + spaceX;
        }
    };
    int lastSpaceX = 0;
    for (QLayoutItem* item : _items) {
        const QSize size = item->sizeHint();
        const int spaceX = spacingFor(item, Qt::Horizontal);
        const int spaceY = spacingFor(item, Qt::Vertical);
        lastSpaceX = spaceX;
        int nextX = x + size.width() + spaceX;
        if (x + size.width() > effective.right() && lineHeight > 0) {
            placeRow(y, spaceX);
            y = y + lineHeight + spaceY;
            nextX = effective.x() + size.width() + spaceX;
            rowWidth = 0;
            lineHeight = 0;
            row.clear();
            x = effective.x();
        }
        if (!testOnly)
            row.push_back(item);
        rowWidth += size.width() + spaceX;
        lineHeight = std::max(lineHeight, size.height());
        x = nextX;
    }
    placeRow(y, lastSpaceX);
    return y + lineHeight + margins.bottom() - rect.y();
}

HorizontalScrollArea::HorizontalScrollArea(QWidget* parent) : QScrollArea(parent) {}

void HorizontalScrollArea::wheelEvent(QWheelEvent* event) {
    QCoreApplication::sendEvent(horizontalScrollBar(), event);
}
