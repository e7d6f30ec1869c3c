#include "Gui/Common/ElidedLabel/TextEliders.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

namespace {

bool insideMessageBox(const QWidget* widget) {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget())
        if (qobject_cast<const QMessageBox*>(w) != nullptr)
            return true;
    return false;
}

QString elidedButtonText(const QStyle* style, const QStyleOptionButton& option, const QWidget* widget) {
    if (option.text.isEmpty())
        return QString();
    const QStyle* used = widget != nullptr ? widget->style() : style;
    int available = 0;
    if (used != nullptr) {
        available = used->subElementRect(QStyle::SE_PushButtonContents, &option, widget).width();
        if (!option.icon.isNull()) {
            const int iconWidth = option.iconSize.isEmpty() ? used->pixelMetric(QStyle::PM_ButtonIconSize, &option, widget)
                                                            : option.iconSize.width();
            available -= iconWidth + 4;
        }
        available = std::max(available - 2, 0);
    }
    return option.fontMetrics.elidedText(option.text, Qt::ElideRight, available, Qt::TextSingleLine);
}

} // namespace

void enablePushButtonElider(QPushButton* button) {
    if (button == nullptr)
        return;
    button->setProperty("pushButtonEliderEnabled", true);
    button->update();
}

void enablePushButtonEliders(QWidget* root) {
    if (root == nullptr)
        return;
    if (auto* button = qobject_cast<QPushButton*>(root))
        enablePushButtonElider(button);
    for (QPushButton* button : root->findChildren<QPushButton*>())
        enablePushButtonElider(button);
}

QStyleOptionButton elidedPushButtonOption(const QStyle* style, const QStyleOptionButton& option, const QWidget* widget) {
    QStyleOptionButton copy(option);
    if (widget != nullptr && (widget->property("pushButtonEliderEnabled").toBool() || insideMessageBox(widget)))
        copy.text = elidedButtonText(style, option, widget);
    return copy;
}

QStyleOptionComboBox elidedComboBoxOption(const QStyle* style, const QStyleOptionComboBox& option, const QWidget* widget) {
    QStyleOptionComboBox copy(option);
    if (option.editable)
        return copy;
    const QStyle* used = widget != nullptr ? widget->style() : style;
    int available = 0;
    if (used != nullptr) {
        available = used->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, widget).width();
        if (!option.currentIcon.isNull()) {
            const int iconWidth = option.iconSize.isEmpty() ? used->pixelMetric(QStyle::PM_SmallIconSize, &option, widget)
                                                            : option.iconSize.width();
            available -= iconWidth + 4;
        }
        available = std::max(available + 4, 0);
    }
    copy.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideRight, available, Qt::TextSingleLine);
    return copy;
}
