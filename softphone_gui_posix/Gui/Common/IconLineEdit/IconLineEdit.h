// The large themed input field of the provisioning screens (sign-in, phone number, PIN): a fixed
// 320 x 60 box with a leading icon, an optional read-only prefix (a country's dialling code), the
// text field, a small action button (a show-password toggle) and a status icon that stays hidden.
// Its colours, border and icons are properties the application style sheet writes; a changed value
// or a theme change rebuilds the inner style sheets.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/ThemeDelegate.h"

#include <QWidget>

#include <memory>

class FocusLineEdit;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QValidator;

class IconLineEdit : public QWidget, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY styleSheetChanged)
    Q_PROPERTY(QString textColor READ textColor WRITE setTextColor NOTIFY styleSheetChanged)
    Q_PROPERTY(QString border READ border WRITE setBorder NOTIFY styleSheetChanged)
    Q_PROPERTY(QString borderRadius READ borderRadius WRITE setBorderRadius NOTIFY styleSheetChanged)
    Q_PROPERTY(QString editIcon READ editIcon WRITE setEditIcon NOTIFY styleSheetChanged)
    Q_PROPERTY(QString buttonIconNormal READ buttonIconNormal WRITE setButtonIconNormal NOTIFY styleSheetChanged)
    Q_PROPERTY(QString buttonIconHover READ buttonIconHover WRITE setButtonIconHover NOTIFY styleSheetChanged)
    Q_PROPERTY(QString statusErrorIcon READ statusErrorIcon WRITE setStatusErrorIcon NOTIFY styleSheetChanged)
    Q_PROPERTY(QString statusVerifiedIcon READ statusVerifiedIcon WRITE setStatusVerifiedIcon NOTIFY styleSheetChanged)
public:
    explicit IconLineEdit(QWidget* parent = nullptr);
    ~IconLineEdit() override;

    QString text() const;
    void setText(const QString& text);
    bool isEmpty() const;
    void setPlaceholderText(const QString& text);
    void setValidator(const QValidator* validator);
    void setPasswordMode(bool password);
    // The prefix stays hidden until showPrefix.
    void setPrefix(const QString& text);
    void showPrefix();
    QPushButton* editButton() const;
    FocusLineEdit* lineEdit() const;

#define ICON_LINE_EDIT_PROPERTY(name, setter)                                                                          \
    const QString& name() const { return _##name; }                                                                    \
    void setter(const QString& value);
    ICON_LINE_EDIT_PROPERTY(backgroundColor, setBackgroundColor)
    ICON_LINE_EDIT_PROPERTY(textColor, setTextColor)
    ICON_LINE_EDIT_PROPERTY(border, setBorder)
    ICON_LINE_EDIT_PROPERTY(borderRadius, setBorderRadius)
    ICON_LINE_EDIT_PROPERTY(editIcon, setEditIcon)
    ICON_LINE_EDIT_PROPERTY(buttonIconNormal, setButtonIconNormal)
    ICON_LINE_EDIT_PROPERTY(buttonIconHover, setButtonIconHover)
    ICON_LINE_EDIT_PROPERTY(statusErrorIcon, setStatusErrorIcon)
    ICON_LINE_EDIT_PROPERTY(statusVerifiedIcon, setStatusVerifiedIcon)
#undef ICON_LINE_EDIT_PROPERTY

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void buttonPressed();
    void styleSheetChanged();
    void editChanged(QString input);
    void focusReceived();
    void focusLost();
    void keyPressed();
    void keyReleased();

private:
    struct Form;
    void rebuildStyle();

    std::unique_ptr<Form> _form;
    QString _backgroundColor;
    QString _textColor;
    QString _border;
    QString _borderRadius;
    QString _editIcon;
    QString _buttonIconNormal;
    QString _buttonIconHover;
    QString _statusErrorIcon;
    QString _statusVerifiedIcon;
};
