// The simplest theme-aware controls. Each keeps its theme inputs (image paths or theme image keys)
// in properties, usually written by the application style sheet's qproperty- rules; writing a new
// value, a theme change and an owner's styleSheetChanged() all rebuild the control's own style
// sheet from the current theme. Writing the value a property already has does nothing. No style is
// built at construction, and a rebuild whose required images are unset leaves the sheet as it is.
//
// ThemedButton: a gestured push button with normal, hover, selected, selected-hover and disabled
// pictures (the dynamic property "selected" picks the selected ones); needs normal and hover.
// ThemedLabel: a picture with a hover picture (the hover one also shows while "selected"); needs both.
// ThemedCheckbox: a 70 x 30 indicator with "on" and "off" pictures; needs both.
// ThemedSlider: a handle picture inside the settings' slider items; every rebuild appends one more
// handle rule, the last one winning. With ignoreWheelEvents the wheel never moves it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/GesturedButton/GesturedButton.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"

#include <QCheckBox>
#include <QLabel>
#include <QSlider>

class ThemedButton : public GesturedButton, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString normalImagePath READ normalImagePath WRITE setNormalImagePath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString hoverImagePath READ hoverImagePath WRITE setHoverImagePath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedImagePath READ selectedImagePath WRITE setSelectedImagePath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedHoverImagePath READ selectedHoverImagePath WRITE setSelectedHoverImagePath NOTIFY
                   styleSheetChanged)
    Q_PROPERTY(QString disabledImagePath READ disabledImagePath WRITE setDisabledImagePath NOTIFY styleSheetChanged)
public:
    explicit ThemedButton(QWidget* parent = nullptr);

    const QString& normalImagePath() const { return _normal; }
    void setNormalImagePath(const QString& path);
    const QString& hoverImagePath() const { return _hover; }
    void setHoverImagePath(const QString& path);
    const QString& selectedImagePath() const { return _selected; }
    void setSelectedImagePath(const QString& path);
    const QString& selectedHoverImagePath() const { return _selectedHover; }
    void setSelectedHoverImagePath(const QString& path);
    const QString& disabledImagePath() const { return _disabled; }
    void setDisabledImagePath(const QString& path);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();
    void mousePressed();
    void mouseReleased();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void rebuild();

    QString _normal;
    QString _hover;
    QString _selected;
    QString _selectedHover;
    QString _disabled;
};

class ThemedLabel : public QLabel, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString normalImagePath READ normalImagePath WRITE setNormalImagePath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString hoverImagePath READ hoverImagePath WRITE setHoverImagePath NOTIFY styleSheetChanged)
public:
    explicit ThemedLabel(QWidget* parent = nullptr);
    // The progression widget's step labels show no hover picture.
    ThemedLabel(bool hoverEnabled, QWidget* parent);

    const QString& normalImagePath() const { return _normal; }
    void setNormalImagePath(const QString& path);
    const QString& hoverImagePath() const { return _hover; }
    void setHoverImagePath(const QString& path);
    // Both at once, with one rebuild even when neither changed.
    void setImagePaths(const QString& normal, const QString& hover);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

private:
    void rebuild();

    bool _hoverEnabled;
    QString _normal;
    QString _hover;
};

class ThemedCheckbox : public QCheckBox, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString onStateImage READ onStateImage WRITE setOnStateImage NOTIFY styleSheetChanged)
    Q_PROPERTY(QString offStateImage READ offStateImage WRITE setOffStateImage NOTIFY styleSheetChanged)
public:
    explicit ThemedCheckbox(QWidget* parent = nullptr);

    const QString& onStateImage() const { return _on; }
    void setOnStateImage(const QString& path);
    const QString& offStateImage() const { return _off; }
    void setOffStateImage(const QString& path);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

private:
    void rebuild();

    QString _on;
    QString _off;
};

class ThemedSlider : public QSlider, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString thumbImage READ thumbImage WRITE setThumbImage NOTIFY styleSheetChanged)
public:
    explicit ThemedSlider(QWidget* parent = nullptr);

    const QString& thumbImage() const { return _thumb; }
    void setThumbImage(const QString& path);

    // Set by the owner (the settings' slider items).
    bool ignoreWheelEvents = false;

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    void rebuild();

    QString _thumb;
};
