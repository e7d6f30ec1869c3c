// A themed tool button that can carry a dropdown toggle: an arrow area at its side that opens a menu
// (or, without one, reports dropdownToggleClicked()) while the main area keeps its own action. The
// dial keypad's call button is one.
//
// While the toggle is on the button has the dropdown menu (not owned) and Qt's menu-button popup
// mode; the dynamic properties "hasDropdownToggle", "primaryActionAreaHovered" and
// "dropdownToggleHovered" follow the toggle and the pointer so that the style sheet's property
// selectors show the main picture as normal while the pointer is over the arrow. The arrow's own
// pictures are four properties, written by the style sheet.
//
// Presses on the arrow never reach the main area: a left press there is held until its release,
// which opens the menu (or reports the toggle) only when it comes back on the arrow; other presses on
// the arrow are dropped. A right press on the main area reports onUserRightClicked() and never
// presses the button down.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/ThemedToolButton/ThemedToolButton.h"

#include <QPointer>

class QMenu;

class ThemedSplitButton : public ThemedToolButton {
    Q_OBJECT
    Q_PROPERTY(bool hasDropdownToggle READ hasDropdownToggle WRITE setHasDropdownToggle)
    Q_PROPERTY(QString dropdownToggleArrowIcon READ dropdownToggleArrowIcon WRITE setDropdownToggleArrowIcon NOTIFY
                   styleSheetChanged)
    Q_PROPERTY(QString dropdownToggleArrowIconHover READ dropdownToggleArrowIconHover WRITE
                   setDropdownToggleArrowIconHover NOTIFY styleSheetChanged)
    Q_PROPERTY(QString dropdownToggleArrowIconPressed READ dropdownToggleArrowIconPressed WRITE
                   setDropdownToggleArrowIconPressed NOTIFY styleSheetChanged)
    Q_PROPERTY(QString dropdownToggleArrowIconDisabled READ dropdownToggleArrowIconDisabled WRITE
                   setDropdownToggleArrowIconDisabled NOTIFY styleSheetChanged)

public:
    explicit ThemedSplitButton(QWidget* parent = nullptr);
    ~ThemedSplitButton() override;

    bool hasDropdownToggle() const noexcept { return _hasDropdownToggle; }
    void setHasDropdownToggle(bool on);
    // A null menu is ignored.
    void setDropdownMenu(QMenu* menu);
    QMenu* dropdownMenu() const;

    const QString& dropdownToggleArrowIcon() const noexcept { return _arrow; }
    void setDropdownToggleArrowIcon(const QString& path);
    const QString& dropdownToggleArrowIconHover() const noexcept { return _arrowHover; }
    void setDropdownToggleArrowIconHover(const QString& path);
    const QString& dropdownToggleArrowIconPressed() const noexcept { return _arrowPressed; }
    void setDropdownToggleArrowIconPressed(const QString& path);
    const QString& dropdownToggleArrowIconDisabled() const noexcept { return _arrowDisabled; }
    void setDropdownToggleArrowIconDisabled(const QString& path);

    // Whether the point (in the button's coordinates) lies on the arrow of an attached toggle.
    bool isInDropdownToggle(const QPoint& point) const;

Q_SIGNALS:
    void dropdownToggleClicked();
    void onUserRightClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuildSplit();
    void updateHover(const QPoint& point);
    void clearHover();
    void setHoverProperty(const char* name, bool value);
    void attachMenu();

    // A guarded pointer: the menu belongs to someone else and may go first.
    QPointer<QMenu> _dropdownMenu;
    bool _hasDropdownToggle = false;
    bool _dropdownPressed = false;
    QString _arrow;
    QString _arrowHover;
    QString _arrowPressed;
    QString _arrowDisabled;
};
