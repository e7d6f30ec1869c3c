// A call action of the call screen's action bar: a picture ("buttonIcon" in "customToolButton")
// above its caption ("buttonText", elided to the button's width). A left-button release anywhere on
// the button (also one sent by ActivatableWidget::activate, by Space or Return while it has the
// focus, or by an assistive client's press action) emits callActionToolButtonClicked and then runs
// the click callback when one is set.
//
// Pictures: normal, hovered and selected, written by the application style sheet through the
// properties normalImagePath, hoverImagePath and selectedImagePath (qproperty- rules by object
// name), or asked of the asset-request service by applyStyle for a provisioned button. The button
// keeps one request handle per picture: a new applyStyle cancels the requests of the last one, and
// destroying the button cancels them all, so no completion reaches a dead button. A request that
// fails falls back to the default custom pictures. The caption's colour follows the theme at every
// theme change; the pictures do not change with it.
//
// Sizes follow the screen height (adjustToScreenHeight): 1080 pixels and more large, below 720 small.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/DtmfKeypad/ScaledSize.h"
#include "Gui/Common/ActivatableWidget/ActivatableWidget.h"
#include "Rurezizer/Delegates/ThemeDelegate.h"
#include "krel_callback.h"
#include "krel_handle.h"

#include <QPixmap>
#include <QString>

#include <functional>

class ElidedLabel;
class QAccessibleInterface;
class QLabel;

namespace Rurezizer::Styles {
struct ButtonStyle;
}

class CallActionToolButton : public ActivatableWidget, public ThemeDelegate {
    Q_OBJECT
    Q_PROPERTY(QString normalImagePath WRITE setNormalImagePath)
    Q_PROPERTY(QString hoverImagePath WRITE setHoverImagePath)
    Q_PROPERTY(QString selectedImagePath WRITE setSelectedImagePath)

public:
    static constexpr char customDefaultImage[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault.svg";
    static constexpr char customDefaultHoveredImage[] =
        ":/Images/Resources/Images/CallProgress/CallActionBar/callActionCustomDefault_Hovered.svg";

    enum VisualState { Normal = 0, Hovered = 1, Selected = 2 };

    explicit CallActionToolButton(QWidget* parent = nullptr);
    ~CallActionToolButton() override;

    void setText(const QString& text);
    QString text() const;
    // The tool tip of "customToolButton", which is also the button's accessible name.
    void setToolTipText(const QString& text);
    QString toolTipText() const;
    void hideText();
    void showText();
    bool isTextShown() const;
    // Visual state Selected or Normal; the accessible selected flag is not touched.
    void setSelected(bool selected);
    bool isSelected() const { return _state == Selected; }
    VisualState visualState() const { return static_cast<VisualState>(_state); }
    void setAccessibleSelected(bool selected) { _accessibleSelected = selected; }
    bool isAccessibleSelected() const { return _accessibleSelected; }
    void adjustToScreenHeight(int screenHeight);
    // The title, tool tip and pictures of a provisioned button (the pictures asked of the
    // asset-request service).
    void applyStyle(const Rurezizer::Styles::ButtonStyle& style);
    void setClickCallback(const krel::callback<void()>& callback);
    bool hasClickCallback() const { return static_cast<bool>(_clickCallback); }
    // No caption, tool tip or accessible name, the default custom pictures, no click callback, and
    // hidden. Requests still running complete into the reset button.
    void reset();
    // Shows the picture and caption colour of the visual state.
    void updateAppearance();

    void setNormalImagePath(const QString& path);
    void setHoverImagePath(const QString& path);
    void setSelectedImagePath(const QString& path);

    // The call screens' older names of the same operations. setImages writes only the paths given
    // (an empty one leaves that picture as it is); setClickAction takes any callable.
    void setCaption(const QString& caption) { setText(caption); }
    QString caption() const { return text(); }
    void setCaptionVisible(bool visible) { visible ? showText() : hideText(); }
    bool isCaptionVisible() const { return isTextShown(); }
    void setImages(const QString& normal, const QString& hover, const QString& selected);
    void setClickAction(std::function<void()> action);
    bool hasClickAction() const { return hasClickCallback(); }
    void clear() { reset(); }
    void adaptToScreenHeight(int screenHeight) { adjustToScreenHeight(screenHeight); }

    QLabel* iconLabel() const { return _icon; }
    QWidget* iconContainer() const { return _iconContainer; }
    ElidedLabel* captionLabel() const { return _label; }
    const QPixmap& pixmapOf(VisualState state) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // ThemeDelegate
    void onApplicationThemeUpdated() override;

Q_SIGNALS:
    void callActionToolButtonClicked();
    void styleSheetChanged();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setState(int state);
    void loadImage(VisualState state, const QString& path);

    // The form: owned by the widget tree.
    QWidget* _customToolButton = nullptr;
    QWidget* _iconContainer = nullptr;
    QLabel* _icon = nullptr;
    ElidedLabel* _label = nullptr;
    bool _accessibleSelected = false;
    int _state = Normal;
    QPixmap _pixmaps[3];
    // Released (and so cancelled) before the pixmaps and the form go.
    krel::handle2 _pendingRequests[3];
    ScaledSize _iconSizes{QSize(28, 28), 1.0, 2.0 / 3.0};
    ScaledSize _iconRowSizes{QSize(70, 40), 1.0, 2.0 / 3.0};
    krel::callback<void()> _clickCallback;
};

// The accessible interface of CallActionToolButton (installed once at start-up); null for any other
// class name and for objects that are no widgets.
QAccessibleInterface* callActionToolButtonAccessibleFactory(const QString& className, QObject* object);
