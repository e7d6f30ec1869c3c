// A tool button whose picture is a theme image with hover, pressed and disabled variants and an
// optional fixed icon size, all properties that the application style sheet writes with qproperty-
// rules. A new value, a theme change or styleSheetChanged() rebuilds the button's own sheet; writing
// the value a property has does nothing, and no sheet is built until icon, iconHover and
// iconPressed are all set. The icon size applies on a rebuild once both iconWidth and iconHeight are
// set (-1 is "not set").
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/ThemeDelegate.h"

#include <QToolButton>

class ThemedToolButton : public QToolButton, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString icon READ iconPath WRITE setIconPath NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconHover READ iconHover WRITE setIconHover NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconPressed READ iconPressed WRITE setIconPressed NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconDisabled READ iconDisabled WRITE setIconDisabled NOTIFY styleSheetChanged)
    Q_PROPERTY(int iconWidth READ iconWidth WRITE setIconWidth NOTIFY styleSheetChanged)
    Q_PROPERTY(int iconHeight READ iconHeight WRITE setIconHeight NOTIFY styleSheetChanged)

public:
    explicit ThemedToolButton(QWidget* parent = nullptr);
    ~ThemedToolButton() override;

    // QToolButton's own icon() keeps its name; the image path is iconPath.
    const QString& iconPath() const noexcept { return _icon; }
    void setIconPath(const QString& path);
    const QString& iconHover() const noexcept { return _iconHover; }
    void setIconHover(const QString& path);
    const QString& iconPressed() const noexcept { return _iconPressed; }
    void setIconPressed(const QString& path);
    const QString& iconDisabled() const noexcept { return _iconDisabled; }
    void setIconDisabled(const QString& path);
    int iconWidth() const noexcept { return _iconWidth; }
    void setIconWidth(int width);
    int iconHeight() const noexcept { return _iconHeight; }
    void setIconHeight(int height);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

protected:
    // Takes a picture property's new value and asks for a rebuild; the value it has already does nothing.
    void storePicture(QString& member, const QString& path);
    // A sheet rule that shows the theme picture at path: selector ends with its opening brace.
    static QString pictureRule(const char* selector, const QString& path);

private:
    void rebuild();

    QString _icon;
    QString _iconHover;
    QString _iconPressed;
    QString _iconDisabled;
    int _iconWidth = -1;
    int _iconHeight = -1;
};
