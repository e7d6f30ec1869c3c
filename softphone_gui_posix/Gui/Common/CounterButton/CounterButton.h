// A push button showing a themed icon and, beside it, a small round counter badge (the keypad's
// voicemail button, whose badge reads a message count or "VM"). The icon's normal, hover, pressed and
// disabled images are properties the application style sheet writes; the icon is rebuilt when one
// changes, when the theme changes and when the mouse or the button's enabled state changes.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/ThemeDelegate.h"

#include <QPushButton>

class QLabel;

class CounterButton : public QPushButton, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString iconUrl READ iconUrl WRITE setIconUrl NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconUrlHover READ iconUrlHover WRITE setIconUrlHover NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconUrlPressed READ iconUrlPressed WRITE setIconUrlPressed NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconUrlDisabled READ iconUrlDisabled WRITE setIconUrlDisabled NOTIFY styleSheetChanged)
    Q_PROPERTY(QString counterBgColor READ counterBgColor WRITE setCounterBgColor NOTIFY styleSheetChanged)
    Q_PROPERTY(QString counterColor READ counterColor WRITE setCounterColor NOTIFY styleSheetChanged)
    Q_PROPERTY(double shadowOffset READ shadowOffset WRITE setShadowOffset NOTIFY styleSheetChanged)
    Q_PROPERTY(double shadowRadius READ shadowRadius WRITE setShadowRadius NOTIFY styleSheetChanged)
    Q_PROPERTY(QString shadowColor READ shadowColor WRITE setShadowColor NOTIFY styleSheetChanged)
public:
    explicit CounterButton(QWidget* parent = nullptr);

    void setCounterText(const QString& text);
    void setCounterVisible(bool visible);
    // Font size two thirds and corner radius half of the height, both truncated; the badge fixed at `size`.
    void setCounterSize(const QSize& size);

    QLabel* iconLabel() const noexcept { return _icon; }
    QLabel* counterLabel() const noexcept { return _counter; }

    const QString& iconUrl() const { return _iconUrl; }
    void setIconUrl(const QString& value);
    const QString& iconUrlHover() const { return _iconUrlHover; }
    void setIconUrlHover(const QString& value);
    const QString& iconUrlPressed() const { return _iconUrlPressed; }
    void setIconUrlPressed(const QString& value);
    const QString& iconUrlDisabled() const { return _iconUrlDisabled; }
    void setIconUrlDisabled(const QString& value);
    const QString& counterBgColor() const { return _counterBgColor; }
    void setCounterBgColor(const QString& value);
    const QString& counterColor() const { return _counterColor; }
    void setCounterColor(const QString& value);
    double shadowOffset() const { return _shadowOffset; }
    void setShadowOffset(double value);
    double shadowRadius() const { return _shadowRadius; }
    void setShadowRadius(double value);
    const QString& shadowColor() const { return _shadowColor; }
    void setShadowColor(const QString& value);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

private:
    void rebuildIcon();

    QLabel* _icon;
    QLabel* _counter;
    QString _iconUrl;
    QString _iconUrlHover;
    QString _iconUrlPressed;
    QString _iconUrlDisabled;
    QString _counterBgColor;
    QString _counterColor;
    double _shadowOffset = 0;
    double _shadowRadius = 0;
    QString _shadowColor;
};
