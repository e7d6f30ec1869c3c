// QWidgetUtils: the widget styling that the screens share. Per-widget style sheets put themed images
// on a widget for each interaction state (normal, hover, selected, hover and selected, disabled) or
// themed icons on a push button (normal, hover, pressed, disabled); each replaces the widget's whole
// sheet. Boolean dynamic properties ("selected", "custom_selected", any named one) are what the
// application style sheet selects on; setting one re-polishes the widget so that its rules apply at
// once. Images are resolved and colours read through the theme (Themes/Resources.h): a missing
// image or colour is written with the theme's answer, never an error.
//
// Thread: the GUI thread. Nothing is kept between calls.
#pragma once

#include <QColor>
#include <QString>

class QObject;
class QWidget;

class QWidgetUtils {
public:
    QWidgetUtils() = delete;

    // An empty path gives its state no rule; a null widget is ignored.
    static void setStateImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected,
                               const QString& hoverSelected, const QString& disabled, const QString& selector);
    static void setLabelImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected);
    static void setPushButtonImages(QWidget* widget, const QString& normal, const QString& hover,
                                    const QString& selected, const QString& hoverSelected, const QString& disabled);
    // The widget's own class name is the selector.
    static void setWidgetImages(QWidget* widget, const QString& normal, const QString& hover, const QString& selected,
                                const QString& hoverSelected, const QString& disabled);
    // The normal rule is always written, the others only for a path.
    static void setPushButtonIcons(QWidget* widget, const QString& normal, const QString& hover, const QString& pressed,
                                   const QString& disabled);
    // Adds the theme's tool-tip rule unless the widget's sheet names QToolTip already.
    static void applyToolTipStyle(QWidget* widget);

    static bool isSelected(const QObject* object);
    static void setSelected(QWidget* widget, bool selected);
    static void setCustomSelected(QWidget* widget, bool selected);
    static void setBoolProperty(QWidget* widget, const QString& name, bool value);

    // "selected" for muted, and the matching tool tip and accessible name.
    static void setMuteButtonState(QWidget* widget, bool muted);
    // An opacity effect of 0.24 when disabled, 1.0 when enabled, and the widget's enabled state.
    static void setDisabledWithOpacity(QWidget* widget, bool disabled);
    static void setDropShadow(QWidget* widget, const QColor& color, float blurRadius, float xOffset, float yOffset);
    // A mask of the widget's present rectangle with rounded corners.
    static void setRoundedMask(QWidget* widget, int radius);
};
