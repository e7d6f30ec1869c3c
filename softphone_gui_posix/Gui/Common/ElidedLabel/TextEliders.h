// The style options through which push-button captions and the current text of non-editable combo
// boxes are drawn cut at the right end with an ellipsis to the room they have. A push button's
// caption is cut when its "pushButtonEliderEnabled" property is true (enablePushButtonElider) and
// for every button inside a message box; an editable combo box is never cut.
//
// Thread: the GUI thread.
#pragma once

#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

class QPushButton;
class QStylePainter;
class QStyle;
class QWidget;

// Switches cutting on for the button (nothing for null). The button then paints its caption cut and,
// outside message boxes, shows its whole caption as tool tip while it is cut, unless it has a tool
// tip of its own. A button carries one eliding filter however often it is enabled; setting
// "pushButtonEliderEnabled" to false lets its events through again.
void enablePushButtonElider(QPushButton* button);
// For the root when it is a push button and every push button under it now.
void enablePushButtonEliders(QWidget* root);

// A copy of the option, its text cut when the widget asks for it (see above).
QStyleOptionButton elidedPushButtonOption(const QStyle* style, const QStyleOptionButton& option, const QWidget* widget);
// A copy of the option with its current text cut to the edit field; an editable one unchanged.
QStyleOptionComboBox elidedComboBoxOption(const QStyle* style, const QStyleOptionComboBox& option, const QWidget* widget);

// Paints the whole combo box, its current text cut as elidedComboBoxOption gives it.
void drawElidedComboBox(const QStyle* style, QStylePainter& painter, QStyleOptionComboBox option, const QWidget* widget);
// The tool-tip rule for a combo box: its whole current text as tool tip while it is cut, unless the
// combo box has a tool tip of its own; the elider's own tool tip goes once nothing is cut.
void updateComboBoxEliderToolTip(const QStyle* style, const QStyleOptionComboBox& option, QWidget* widget);
