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
#include <QRect>
#include <QString>

class QComboBox;
class QFont;
class QLabel;
class QLayout;
class QLineEdit;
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

    // ---- windows and layouts (QWidgetUtils_Window.cpp)

    // Un-minimises, shows, raises and activates; a null widget, or the focused active window, is left alone.
    static void bringToFront(QWidget* widget);
    // Centres the widget on the reference's frame (by default its parent's window; without either,
    // its screen's available area), kept inside the screen's available area: a widget larger than
    // that area lands on its left or top edge.
    static void centerWidget(QWidget* widget, QWidget* reference = nullptr);
    // The top-most band (a window-manager hint) or the normal band. Changing the hint re-creates the
    // native window, so a visible window is shown again at the geometry it had; `show` shows it anyway.
    static void setStayOnTop(QWidget* window, bool onTop, bool show);
    // A press on `button` (null: anywhere) that closes the popup is not replayed to it, so the button
    // that opens the popup does not open it again at once. The guard lives as long as the popup.
    static void preventPopupClosingClickReplay(QWidget* popup, QWidget* button);
    static void clearLayoutAndDeleteWidgets(QLayout* layout);
    // Direct child widgets only.
    static void deleteChildWidgets(QObject* object);
    static void reparentWidget(QWidget* widget, QWidget* newParent);
    // 0 for a null or hidden widget.
    static int effectiveMinimumHeight(const QWidget* widget);
    static void fitComboBoxPopupWidth(QComboBox* comboBox);
    // "ClassName (objectName)", the class name alone when the name is empty or the same; empty for null.
    static QString describeObject(const QObject* object);

    // ---- measuring (QWidgetUtils_Window.cpp)

    // The rectangle the label's text needs wrapped at `width`; empty for a null label.
    static QRect labelTextRect(const QLabel* label, int width);
    // The advance plus whatever the font's negative bearings add at either end.
    static int textWidth(const QString& text, const QFont& font);
    // Deletes the items; the widgets they held stay.
    static void clearLayout(QLayout* layout);

    // ---- texts (QWidgetUtils_Text.cpp)

    // "---" for 0, "mm:ss" below an hour, "h:mm:ss" from an hour on; a negative count reads as "---".
    static QString durationText(int seconds);
    // "m:ss" below an hour, "h:mm:ss" from an hour on; empty for a negative count.
    static QString elapsedTimeText(int seconds);
    // Rich text for a label that shows a chat message as text: the message is escaped, web links
    // (ftp, http, https and www.) and a telephone or SIP link that ends the message become anchors with
    // percent-encoded hrefs in double quotes, and line feeds become "<br>". A message that reads as
    // markup is shown as the text that markup holds, escaped, without anchors.
    static QString linkifyText(const QString& text);
    // Every match of `pattern` in the plain `text` becomes an anchor; the rest is escaped. No line
    // breaks are added.
    static QString wrapMatchesInLinks(const QString& text, const QString& pattern);
    // Before sending: no blank lines at either end, at most four between text lines, the first line
    // trimmed and the last without trailing white space.
    static QString normalizeMessageText(const QString& text);
    // The largest pixel size from `startPixelSize` (-1: the widget's own) down to `minPixelSize` at
    // which the text fits `maxWidth`; a size other than the start is set as the widget's style sheet.
    static int fitFontSizeToWidth(QWidget* widget, const QString& text, int maxWidth, int startPixelSize = -1,
                                  int minPixelSize = 8);
    // The placeholder at a fitted size; elided, with the whole text as tool tip, when even the
    // smallest size is too wide.
    static void setFittedPlaceholderText(QLineEdit* edit, const QString& text, int width = -1, int startPixelSize = -1,
                                         int minPixelSize = 8);
};
