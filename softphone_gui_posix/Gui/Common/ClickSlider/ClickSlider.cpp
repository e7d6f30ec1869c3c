#include "Gui/Common/ClickSlider/ClickSlider.h"

#include <QMouseEvent>
#include <QStyleOptionSlider>

ClickSlider::ClickSlider(QWidget* parent) : QSlider(parent) {}

int ClickSlider::valueAt(const QPoint& position) const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const int handle = style()->pixelMetric(QStyle::PM_SliderLength, &option, this);
    const QRect area = rect();
    const bool horizontal = orientation() == Qt::Horizontal;
    const int p = horizontal ? position.x() : position.y();
    const int lo = horizontal ? area.left() : area.top();
    const int hi = horizontal ? area.right() : area.bottom();
    // A slider narrower than its handle has no track to map onto: the press stays at the minimum
    // rather than dividing by zero or flipping the direction.
    const int track = hi - handle - lo;
    if (track <= 0)
        return minimum();
    const double value = minimum() + static_cast<double>(maximum() - minimum()) * (p - lo) / track;
    return static_cast<int>(value);
}

void ClickSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int value = valueAt(event->position().toPoint());
        setValue(value);
        Q_EMIT sliderMoved(value);
    }
    QSlider::mousePressEvent(event);
}
