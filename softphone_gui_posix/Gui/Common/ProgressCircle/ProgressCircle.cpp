/*
 * Draws a ring whose shown value trails the set one: setValue starts an animation, its ticks write
 * visibleValue, and each change asks for a repaint that takes the ring from the picture cache or
 * renders it. While the maximum is 0, a second animation turns a wedge in the same way. The step
 * row is independent of the ring; its image paths arrive as properties, and a change signal
 * carries them to the markers.
 */
#include "Gui/Common/ProgressCircle/ProgressCircle.h"

#include "Gui/Common/ThemedControls/ThemedControls.h"
#include "Utils/QWidgetUtils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QPropertyAnimation>

#include <algorithm>

ProgressCircle::ProgressCircle(QWidget* parent) : QWidget(parent) {
    _label = new QLabel(QStringLiteral("100%"), this);
    _label->setGeometry(width() / 9, 2 * height() / 3, width() / 3, height() / 2);
    _label->setAlignment(Qt::AlignHCenter);
    // Animations find their property by name at run time, so these strings must match the
    // Q_PROPERTY declarations; a mismatch still compiles.
    _valueAnimation = new QPropertyAnimation(this, "visibleValue", this);
    _spinner = new QPropertyAnimation(this, "infiniteAnimationValue", this);
    _spinner->setStartValue(0.0);
    _spinner->setEndValue(1.0);
    _spinner->setDuration(1000);
    _spinner->setLoopCount(-1);
    // The maximum starts at 0, so the wedge turns from the start, until setMaximum gets a positive
    // number.
    _spinner->start();
}

void ProgressCircle::setValue(int value) {
    // Only the lower end is limited. A value above the maximum is kept and announced as it is, and
    // render caps the drawn part.
    value = std::max(value, 0);
    if (value == _value)
        return;
    _valueAnimation->stop();
    _valueAnimation->setEndValue(value);
    _valueAnimation->setDuration(250);
    // Starting from what is on screen avoids a jump when a change comes in mid-animation: on the
    // way from 0 to 50, with 25 shown, a new value of 80 runs from 25 to 80.
    _valueAnimation->setStartValue(_visibleValue);
    _valueAnimation->start();
    _value = value;
    Q_EMIT valueChanged(value);
    _label->setText(QString::number(value) + QLatin1Char('%'));
}

void ProgressCircle::setMaximum(int maximum) {
    maximum = std::max(maximum, 0);
    if (maximum == _maximum)
        return;
    _maximum = maximum;
    update();
    Q_EMIT maximumChanged(maximum);
    // The spinner runs only while its wedge is drawn; each tick makes a new cache key and a
    // repaint.
    if (maximum == 0)
        _spinner->start();
    else
        _spinner->stop();
}

void ProgressCircle::setInnerRadius(double radius) {
    if (radius == _innerRadius)
        return;
    _innerRadius = radius;
    update();
}

void ProgressCircle::setOuterRadius(double radius) {
    if (radius == _outerRadius)
        return;
    _outerRadius = radius;
    update();
}

void ProgressCircle::setColor(QColor color) {
    if (color == _color)
        return;
    _color = color;
    update();
}

void ProgressCircle::setBgcolor(const QColor& color) {
    if (color == _bgcolor)
        return;
    _bgcolor = color;
    Q_EMIT styleSheetChanged();
}

void ProgressCircle::showValue(bool show) {
    _label->setVisible(show);
}

void ProgressCircle::setInfiniteAnimationValue(double value) {
    _infiniteValue = value;
    update();
}

void ProgressCircle::setVisibleValue(int value) {
    // Animation ticks are rounded to whole numbers, so several may bring the same value; those
    // cost no repaint.
    if (value == _visibleValue)
        return;
    _visibleValue = value;
    update();
}

// Whatever render reads has to be part of this key. A new drawing parameter left out of it would
// bring up an old picture.
QString ProgressCircle::cacheKey() const {
    return QStringLiteral("%1,%2,%3,%4,%5,%6,%7,%8,%9")
        .arg(_infiniteValue)
        .arg(_visibleValue)
        .arg(_maximum)
        .arg(_innerRadius)
        .arg(_outerRadius)
        .arg(width())
        .arg(height())
        .arg(_color.rgb())
        .arg(_bgcolor.rgb());
}

