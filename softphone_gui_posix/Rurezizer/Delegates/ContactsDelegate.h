// What the desktop GUI hears about contacts: an object with a ContactsDelegate part is told, while it
// lives, in registry order (DelegateBase.h), on the main thread. The defaults do nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"

class ContactsDelegate : public DelegateBase<ContactsDelegate> {
public:
    ~ContactsDelegate() override = default;

    // The contacts of the source changed.
    virtual void onContactsChanged(Rurezizer::Contacts::ContactSourceType) {}
    virtual void onContactSourceStateChanged(Rurezizer::Contacts::ContactSourceType) {}
    virtual void onSmartContactsChanged() {}
    // A busy-lamp change arrived; the text says nothing yet (it is always empty).
    virtual void onDialogEvent(const krel::string&) {}
};
