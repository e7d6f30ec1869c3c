// What the desktop GUI hears about an account's voicemail and balance: an object with an
// AccountDelegate part is told, while it lives, in registry order (DelegateBase.h), on the main
// thread. The records are the SDK's, lent for the call. The defaults do nothing.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_string.h"
#include "shared/Interface/ObserverTypes.h"

namespace Balance {
struct Record;
}

class AccountDelegate : public DelegateBase<AccountDelegate> {
public:
    ~AccountDelegate() override;

    // The account's message-waiting summary changed.
    virtual void onVoiceMail(const krel::string& accountId, const Voicemail::Record& voicemail);
    virtual void onBalance(const krel::string& accountId, const Balance::Record& balance);
};