QPixmap ProgressCircle::render() const {
    const int side = std::min(width(), height());
    // The ring is drawn in the largest square that fits. A side of 0 is raised to 1 below, as a
    // null pixmap cannot be painted on.
    QPixmap picture(std::max(side, 1), std::max(side, 1));
    picture.fill(QColor(0, 0, 0, 0));
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF r = QRectF(picture.rect()).adjusted(1, 1, -1, -1);
    // The outer radius is a share of the square, and the rest is split between both sides: at
    // width 98 and radius 0.9 each side loses 4.9, leaving 88.2.
    const double shrink = r.width() * (1 - _outerRadius) * 0.5;
    r.adjust(shrink, shrink, -shrink, -shrink);
    const QColor grey(225, 225, 225, 255);
    painter.setBrush(grey);
    painter.setPen(grey);
    // Qt counts pie angles in sixteenths of a degree, so 5760 is the full circle.
    painter.drawPie(r, 0, 5760);
    painter.setBrush(_color);
    painter.setPen(_color);
    if (_maximum > 0) {
        // 1440 is twelve o'clock, and a negative span runs clockwise: 25 of 100 gives 1440, a
        // quarter ending at three o'clock. Multiplying as double keeps large values from
        // overflowing int.
        const int span = static_cast<int>(static_cast<double>(std::min(_visibleValue, _maximum)) * 360 * 16 / _maximum);
        painter.drawPie(r, 1440, -span);
    } else {
        // The wedge spans 54 degrees (864 / 16). Its start moves clockwise from three o'clock; at
        // 0.25 it stands at six o'clock.
        painter.drawPie(r, -static_cast<int>(_infiniteValue * 360 * 16), 864);
    }
    // The centre is painted over, not cut out, so it blends in only if this colour matches what
    // lies behind the widget.
    painter.setBrush(_bgcolor);
    painter.setPen(QColor(0, 0, 0, 0));
    const double hole = r.width() * _innerRadius * 0.5;
    painter.drawEllipse(r.center(), hole, hole);
    return picture;
}

QPixmap ProgressCircle::ring() const {
    const QString key = cacheKey();
    QPixmap picture;
    // The cache may drop pictures at any time; a miss simply renders again.
    if (!QPixmapCache::find(key, &picture)) {
        picture = render();
        QPixmapCache::insert(key, picture);
    }
    return picture;
}

void ProgressCircle::paintEvent(QPaintEvent*) {
    const QPixmap picture = ring();
    QPainter painter(this);
    painter.drawPixmap(QPointF((width() - picture.width()) * 0.5, (height() - picture.height()) * 0.5), picture);
}

ProgressionWidget::ProgressionWidget(QWidget* parent) : QWidget(parent) {
    _layout = new QHBoxLayout(this);
    _layout->setObjectName(QStringLiteral("horizontalLayout"));
    _layout->setSpacing(10);
    _layout->setContentsMargins(0, 0, 0, 0);
    connect(this, &ProgressionWidget::styleSheetChanged, this, &ProgressionWidget::updateMarkers);
}

void ProgressionWidget::setStepCount(int count) {
    for (int i = 0; i < count; ++i) {
        auto* marker = new ThemedLabel(false, this);
        marker->setMinimumSize(10, 10);
        marker->setAlignment(Qt::AlignCenter);
        _layout->addWidget(marker);
        _markers.append(marker);
    }
}

void ProgressionWidget::setCurrentStep(int index) {
    for (int k = 0; k < _markers.size(); ++k)
        QWidgetUtils::setSelected(_markers[k], k == index);
}

void ProgressionWidget::setNormalImagePath(const QString& path) {
    if (path == _normal)
        return;
    _normal = path;
    Q_EMIT styleSheetChanged();
}

void ProgressionWidget::setSelectedImagePath(const QString& path) {
    if (path == _selected)
        return;
    _selected = path;
    Q_EMIT styleSheetChanged();
}

void ProgressionWidget::updateMarkers() {
    // The two paths are set one at a time, so the first signal can come with the other still
    // empty; the markers wait for both.
    if (_normal.isEmpty() || _selected.isEmpty())
        return;
    for (ThemedLabel* marker : _markers)
        marker->setImagePaths(_normal, _selected);
}
