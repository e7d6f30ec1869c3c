// Two small push buttons: a link-like button whose text is cut to its room (the whole text as tool
// tip while cut) and whose icon switches between a normal and a hover image named by style-sheet
// properties; and a menu row of a title and a count badge, put into a menu through a widget action.
//
// Thread: the GUI thread.
#pragma once

#include <QPushButton>

class QLabel;
class QMenu;

class LabelButton : public QPushButton {
    Q_OBJECT
    Q_PROPERTY(QString icon READ iconName WRITE setIconName NOTIFY styleSheetChanged)
    Q_PROPERTY(QString iconHover READ iconHoverName WRITE setIconHoverName NOTIFY styleSheetChanged)
public:
    explicit LabelButton(QWidget* parent = nullptr);

    // The same text again changes nothing.
    void setLabelText(const QString& text);
    const QString& labelText() const { return _fullText; }
    const QString& shownText() const { return _shownText; }

    const QString& iconName() const { return _icon; }
    void setIconName(const QString& name);
    const QString& iconHoverName() const { return _iconHover; }
    void setIconHoverName(const QString& name);

Q_SIGNALS:
    void styleSheetChanged();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showNormalIcon();
    void showImage(const QString& name);
    void elide();

    QString _shownText;
    QString _fullText;
    Qt::TextElideMode _elideMode = Qt::ElideRight;
    QString _icon;
    QString _iconHover;
};

class MenuEntryWithBadge : public QPushButton {
public:
    MenuEntryWithBadge(const QString& title, const QString& badge, QWidget* parent);
    ~MenuEntryWithBadge() override;

    // The entry, parented to the menu, in a new widget action added to it.
    static MenuEntryWithBadge* addToMenu(QMenu* menu, const QString& title, const QString& badge);

    QLabel* titleLabel() const { return _title; }
    QLabel* badgeLabel() const { return _badge; }

private:
    QLabel* _title;
    QLabel* _badge;
};
