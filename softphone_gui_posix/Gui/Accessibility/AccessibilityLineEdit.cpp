/*
 * Lets Qt handle the focus first and then, for keyboard navigation, undoes the select-all that Tab
 * brings by moving the cursor to the end.
 */
#include "Gui/Accessibility/AccessibilityLineEdit.h"

#include "Services/Accessibility/AccessibilityService.h"
#include "shared/SdkServiceHolder.h"

#include <QFocusEvent>

namespace Rurezizer::Accessibility {

AccessibilityLineEdit::AccessibilityLineEdit(QWidget* parent) : QLineEdit(parent) {}

void AccessibilityLineEdit::focusInEvent(QFocusEvent* event) {
    // Read before the base handler runs: afterwards Qt's own select-all could not be told from a
    // selection the user had made.
    const bool hadSelection = selectionLength() > 0;
    QLineEdit::focusInEvent(event);
    const krel::shared_ptr<AccessibilityService> service = Rurezizer::SdkServiceHolder::get<AccessibilityService>().lock();
    if (!service || !service->isAccessibilityNavigationEnabled())
        return;
    const Qt::FocusReason reason = event->reason();
    if ((reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && !hadSelection) {
        deselect();
        end(false);
    }
}

} // namespace Rurezizer::Accessibility
