#include "Gui/Common/ElidedLabel/TextEliders.h"

#include <QEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStylePainter>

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

// Never overwrites a tool tip somebody else set: the stored property remembers which tool tip is the
// elider's own, so it can take that one back once the text fits again.
void applyToolTipRule(QWidget* widget, const char* property, const QString& full, const QString& elided) {
    if (widget == nullptr)
        return;
    const QString stored = widget->property(property).toString();
    const QString current = widget->toolTip();
    const bool own = !stored.isEmpty() && stored == current;
    if (full.isEmpty() || elided == full) {
        if (own)
            widget->setToolTip(QString());
        widget->setProperty(property, QString());
        return;
    }
    if (own || current.isEmpty()) {
        widget->setToolTip(full);
        widget->setProperty(property, full);
    } else {
        widget->setProperty(property, QString());
    }
}

QStyleOptionButton buttonOption(const QPushButton& button) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.rect = button.rect();
    option.text = button.text();
    option.icon = button.icon();
    option.iconSize = button.iconSize();
    option.features = QStyleOptionButton::None;
    if (button.isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    if (button.autoDefault())
        option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button.isFlat())
        option.features |= QStyleOptionButton::Flat;
    if (button.menu() != nullptr)
        option.features |= QStyleOptionButton::HasMenu;
    if (button.isDown())
        option.state |= QStyle::State_Sunken;
    else if (!button.isFlat())
        option.state |= QStyle::State_Raised;
    if (button.isChecked())
        option.state |= QStyle::State_On;
    return option;
}

// One per button, its child: it lives exactly as long as the button it paints.
class PushButtonEliderEventFilter : public QObject {
public:
    explicit PushButtonEliderEventFilter(QObject* parent) : QObject(parent) {}
    ~PushButtonEliderEventFilter() override = default;

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = qobject_cast<QPushButton*>(watched);
        if (button == nullptr || !button->property("pushButtonEliderEnabled").toBool())
            return QObject::eventFilter(watched, event);
        if (event->type() == QEvent::Paint) {
            QStyleOptionButton option = buttonOption(*button);
            option.text = elidedButtonText(button->style(), option, button);
            QPainter painter(button);
            button->style()->drawControl(QStyle::CE_PushButton, &option, &painter, button);
            return true;
        }
        if (event->type() == QEvent::ToolTip && !insideMessageBox(button)) {
            const QStyleOptionButton option = buttonOption(*button);
            applyToolTipRule(button, "pushButtonEliderToolTip", button->text(),
                             elidedButtonText(button->style(), option, button));
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void enablePushButtonElider(QPushButton* button) {
    if (button == nullptr)
        return;
    if (!button->property("pushButtonEliderEventFilterInstalled").toBool()) {
        button->setProperty("pushButtonEliderEventFilterInstalled", true);
        button->installEventFilter(new PushButtonEliderEventFilter(button));
    }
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

void drawElidedComboBox(const QStyle* style, QStylePainter& painter, QStyleOptionComboBox option, const QWidget* widget) {
    if (widget != nullptr)
        painter.setPen(widget->palette().color(QPalette::Text));
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (!option.editable) {
        const QStyleOptionComboBox elided = elidedComboBoxOption(style, option, widget);
        painter.drawControl(QStyle::CE_ComboBoxLabel, elided);
    }
}

void updateComboBoxEliderToolTip(const QStyle* style, const QStyleOptionComboBox& option, QWidget* widget) {
    const QStyleOptionComboBox elided = elidedComboBoxOption(style, option, widget);
    applyToolTipRule(widget, "comboBoxEliderToolTip", option.currentText, elided.currentText);
}
