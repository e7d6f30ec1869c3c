// The gesture-reporting push button whose icons (normal, hover, pressed, disabled) and icon size are
// properties, usually written by the application style sheet's qproperty- rules; the icons become
// the button's style sheet from the current theme, rebuilt whenever a property changes and at every
// theme change. Nothing is built until the normal, hover and pressed icons are all set; the icon
// size applies once both its width and height are.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/GesturedButton/GesturedButton.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"

class ActionButton : public GesturedButton, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString icon READ iconPath WRITE setIconPath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconHover READ iconHover WRITE setIconHover NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconPressed READ iconPressed WRITE setIconPressed NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconDisabled READ iconDisabled WRITE setIconDisabled NOTIFY styleSheetChanged)
    Q_PROPERTY(int iconWidth READ iconWidth WRITE setIconWidth NOTIFY styleSheetChanged)
    Q_PROPERTY(int iconHeight READ iconHeight WRITE setIconHeight NOTIFY styleSheetChanged)
public:
    explicit ActionButton(QWidget* parent = nullptr);

    const QString& iconPath() const { return _icon; }
    void setIconPath(const QString& path);
    const QString& iconHover() const { return _iconHover; }
    void setIconHover(const QString& path);
    const QString& iconPressed() const { return _iconPressed; }
    void setIconPressed(const QString& path);
    const QString& iconDisabled() const { return _iconDisabled; }
    void setIconDisabled(const QString& path);
    int iconWidth() const { return _iconWidth; }
    void setIconWidth(int width);
    int iconHeight() const { return _iconHeight; }
    void setIconHeight(int height);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

private:
    void rebuild();

    QString _icon;
    QString _iconHover;
    QString _iconPressed;
    QString _iconDisabled;
    int _iconWidth = -1;
    int _iconHeight = -1;
};
