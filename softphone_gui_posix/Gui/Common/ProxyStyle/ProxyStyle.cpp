/*
 * Steps in before the platform style draws a combo box or push button, hands it a copy of the
 * option with the text cut to fit, and lets it do the drawing. The widget's own text is never
 * touched, and other elements pass straight through. The second style adds the dropping of focus
 * rectangles.
 */
#include "Gui/Common/ProxyStyle/ProxyStyle.h"

#include "Gui/Common/ElidedLabel/TextEliders.h"

#include <QStyleOptionButton>
#include <QStyleOptionComboBox>

namespace {

// Style options have no virtual functions, so type and version must be checked before the cast.
// Editable boxes give null because their text is shown by a line edit of their own.
const QStyleOptionComboBox* plainComboBox(const QStyleOption* option) {
    if (option == nullptr || option->type != QStyleOption::SO_ComboBox || option->version < 1)
        return nullptr;
    const auto* combo = static_cast<const QStyleOptionComboBox*>(option);
    return combo->editable ? nullptr : combo;
}

} // namespace

ProxyStyle::ProxyStyle() = default;

void ProxyStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element == CE_ComboBoxLabel) {
        if (const QStyleOptionComboBox* combo = plainComboBox(option)) {
            // The option is const and belongs to the caller, so the cut text goes into a local
            // copy that lives until the drawing call returns.
            const QStyleOptionComboBox elided = elidedComboBoxOption(this, *combo, widget);
            QProxyStyle::drawControl(element, &elided, painter, widget);
            return;
        }
    }
    // The base style draws a push button's bevel and label from this one option, so cutting the
    // text here covers both.
    if (element == CE_PushButton && option != nullptr && option->type == QStyleOption::SO_Button) {
        const QStyleOptionButton elided = elidedPushButtonOption(this, *static_cast<const QStyleOptionButton*>(option), widget);
        QProxyStyle::drawControl(element, &elided, painter, widget);
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void ProxyStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                    const QWidget* widget) const {
    if (control == CC_ComboBox) {
        if (const QStyleOptionComboBox* combo = plainComboBox(option)) {
            // The box gets the same cut as its label, so both drawing calls see the same text.
            const QStyleOptionComboBox elided = elidedComboBoxOption(this, *combo, widget);
            QProxyStyle::drawComplexControl(control, &elided, painter, widget);
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

int ProxyStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    if (metric == PM_ToolBarExtensionExtent)
        return 30;
    return QProxyStyle::pixelMetric(metric, option, widget);
}

namespace Rurezizer::Accessibility {

void NoDefaultFocusStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                        const QWidget* widget) const {
    // Returning without the base call draws nothing; the text cutting inherited from ProxyStyle
    // still applies.
    if (element == PE_FrameFocusRect)
        return;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}

} // namespace Rurezizer::Accessibility
