// Local blocking of users, and the in-application link of the moderation page. A blocked user is one
// entry of the service-wide do-not-disturb plan (enabled all day on every day, comment
// "_blocked_user", the user's addresses as its contacts), so the SDK's do-not-disturb check rejects
// the user's calls. Nothing goes over the network.
//
// A user's usable addresses are its address when that is a telephone number or a URI (plain text is
// ignored) and the "tel" numbers of the stored contact it refers to.
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Contacts/ContactSourceType.h"

#include <utility>

namespace Rurezizer {

class ContentModerationService : public virtual krel::service_base {
public:
    struct ContactReference {
        krel::string identifier;
        krel::optional<Contacts::ContactSourceType> source;
    };

    struct User {
        krel::optional<krel::string> name;
        krel::optional<krel::generic_peer_address> address;
        krel::optional<ContactReference> contact;
    };

    enum class Action : std::int32_t { Block = 0, Unblock = 1, Report = 2, None = 3 };

    // What blockUser did.
    enum class BlockResult : std::int32_t {
        Blocked = 0,
        // Every usable address of the user is blocked already; nothing was written.
        AlreadyBlocked = 1,
        // No usable address, and no stored contact for the reference; nothing was written.
        NothingToBlock = 2,
        // The plan could not be stored; nothing changed.
        Failed = 3,
    };

    virtual BlockResult blockUser(const User& user) = 0;
    // Removes every entry that blocks one of the user's addresses; false when none did or the plan
    // could not be stored.
    virtual bool unblockUser(const User& user) = 0;
    virtual bool isUserBlocked(const User& user) = 0;
    // "app:content_moderation", plus the action's path and the query: "uri", "name", "contact_id" and
    // "contact_source" where the user has them, then the extra pairs; keys in byte order, a repeated key
    // keeps its values together; keys and values percent-encoded but for ASCII letters and digits.
    virtual krel::string moderationUrl(Action action, const krel::optional<User>& user,
                                       const krel::array<std::pair<krel::string, krel::string>>& extra) = 0;
    // Called after every change of the blocked users; releasing the handle removes it.
    [[nodiscard]] virtual krel::handle2 onBlockedUsersChanged(krel::callback<void()> listener) = 0;
};

} // namespace Rurezizer
