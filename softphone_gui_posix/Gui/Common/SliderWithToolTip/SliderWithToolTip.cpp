/*
 * Pointer movement and leaving decide whether the bubble shows, while value changes only refresh a
 * bubble that is already up. Both paths meet in updateToolTip(), which takes the handle's
 * rectangle from the current style and places the bubble above it in screen coordinates. The
 * bubble is a window without a parent, so the slider owns it and deletes it itself.
 */
#include "Gui/Common/SliderWithToolTip/SliderWithToolTip.h"

#include "Themes/Resources.h"

#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOptionSlider>
#include <QTimer>

SliderToolTip::SliderToolTip(QWidget* parent) : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint) {
    setAttribute(Qt::WA_TranslucentBackground);
    _label = new QLabel(this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(_label);
    _background = QColor(Resources::instance().getColor(QStringLiteral("desktopth_color_base_primary"),
                                                         QStringLiteral("#00000000")));
}

void SliderToolTip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(_background);
    painter.drawRoundedRect(rect(), _radius, _radius, Qt::AbsoluteSize);
}

SliderWithToolTip::SliderWithToolTip(QWidget* parent) : ThemedSlider(parent), _toolTip(new SliderToolTip(nullptr)) {
    _toolTip->hide();
    setAttribute(Qt::WA_MouseTracking);
    // sliderMoved reports a drag even when tracking is off; valueChanged covers keys, the wheel
    // and setValue().
    connect(this, &QAbstractSlider::sliderMoved, this, &SliderWithToolTip::updateToolTip);
    connect(this, &QAbstractSlider::valueChanged, this, &SliderWithToolTip::updateToolTip);
}

SliderWithToolTip::~SliderWithToolTip() {
    delete _toolTip;
}

QRect SliderWithToolTip::handleRect() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
}

QPoint SliderWithToolTip::bubblePosition(const QPoint& centre, int handleHeight, const QSize& bubbleSize) {
    // For a 16-pixel handle centred at y 200 and a 30-pixel bubble the lift is 8.8 + 30 = 38.8,
    // cut to 38: the bubble's top is at 162 and its lower edge meets the handle's top at 192.
    const float lift = static_cast<float>(handleHeight) * 0.55f + static_cast<float>(bubbleSize.height());
    return QPoint(centre.x() - bubbleSize.width() / 2, centre.y() - static_cast<int>(lift));
}

void SliderWithToolTip::mouseMoveEvent(QMouseEvent* event) {
    QSlider::mouseMoveEvent(event);
    // Deferred to after the slider has moved its handle; the slider is the timer's context, so nothing
    // runs once it is gone.
    QTimer::singleShot(0, this, [this] {
        QRect handle = handleRect();
        handle.moveTopLeft(mapToGlobal(handle.topLeft()));
        // isSliderDown() keeps the bubble up when a drag takes the pointer off the handle.
        // Visibility is set first because updateToolTip() returns at once for a hidden bubble.
        _toolTip->setVisible(handle.contains(QCursor::pos()) || isSliderDown());
        updateToolTip();
    });
}

void SliderWithToolTip::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    _toolTip->hide();
}

void SliderWithToolTip::updateToolTip() {
    if (!_toolTip->isVisible())
        return;
    const QRect handle = handleRect();
    _toolTip->move(bubblePosition(mapToGlobal(handle.center()), handle.height(), _toolTip->size()));
    _toolTip->valueLabel()->setText(QStringLiteral("%1").arg(value()));
    _toolTip->adjustSize();
}
