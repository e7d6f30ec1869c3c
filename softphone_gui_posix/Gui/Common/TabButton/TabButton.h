// One tab of the main window's side bar: a square themed icon, a caption under it and a round unread
// badge over its top-right corner. The main window makes one per tab, switches tabs on
// buttonClicked(), marks the tab in front selected and feeds the badge.
//
// The icon's size and its three theme image keys (default, hovered, selected) are properties that
// the application style sheet writes with qproperty- rules selected by the object name, which is the
// tab identifier followed by "Tab" ("keypadTab", "server_historyTab"); the colours come from theme
// colour keys (the keypad tab has its own). A theme change re-reads both and re-applies the state.
//
// States: normal, hovered (Enter and Leave while not selected) and selected (setSelected); each
// applies the container's, the caption's and the icon's look. The selected state is the dynamic
// property "selected" of the inner "button". A left release on the tab (or activate, or Space and
// Return) emits buttonClicked() while the tab is not selected; a click on the inner button or on the
// badge emits it whether selected or not.
//
// Badge: shown only for counts above 0; its text is the count up to 99 and "99+" from 100 on.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/ActivatableWidget/ActivatableWidget.h"
#include "Gui/Common/TabButton/Tabs.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"
#include "krel_string.h"

#include <QString>

#include <memory>

class ActionAvatarLabel;
class QAccessibleInterface;
class QFrame;
class QLabel;
class QPushButton;

class TabButton : public ActivatableWidget, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(int imageWidth READ imageWidth WRITE setImageWidth NOTIFY styleSheetChanged)
    Q_PROPERTY(int imageHeight READ imageHeight WRITE setImageHeight NOTIFY styleSheetChanged)
    Q_PROPERTY(QString defaultImageKey READ defaultImageKey WRITE setDefaultImageKey NOTIFY styleSheetChanged)
    Q_PROPERTY(QString hoverImageKey READ hoverImageKey WRITE setHoverImageKey NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedImageKey READ selectedImageKey WRITE setSelectedImageKey NOTIFY styleSheetChanged)

public:
    // The form's widgets, named as the style sheets select them.
    struct Form {
        QWidget* buttonAndTitleContainer = nullptr;
        QFrame* buttonAndNotificationCountContainer = nullptr;
        QWidget* buttonContainer = nullptr;
        QPushButton* button = nullptr;
        ActionAvatarLabel* notificationsCountLabel = nullptr;
        QLabel* title = nullptr;
    };

    TabButton(Tab::Type type, krel::string tabId, const QString& caption, const QString& tabData,
              QWidget* parent = nullptr);
    ~TabButton() override;

    void setSelected(bool selected);
    bool isSelected() const;
    void setNotificationCount(int count);
    int notificationCount() const noexcept { return _notificationCount; }
    // The badge's text as shown; empty while it is hidden.
    QString badgeText() const;

    krel::string tabId() const { return _tabId; }
    QString tabData() const { return _tabData; }
    Tab::Type tabType() const noexcept { return _type; }
    const Form& form() const noexcept { return *_ui; }

    int imageWidth() const noexcept { return _imageWidth; }
    void setImageWidth(int width);
    int imageHeight() const noexcept { return _imageHeight; }
    void setImageHeight(int height);
    const QString& defaultImageKey() const noexcept { return _defaultImageKey; }
    void setDefaultImageKey(const QString& key);
    const QString& hoverImageKey() const noexcept { return _hoverImageKey; }
    void setHoverImageKey(const QString& key);
    const QString& selectedImageKey() const noexcept { return _selectedImageKey; }
    void setSelectedImageKey(const QString& key);

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void buttonClicked();
    void styleSheetChanged();

private Q_SLOTS:
    void on_button_clicked();

protected:
    bool event(QEvent* event) override;

private:
    enum class State { Normal, Hover, Selected };

    void buildForm();
    void buildThemeColours();
    void rebuild();
    void applyState(State state);
    void logIconPaths() const;

    std::unique_ptr<Form> _ui;
    Tab::Type _type;
    QString _tabData;
    krel::string _tabId;
    // Until the application style sheet writes them, the form's icon size.
    int _imageWidth = 32;
    int _imageHeight = 32;
    QString _defaultImageKey;
    QString _hoverImageKey;
    QString _selectedImageKey;
    QString _defaultImageUrl;
    QString _hoverImageUrl;
    QString _selectedImageUrl;
    QString _containerNormalStyle;
    QString _containerSelectedStyle;
    QString _titleNormalStyle;
    QString _titleHoverStyle;
    QString _titleSelectedStyle;
    QString _badgeStyle;
    int _notificationCount = -1;
};

// The accessible interface of TabButton (a page tab whose press switches to it, selected while its
// page is in front), installed as each application object is made; null for any other class name
// and for objects that are no widgets.
QAccessibleInterface* tabButtonAccessibleFactory(const QString& className, QObject* object);
