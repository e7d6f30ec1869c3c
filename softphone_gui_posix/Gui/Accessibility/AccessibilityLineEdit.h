// The base line edit of the application's text fields. While keyboard navigation is on, a field
// entered with Tab or Backtab does not select its whole text: the cursor goes to the end, so that
// typing adds to what is there instead of replacing it. A selection that was there before the focus
// left is kept as Qt restores it; every other focus reason keeps Qt's behaviour, as does the whole
// field while navigation is off or the accessibility service is absent.
//
// Thread: the GUI thread.
#pragma once

#include <QLineEdit>

namespace Rurezizer::Accessibility {

class AccessibilityLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit AccessibilityLineEdit(QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
};

} // namespace Rurezizer::Accessibility
