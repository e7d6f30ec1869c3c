/*
 * Hands painting and tool tip upkeep to the shared eliding helpers. Each path fills a fresh style
 * option first, so both work from the box's state at that moment.
 */
#include "Gui/Common/ComboBox/ComboBox.h"

#include "Gui/Common/ElidedLabel/TextEliders.h"

#include <QApplication>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    ignoreWheelEvents = false;
    QApplication::setEffectEnabled(Qt::UI_AnimateCombo, false);
}

bool ComboBox::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        QStyleOptionComboBox option;
        initStyleOption(&option);
        // Has to run before the base class handles the event, since the base then shows whatever
        // tool tip is set.
        updateComboBoxEliderToolTip(style(), option, this);
    }
    return QComboBox::event(event);
}

void ComboBox::wheelEvent(QWheelEvent* event) {
    // Left accepted, so that a scroll area around the box does not scroll either.
    if (ignoreWheelEvents)
        return;
    QComboBox::wheelEvent(event);
}

void ComboBox::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    drawElidedComboBox(style(), painter, option, this);
}
