// The accessible interface of a button made of several widgets (an ActivatableWidget with labels,
// pictures and inner buttons), which Qt's own layer knows only as a generic widget: a fixed role,
// the widget's own accessible name and description (never taken from child labels), focus and
// selection state, and exactly one action, Qt's press action, which a disabled widget ignores.
//
// CustomButtonAccessible<T> binds it to one button class through two callbacks: what a press does,
// and whether the button counts as selected. Either may be empty (a press does nothing, the button
// is never selected); an object that is not a T is never selected and ignores presses.
//
// Thread: the GUI thread (Qt's accessibility runs there).
#pragma once

#include "krel_callback.h"

#include <QAccessibleWidget>

namespace Rurezizer::Accessibility {

class AccessibleWidgetBase : public QAccessibleWidget {
public:
    AccessibleWidgetBase(QWidget* widget, QAccessible::Role role);
    ~AccessibleWidgetBase() override;

    QString text(QAccessible::Text t) const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;

    virtual bool isSelected() const;
    virtual void press() = 0;

private:
    QAccessible::Role _role;
};

template <class T> class CustomButtonAccessible final : public AccessibleWidgetBase {
public:
    CustomButtonAccessible(QWidget* widget, krel::callback<void(T*)> onPress, krel::callback<bool(const T*)> selected,
                           QAccessible::Role role)
        : AccessibleWidgetBase(widget, role), _press(std::move(onPress)), _selected(std::move(selected)) {}

    bool isSelected() const override {
        if (!_selected)
            return false;
        const T* button = qobject_cast<const T*>(object());
        return button != nullptr && _selected(button);
    }
    void press() override {
        T* button = qobject_cast<T*>(object());
        if (button != nullptr && _press)
            _press(button);
    }

private:
    krel::callback<void(T*)> _press;
    krel::callback<bool(const T*)> _selected;
};

} // namespace Rurezizer::Accessibility
