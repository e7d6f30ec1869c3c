// A button of the main window's side bar: icon only, with four pictures (normal, under the mouse,
// selected, selected under the mouse) taken either from theme image keys that the application style
// sheet writes, or, for a side-bar entry that comes with a provisioned button style, from that style's
// icons fetched as files (a failed or empty answer falls back to the built-in custom-action picture).
// A newer style cancels the icon requests of the one before; destroying the button cancels them too.
// It can show a badge (an 8-pixel label with a 4-pixel one centred on it, drawn by the style sheet
// through their object names) and runs an entry's click and long-press actions.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/ThemedControls/ThemedControls.h"

#include "krel_callback.h"
#include "krel_handle.h"

namespace Rurezizer::Styles {
struct ButtonStyle;
}
namespace Rurezizer::Assets {
class AssetRequestManager;
}

class QLabel;

class SidePanelButton : public ThemedButton {
    Q_OBJECT
    Q_PROPERTY(QString defaultImageKey READ defaultImageKey WRITE setDefaultImageKey NOTIFY styleSheetChanged)
    Q_PROPERTY(QString hoverImageKey READ hoverImageKey WRITE setHoverImageKey NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedImageKey READ selectedImageKey WRITE setSelectedImageKey NOTIFY styleSheetChanged)
    Q_PROPERTY(QString selectedHoverImageKey READ selectedHoverImageKey WRITE setSelectedHoverImageKey NOTIFY
                   styleSheetChanged)
public:
    struct Actions {
        krel::callback<void()> click;
        krel::callback<void()> longPress;
    };

    static constexpr char defaultNormalFile[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault.svg";
    static constexpr char defaultHoveredFile[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault_Hovered.svg";

    explicit SidePanelButton(QWidget* parent = nullptr);
    ~SidePanelButton() override;

    const QString& defaultImageKey() const { return _defaultKey; }
    void setDefaultImageKey(const QString& key);
    const QString& hoverImageKey() const { return _hoverKey; }
    void setHoverImageKey(const QString& key);
    const QString& selectedImageKey() const { return _selectedKey; }
    void setSelectedImageKey(const QString& key);
    const QString& selectedHoverImageKey() const { return _selectedHoverKey; }
    void setSelectedHoverImageKey(const QString& key);

    // Title, tool tip and accessible name from the style's translations, and its icons. Icon requests go
    // to `assets`, or to the SDK's asset-request service when none is given; without either every
    // picture is the default.
    void applyStyle(const Rurezizer::Styles::ButtonStyle& style, Rurezizer::Assets::AssetRequestManager* assets = nullptr);
    // Nothing is connected when the click callback is empty.
    static void connectActions(QObject* button, const Actions& actions);
    // Stores the title and makes it the tool tip.
    void setTitle(const QString& title);
    const QString& title() const noexcept { return _title; }
    // The badge is placed from the button's width at its first use.
    void setBadgeVisible(bool visible);
    bool isBadgeVisible() const;

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void styleSheetChanged();

public Q_SLOTS:
    void updateImages();

private:
    void applyPictures();

    QString _defaultKey;
    QString _hoverKey;
    QString _selectedKey;
    QString _selectedHoverKey;
    krel::handle2 _normalRequest;
    krel::handle2 _hoverRequest;
    krel::handle2 _selectedRequest;
    QLabel* _badge = nullptr;
    QLabel* _badgeSmall = nullptr;
    QString _title;
};
