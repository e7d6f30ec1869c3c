// The account list as the rest of the SDK sees it: the accounts in display order, looked up by index or
// id, and four notifications (a new active account, accounts added, one removed, one changed). The
// settings file implements it.
//
// Ids are compared byte for byte. Observers run synchronously inside the operation that caused them, in
// the order of subscription; releasing the returned handle ends a subscription, also from inside a
// notification.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_stable_array.h"

#include <cstdint>

namespace Rurezizer::Mergeable {
class MergedTree;
}

namespace PreferenceKeys {

using AccountTree = Rurezizer::Mergeable::MergedTree;
using AccountId = krel::stable_array<char>;

class AccountStateOwner {
public:
    using ActiveAccountCallback = krel::callback<void(const AccountId& previous, const AccountId& current)>;
    using AccountsAddedCallback = krel::callback<void(const krel::array<int>& indexes)>;
    using AccountRemovedCallback = krel::callback<void(const AccountId& id)>;
    using AccountChangedCallback = krel::callback<void(int index)>;

    virtual ~AccountStateOwner() = default;

    virtual int accountCount() const = 0;
    // 0 <= index < accountCount().
    virtual const AccountTree& accountAt(int index) const = 0;
    virtual AccountTree& accountAt(int index) = 0;
    // The first account whose "id" equals the text; null when none does.
    virtual const AccountTree* accountById(krel::array_const_ref<char> id) const = 0;
    virtual AccountTree* accountById(krel::array_const_ref<char> id) = 0;

    [[nodiscard]] virtual krel::handle2 addActiveAccountObserver(ActiveAccountCallback&& callback) = 0;
    [[nodiscard]] virtual krel::handle2 addAccountsAddedObserver(AccountsAddedCallback&& callback) = 0;
    [[nodiscard]] virtual krel::handle2 addAccountRemovedObserver(AccountRemovedCallback&& callback) = 0;
    [[nodiscard]] virtual krel::handle2 addAccountChangedObserver(AccountChangedCallback&& callback) = 0;
};

} // namespace PreferenceKeys
