// Two progress indicators. ProgressCircle: a ring filling clockwise from the top with the percentage
// below its centre; with a maximum of 0 a wedge that turns once a second. Value changes are animated
// and each distinct ring is rendered once into Qt's process-wide picture cache. ProgressionWidget:
// the welcome wizard's row of step markers, the current one selected.
//
// Thread: the GUI thread.
#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QPropertyAnimation;
class ThemedLabel;

class ProgressCircle : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged)
    Q_PROPERTY(int maximum READ maximum WRITE setMaximum NOTIFY maximumChanged)
    Q_PROPERTY(double innerRadius READ innerRadius WRITE setInnerRadius)
    Q_PROPERTY(double outerRadius READ outerRadius WRITE setOuterRadius)
    Q_PROPERTY(QColor color READ color WRITE setColor)
    Q_PROPERTY(QColor bgcolor READ bgcolor WRITE setBgcolor NOTIFY styleSheetChanged)
    Q_PROPERTY(double infiniteAnimationValue READ infiniteAnimationValue WRITE setInfiniteAnimationValue)
    Q_PROPERTY(int visibleValue READ visibleValue WRITE setVisibleValue)
public:
    explicit ProgressCircle(QWidget* parent = nullptr);

    int value() const { return _value; }
    int maximum() const { return _maximum; }
    double innerRadius() const { return _innerRadius; }
    double outerRadius() const { return _outerRadius; }
    const QColor& color() const { return _color; }
    const QColor& bgcolor() const { return _bgcolor; }
    void setBgcolor(const QColor& color);
    double infiniteAnimationValue() const { return _infiniteValue; }
    int visibleValue() const { return _visibleValue; }

    QLabel* valueLabel() const { return _label; }
    QPropertyAnimation* valueAnimation() const { return _valueAnimation; }
    QPropertyAnimation* spinnerAnimation() const { return _spinner; }
    // The picture-cache key of the ring as it would be drawn now.
    QString cacheKey() const;
    // The ring drawn for the current state (from the cache when it is there).
    QPixmap ring() const;

Q_SIGNALS:
    void valueChanged(int value);
    void maximumChanged(int maximum);
    void styleSheetChanged();

public Q_SLOTS:
    void setValue(int value);
    void setMaximum(int maximum);
    void setInnerRadius(double radius);
    void setOuterRadius(double radius);
    void setColor(QColor color);
    void showValue(bool show);

private Q_SLOTS:
    void setInfiniteAnimationValue(double value);
    void setVisibleValue(int value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap render() const;

    QLabel* _label;
    int _value = 0;
    int _maximum = 0;
    double _innerRadius = 0.8;
    double _outerRadius = 1.0;
    QColor _color;
    QColor _bgcolor;
    int _visibleValue = 0;
    QPropertyAnimation* _valueAnimation;
    QPropertyAnimation* _spinner;
    double _infiniteValue = 0;
};

class ProgressionWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString normalImagePath READ normalImagePath WRITE setNormalImagePath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedImagePath READ selectedImagePath WRITE setSelectedImagePath NOTIFY styleSheetChanged)
public:
    explicit ProgressionWidget(QWidget* parent = nullptr);

    // Appends markers; those there stay.
    void setStepCount(int count);
    // An index outside the markers deselects all.
    void setCurrentStep(int index);
    const QList<ThemedLabel*>& markers() const { return _markers; }

    const QString& normalImagePath() const { return _normal; }
    void setNormalImagePath(const QString& path);
    const QString& selectedImagePath() const { return _selected; }
    void setSelectedImagePath(const QString& path);

Q_SIGNALS:
    void styleSheetChanged();

private:
    void updateMarkers();

    QHBoxLayout* _layout;
    QList<ThemedLabel*> _markers;
    QString _normal;
    QString _selected;
};
